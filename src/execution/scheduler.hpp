#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "execution/runner.hpp"
#include "model/error.hpp"
#include "tasks/task_list.hpp"

// Runs a dependency graph of tasks with up to N at once: a task starts as soon as
// every task it waits for has succeeded and a slot is free; among ready tasks the
// earlier in the list starts first, so runs are reproducible.
namespace trelvanic::execution {

// Work a task may need besides its process, done on its slot in a thread of its own so
// that the output of the other tasks keeps flowing meanwhile.
struct TaskHooks {
    // Whether task i has such work; tasks without it start at once, as without hooks.
    std::function<bool(std::size_t task)> applies;
    // Before the process would start: a result settles the task without starting it
    // (its output is then shown as the task's own); nullopt starts it.
    std::function<std::optional<ExecutionResult>(std::size_t task)> before;
    // After the process succeeded; the task counts as finished once this returns.
    std::function<void(std::size_t task, const ExecutionResult& result)> after;
    // Whether task i's `before` waits for something far (another machine's result)
    // rather than working: it then holds no slot while it waits (at most
    // MAX_FAR_WAITS such at once), and when the task is to run after all it waits for
    // a slot like any other. Unset: every `before` holds its slot.
    std::function<bool(std::size_t task)> far = {};
};

inline constexpr std::size_t MAX_FAR_WAITS = 32;

class PersistentKeeper;
class TaskRunner;

// How a task that runs until stopped (a server, a watcher) takes part in a schedule.
// It holds its slot while it runs; the tasks that wait for it start once it is ready
// (its `ready_when`, else at once). It ending on its own, or not getting ready in
// time, fails it. Once every other task has ended it is stopped (SIGTERM to its
// group, SIGKILL after the grace period) and counts as succeeded, unless it is
// `selected`: then the schedule runs on until an interrupt, or until one of them ends
// on its own, whose status is then its own. Under a watch a `keeper` takes them over
// instead and hands them to the next schedule, which starts afresh those marked
// `restart` (stopping the old process when its turn comes).
struct Persistence {
    bool persistent = false;
    bool selected = false;
    bool restart = false;
    // Root-relative directories whose changes concern it (its package and those it
    // depends on), for the keeper.
    std::vector<std::string> watched = {};
};

struct ScheduleOptions {
    unsigned concurrency = 1;  // above 1 tasks read /dev/null instead of our stdin
    // After a failure keep starting every task that does not wait for a failed one;
    // otherwise start nothing more and let the running tasks finish.
    bool keep_going = false;
    const TaskHooks* hooks = nullptr;
    // Tasks read /dev/null, never get the terminal, and keep their output byte for
    // byte; `output` then sees each read's bytes as they come (e.g. for a caller whose
    // standard streams carry something else).
    bool capture = false;
    // Per task, the pool it draws from (an index into pool_sizes) or -1: at no moment do
    // more tasks of a pool run than its size, whatever the concurrency. Empty: no pools.
    std::vector<int> pools = {};
    std::vector<unsigned> pool_sizes = {};
    // Per task; empty: none runs until stopped.
    std::vector<Persistence> persistence = {};
    // Started by the same runner as the tasks.
    PersistentKeeper* keeper = nullptr;
    // What starts the tasks; nullptr: real processes (process_runner).
    TaskRunner* runner = nullptr;
};

// What the caller shows while the schedule runs; `output` gets a streaming task's
// complete lines as LineSink does and returns false when the console is gone.
struct ScheduleEvents {
    std::function<void(std::size_t task)> started;
    std::function<bool(std::size_t task, bool is_stderr, std::string_view lines)> output;
    std::function<void(std::size_t task, const ExecutionResult& result)> finished;
    // A task that runs until stopped is ready: the tasks waiting for it may start.
    std::function<void(std::size_t task)> ready;
    // Called about every `tick_ms` while tasks run (e.g. to redraw elapsed times);
    // never while a task's output is being shown.
    std::function<void()> tick;
    int tick_ms = 100;
};

struct ScheduleOutcome {
    std::vector<std::optional<ExecutionResult>> results;  // per task; empty when it never ran
    std::vector<std::size_t> failed;                      // in the order they ended
    std::vector<std::size_t> not_run;                     // in list order
    std::vector<std::size_t> kept_running;                // handed to the keeper, still running
    int interrupted_by = 0;                               // the signal that stopped the run, or 0
    std::uint64_t wall_ms = 0;
};

// `waits[i]` lists the positions of the tasks that task i waits for. An error (a
// task that cannot start) stops the schedule: running tasks are stopped first.
Result<ScheduleOutcome> run_schedule(const std::vector<tasks::ResolvedTask>& tasks,
                                     const std::vector<std::vector<std::size_t>>& waits,
                                     ScheduleOptions options, const ScheduleEvents& events);

}  // namespace trelvanic::execution
