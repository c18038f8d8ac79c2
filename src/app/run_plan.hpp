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

#include "app/cli.hpp"
#include "app/reporter.hpp"
#include "app/repository.hpp"
#include "app/run_cache.hpp"
#include "cache/explain.hpp"
#include "discovery/discover.hpp"
#include "execution/runner.hpp"
#include "model/error.hpp"
#include "state/change_detection.hpp"
#include "tasks/task_list.hpp"
#include "watch/watch_loop.hpp"

// A run as a value: what a caller asks (RunRequest), what the run decides before
// anything starts (RunPlan, from plan_run), and executing it (execute_plan). Every way
// of running shares them: the command line, --graph, --watch and the MCP tools.
namespace trelvanic {

// What a caller asks of a run. Not the command line: a caller that embeds runs (the
// MCP server) fills it from its own options and the client's request.
struct RunRequest {
    std::vector<std::string> task_names;
    // --filter expressions: only the tasks of the packages they select (see tasks/filter).
    std::vector<std::string> filters;
    // --affected: the packages changed since the base (see state::affected_base), and
    // what depends on them.
    bool affected = false;
    // The first task the one name matches, alone: its dependencies are keyed but not
    // run, change detection does not apply and nothing is recorded but its key (MCP
    // run_task without with_dependencies).
    bool only = false;
    // Every task of the repository, whatever `task_names` says (MCP get_state).
    bool every_task = false;
    // A question about the run: nothing is written, not even the digest index.
    bool read_only = false;
    bool force = false;
    bool dry_run = false;
    bool explain = false;
    bool keep_going = false;
    unsigned concurrency = 1;
    std::optional<OutputMode> output;
    // The live status line at the bottom of a terminal (--status auto).
    bool status_line = false;
    StateProviderKind state_provider = StateProviderKind::Naive;
    CacheRequest cache;

    // The command line's request: -j from the command line or TRELV_CONCURRENCY, else
    // the repository's own, else the command line's default.
    static RunRequest of(const Cli& cli, const Repo& repo);
};

// Follows a run: the tasks it ordered and kept, each task's start, output and end, and
// how long trelv's own steps took. With `capture` (a caller that embeds the run, such
// as the MCP server) the tasks read nothing, never get the terminal, and their output
// goes here instead of the console; otherwise the console shows the run as always.
struct RunListener {
    bool capture = false;
    std::function<void(const std::vector<tasks::ResolvedTask>& ordered,
                       const std::vector<tasks::ResolvedTask>& kept)>
        planned;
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

// Everything a run decides before it starts.
struct RunPlan {
    std::vector<tasks::ResolvedTask> selection;  // what the request names
    std::vector<tasks::ResolvedTask> ordered;    // and what it needs, dependencies first
    std::vector<tasks::ResolvedTask> kept;       // those that run or are restored, in run order
    std::unordered_set<std::string> selected;    // the selection's full names
    std::vector<state::RebuildEntry> rebuild;    // the packages change detection found changed
    std::unique_ptr<RunCache> cache;             // the task cache's part
    // Why each kept task runs or is restored (when the request asks to explain).
    std::vector<cache::TaskExplanation> explanations;
    // Packages none of whose tasks in the run needs to run (up to date by key): recorded
    // as built like the packages whose tasks ran.
    std::unordered_set<std::string> settled;
    // Kept tasks (without outputs) of up-to-date packages that have not succeeded since
    // their package was last built.
    std::unordered_set<std::string> not_yet_succeeded;
    // Why the run may not start (long-running tasks that need more room than -j or
    // their pools give); a dry run says it as the run does.
    std::optional<RunnerError> refusal;

    // Whether a change gave the run something to do (what --watch asks before a
    // round): a kept task that does not always run, or one whose package changed.
    bool has_work() const;
};

// Selects, orders and reduces the tasks of `request` (change detection, then the task
// cache's keys), and works out the explanations when asked. `listener` (optional) is
// told how long resolution and change detection took.
Result<RunPlan> plan_run(const RunRequest& request, const discovery::DiscoveryResult& found,
                         ChangeSources& sources, const Reporter& reporter,
                         const RunListener* listener = nullptr);

// Runs the plan's kept tasks (after the checks that refuse a run before anything
// starts), records what was built and prints the summary; the exit status. Under
// --watch, `observer` follows the run's tasks; `listener`, when given, takes their
// output.
Result<int> execute_plan(const RunRequest& request, RunPlan& plan, const discovery::DiscoveryResult& found,
                         const Reporter& reporter, watch::RunObserver* observer = nullptr,
                         const RunListener* listener = nullptr);

// `directory` (absolute, below `root`) relative to the root: "" for the root itself.
std::string relative_directory(const std::string& root, const std::string& directory);

// "N package(s) were left out because their trelv.json files are broken: see the
// warnings above"; empty when discovery left none out.
std::string left_out_note(const discovery::DiscoveryResult& found);

// What became of a task that ran or was settled: "ran", "failed", "cached",
// "remote_cache" or "interrupted".
const char* task_status(const execution::ExecutionResult& result);

}  // namespace trelvanic
