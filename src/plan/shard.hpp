#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "plan/run_request.hpp"

// Splitting one run between N jobs (CI machines) that each compute the same plan: the
// same tasks go to the same job on every machine, from the plan alone.
namespace trelvanic::plan {

// "2/4" (from --shard or TRELV_SHARD): job 2 of 4; the error text otherwise.
std::expected<ShardRequest, std::string> parse_shard(std::string_view text);

// The job (1 to `count`) of each task, given for each the tasks it waits for (each
// before it in the list) and its weight. A task joins the chain of the dependency
// with the heaviest chain so far, so that a chain stays on one job; a tree of chains
// heavier than a job's share is split at its root; the pieces go, heaviest first, to
// the job with the least weight so far (ties: the first such job, the earlier piece).
// A task that waits for a `sticky` one (a server) joins it, and a sticky task stays
// with all that joined it, whatever it weighs: what needs a server runs beside it.
std::vector<unsigned> assign_shards(const std::vector<std::vector<std::size_t>>& waits,
                                    const std::vector<unsigned>& weights, const std::vector<char>& sticky,
                                    unsigned count);

}  // namespace trelvanic::plan
