#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "cache/explain.hpp"
#include "discovery/discover.hpp"
#include "execution/runner.hpp"
#include "model/error.hpp"
#include "plan/planner.hpp"
#include "plan/run_request.hpp"
#include "run/reporter.hpp"
#include "run/repository.hpp"
#include "run/run_cache.hpp"
#include "state/change_detection.hpp"
#include "tasks/task_list.hpp"
#include "watch/watch_loop.hpp"

// Driving a run: the request from the command line, the plan told to the console or a
// listener, and executing it (execute_plan). Every way of running shares them: the
// command line, --graph, --watch and the MCP tools.
namespace trelvanic {

using plan::RunPlan;

// Follows a run: the tasks it ordered and kept, each task's start, output and end, and
// how long trelv's own steps took. With `capture` (a caller that embeds the run, such
// as the MCP server) the tasks read nothing, never get the terminal, and their output
// goes here instead of the console; otherwise the console shows the run as always.
struct RunListener {
    bool capture = false;
    // The plan, before anything runs.
    std::function<void(const RunPlan& plan)> planned;
    // Why each kept task runs or is restored, as --explain says it (asked for by setting it).
    std::function<void(const std::vector<cache::TaskExplanation>& explanations)> explained;
    std::function<void(const tasks::ResolvedTask& task)> started;
    std::function<void(const tasks::ResolvedTask& task, bool is_stderr, std::string_view bytes)> output;
    std::function<void(const tasks::ResolvedTask& task, const execution::ExecutionResult& result)> finished;
    // One of trelv's own steps ("discovery", "resolution", "change detection", "recording").
    std::function<void(std::string_view step, std::chrono::steady_clock::time_point start,
                       std::chrono::steady_clock::time_point end)>
        step;
};

// Times one of trelv's own steps for a listener: from construction to destruction.
class StepTimer {
  public:
    StepTimer(const RunListener* listener, std::string_view step)
        : listener_(listener), step_(step), start_(std::chrono::steady_clock::now()) {}
    ~StepTimer() {
        if (listener_ != nullptr && listener_->step)
            listener_->step(step_, start_, std::chrono::steady_clock::now());
    }
    StepTimer(const StepTimer&) = delete;
    StepTimer& operator=(const StepTimer&) = delete;

  private:
    const RunListener* listener_;
    std::string_view step_;
    std::chrono::steady_clock::time_point start_;
};

// The repository around `cwd` as a run sees it, with the sources of change detection;
// `listener` (optional) is told how long it took.
struct Discovered {
    discovery::DiscoveryResult found;
    ChangeSources sources;
};
Result<Discovered> discover_for_run(const DiscoverRequest& request, const Reporter& reporter,
                                    const std::string& cwd, const RunListener* listener = nullptr);

// Plans the run (plan::plan_run) with `cache` as its task cache, and says what the
// planner has to say: its notes through `reporter`, its steps, order and explanations
// to `listener` (optional).
Result<RunPlan> plan_and_tell(const RunRequest& request, const discovery::DiscoveryResult& found,
                              ChangeSources& sources, RunCache& cache, const Reporter& reporter,
                              const RunListener* listener = nullptr);

// Plans without telling anyone: a question about the run (the graphs, MCP's state, the
// watch's "is there work"), its cache opened for the plan alone.
Result<RunPlan> plan_quietly(const RunRequest& request, const discovery::DiscoveryResult& found,
                             ChangeSources& sources);

// Runs the plan's kept tasks (after the checks that refuse a run before anything
// starts), records what was built and prints the summary; the exit status. Under
// --watch, `observer` follows the run's tasks; `listener`, when given, takes their
// output.
Result<int> execute_plan(const RunRequest& request, const RunPlan& plan,
                         const discovery::DiscoveryResult& found, RunCache& cache, const Reporter& reporter,
                         watch::RunObserver* observer = nullptr, const RunListener* listener = nullptr);

// `directory` (absolute, below `root`) relative to the root: "" for the root itself.
std::string relative_directory(const std::string& root, const std::string& directory);

// "N package(s) were left out because their trelv.json files are broken: see the
// warnings above"; empty when discovery left none out.
std::string left_out_note(const discovery::DiscoveryResult& found);

}  // namespace trelvanic
