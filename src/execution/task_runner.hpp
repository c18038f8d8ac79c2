#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "model/error.hpp"
#include "model/execution_result.hpp"
#include "tasks/task_list.hpp"

// What the scheduler starts tasks through: real shells (process_runner), or, in tests
// of the schedule itself, a runner that only pretends.
namespace trelvanic::execution {

// Receives a streaming task's output as it arrives: the complete lines of one read of
// one stream, each ended by "\n" (CR before it removed, lines that are not UTF-8
// dropped). Returning false (the console is gone) closes that pipe: the task then
// sees a closed pipe instead of blocking. In capture mode it gets each read's bytes as
// they are, and what it returns is ignored.
using LineSink = std::function<bool(bool is_stderr, std::string_view lines)>;

struct ProcessOptions {
    bool capture = false;        // stdin from /dev/null, output kept byte for byte
    bool null_stdin = false;     // stdin from /dev/null also when streaming
    bool take_terminal = false;  // the task gets the terminal's foreground while it runs
};

// What a wait round watches besides the tasks.
struct PollLimits {
    int also = -1;        // a descriptor that also ends the round when readable
    int timeout_ms = -1;  // the longest the round waits; -1: until something happens
    bool signals = true;  // watch the signal wake-up descriptor and pass interrupts on
};

// A task that was started and runs, or has ended.
class StartedTask {
  public:
    StartedTask() = default;
    StartedTask(const StartedTask&) = delete;
    StartedTask& operator=(const StartedTask&) = delete;
    virtual ~StartedTask() = default;

    // Sends `signal` to the task (once) and starts the grace period, after which what
    // is left of it is killed.
    virtual void stop(int signal) = 0;
    // True once it has ended and all it printed has been passed on.
    virtual bool done() const = 0;
    // The outcome, once done(); an Execution error when waiting for it failed.
    virtual Result<ExecutionResult> result() = 0;
    // Sends the output from now on to `sink` (a task that outlives the run that
    // started it); nullptr only collects it.
    virtual void set_sink(LineSink sink) = 0;
};

class TaskRunner {
  public:
    TaskRunner() = default;
    TaskRunner(const TaskRunner&) = delete;
    TaskRunner& operator=(const TaskRunner&) = delete;
    virtual ~TaskRunner() = default;

    // Starts the task; its output goes to `sink` as it comes.
    virtual Result<std::unique_ptr<StartedTask>> start(const tasks::ResolvedTask& task,
                                                       ProcessOptions options, LineSink sink) = 0;

    // One round: waits until one of `tasks` (all started by this runner) printed or
    // ended, `limits.also` became readable or the timeout passed; passes an interrupt
    // on to every task and applies the grace periods. errno when waiting failed for good.
    virtual std::expected<void, int> wait(const std::vector<StartedTask*>& tasks, PollLimits limits) = 0;
};

// Runs tasks as `$SHELL -c script` in process groups of their own (see TaskProcess).
TaskRunner& process_runner();

}  // namespace trelvanic::execution
