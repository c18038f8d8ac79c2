#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cache/explain.hpp"
#include "execution/runner.hpp"
#include "model/error.hpp"
#include "plan/package_verdicts.hpp"
#include "plan/run_request.hpp"

namespace trelvanic::mcp {

// One task of a run with dependencies: "ran", "failed", "cached" (restored from the
// local task cache), "remote_cache", "up_to_date" (change detection kept it out) or
// "not_run" (a task it needs failed); `result` once it ran or was restored.
struct DependencyRunTask {
    std::string task;
    execution::TaskStatus status = execution::TaskStatus::NotRun;
    std::optional<execution::ExecutionResult> result;
};

// What a run of a task with everything it needs did, tasks in run order.
struct DependencyRun {
    int exit_status = 0;  // as the command line's: 0, 1, or 128 + N when interrupted
    std::vector<DependencyRunTask> tasks;
};

// Follows such a run while it goes.
struct RunWatcher {
    std::function<void(std::string_view task)> started;
    std::function<void(std::string_view task, std::string_view bytes)> output;
    std::function<void(std::string_view task, const execution::ExecutionResult& result)> finished;
};

// Runs `reference` from the repository at `root`: `with_dependencies`, exactly as
// `trelv <reference>` does (selection, dependencies, change detection, the task cache,
// recording), else the first task it names alone (through the task cache, its key
// recorded); the tasks' output captured; with `dry_run` only plans; `filters` (--filter
// expressions) keep the tasks of the packages they choose. Provided by the program's
// entry, which owns the run pipeline.
// What a run of every task of a repository plans: the verdict on each package and,
// when asked, why each task would run or be restored (--explain).
struct StatePlan {
    std::vector<plan::PackageVerdict> packages;
    std::vector<cache::TaskExplanation> explanations;
    // With a shard: the tasks that job of the split run would run or restore, in order.
    std::vector<std::string> shard_tasks;
};

// What a state question asks of the plan: with the explanations; as one job of a
// split run plans it, of the tasks the job's command line names (every task when none).
struct StateQuestion {
    bool explain = false;
    std::optional<ShardRequest> shard = std::nullopt;
    std::vector<std::string> tasks = {};
};

// The plan of a run of the repository at `root` that `question` asks about, writing
// nothing. Provided by the program's entry.
using TaskExplainer =
    std::function<Result<StatePlan>(const std::string& root, const StateQuestion& question)>;

using DependencyRunner = std::function<Result<DependencyRun>(
    const std::string& root, const std::string& reference, bool with_dependencies, bool dry_run,
    const std::vector<std::string>& filters, const RunWatcher& watcher)>;

}  // namespace trelvanic::mcp
