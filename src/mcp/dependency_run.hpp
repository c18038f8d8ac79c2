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
};

// The plan of a run of every task of the repository at `root`, writing nothing;
// `explain`: with the explanations. Provided by the program's entry.
using TaskExplainer = std::function<Result<StatePlan>(const std::string& root, bool explain)>;

using DependencyRunner = std::function<Result<DependencyRun>(
    const std::string& root, const std::string& reference, bool with_dependencies, bool dry_run,
    const std::vector<std::string>& filters, const RunWatcher& watcher)>;

}  // namespace trelvanic::mcp
