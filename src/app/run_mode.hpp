#pragma once

#include <chrono>
#include <functional>
#include <string_view>
#include <vector>

#include "app/cli.hpp"
#include "app/reporter.hpp"
#include "app/repository.hpp"
#include "cache/explain.hpp"
#include "discovery/discover.hpp"
#include "execution/runner.hpp"
#include "model/error.hpp"
#include "watch/watch_loop.hpp"

namespace trelvanic {

// Follows a run: the tasks it ordered and kept (and, when asked, why each runs), each
// task's start, output and end, and how long trelv's own steps took. With `capture`
// (a caller that embeds the run, such as the MCP server) the tasks read nothing, never
// get the terminal, and their output goes here instead of the console; otherwise the
// console shows the run as always.
struct RunListener {
    bool capture = false;
    std::function<void(const std::vector<tasks::ResolvedTask>& ordered,
                       const std::vector<tasks::ResolvedTask>& kept)>
        planned;
    // Why each kept task runs or is restored, as --explain says it.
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

// `directory` (absolute, below `root`) relative to the root: "" for the root itself.
std::string relative_directory(const std::string& root, const std::string& directory);

// What became of a task that ran or was settled: "ran", "failed", "cached",
// "remote_cache" or "interrupted".
const char* task_status(const execution::ExecutionResult& result);

// Selects, orders and reduces the tasks the command line names, then prints the plan
// (dry run) or runs them, records what was built and prints the summary; returns the
// exit status. With `probe`, nothing runs or is printed: 1 when change detection
// finds a task to run (always_run ones aside), else 0. Under --watch, `observer`
// follows the run's tasks; `listener`, when given, takes their output.
Result<int> run_mode(const Cli& cli, const Reporter& reporter, const discovery::DiscoveryResult& found,
                     ChangeSources& sources, bool probe, watch::RunObserver* observer,
                     const RunListener* listener = nullptr);

}  // namespace trelvanic
