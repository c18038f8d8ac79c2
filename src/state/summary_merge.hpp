#pragma once

#include <string>
#include <vector>

#include "model/error.hpp"

// The run summaries of the jobs of one split run (--shard K/N --summarize), merged
// into one summary that reads as one machine's run.
namespace trelvanic::state {

// Reads the summaries at `paths` (each a job's, of the same N jobs, each job once) and
// returns the merged document: every task once, as the job that ran or restored it
// recorded it (its owner's record first, "job" saying which), the totals counted anew,
// the run from the first job's start to the last one's end, the first failing job's
// exit status, and per job a line in "shards". A job without a summary is named in
// "missing_shards"; a task no job ran is "not_run". Errors name the file: not a
// summary of a split run, a job given twice, jobs of runs of different sizes.
Result<std::string> merge_run_summaries(const std::vector<std::string>& paths);

}  // namespace trelvanic::state
