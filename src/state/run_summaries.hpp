#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "model/error.hpp"
#include "model/execution_result.hpp"

// Where run summaries live: one JSON document per run in <root>/.trelvanic/runs/,
// named by the run's UTC start time and a short random id, so that names sort in the
// order the runs started.
namespace trelvanic::state {

inline constexpr const char* RUNS_DIR = "runs";

// The version of the summaries' JSON ("format"), and the statuses their "totals" count,
// in their order (a split run's summary counts "other_shard" too).
inline constexpr int SUMMARY_FORMAT = 1;
inline constexpr execution::TaskStatus COUNTED_STATUSES[] = {
    execution::TaskStatus::Ran,         execution::TaskStatus::Failed,      execution::TaskStatus::UpToDate,
    execution::TaskStatus::Cached,      execution::TaskStatus::RemoteCache, execution::TaskStatus::NotRun,
    execution::TaskStatus::Interrupted, execution::TaskStatus::Running};
inline constexpr std::size_t KEPT_SUMMARIES = 100;

// <root>/.trelvanic/runs
std::string runs_directory(const std::string& root);

// Writes `document` as a new summary named for `started_ms` (milliseconds since the
// epoch) and removes the oldest beyond KEPT_SUMMARIES; the new file's path.
Result<std::string> write_run_summary(const std::string& root, std::uint64_t started_ms,
                                      const std::string& document);

// The newest summary's path, if there is one.
std::optional<std::string> newest_run_summary(const std::string& root);

}  // namespace trelvanic::state
