#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/wake_pipe.hpp"
#include "execution/runner.hpp"
#include "execution/task_runner.hpp"
#include "model/records.hpp"
#include "tasks/task_list.hpp"

// Tasks that run until they are stopped (servers, compilers in watch mode): when they
// count as ready for the tasks that need them, and, under a watch, where they live
// between runs.
namespace trelvanic::execution {

// Follows a long-running task towards readiness as its output arrives and as the
// scheduler asks, and keeps its last lines for the message when it fails.
class ReadinessProbe {
  public:
    // `directory` is the task's package directory (a ready file is relative to it).
    ReadinessProbe(std::optional<Readiness> ready, std::string directory);

    // A piece of the task's output (whole lines or raw bytes alike).
    void feed(bool is_stderr, std::string_view bytes);

    // Whether the task is ready now; a port or a file is looked at on each call.
    bool check();
    bool ready() const { return ready_; }
    bool timed_out(std::chrono::steady_clock::time_point now) const { return !ready_ && now >= deadline_; }

    // "no line of its output matched 'Listening'", "nothing accepted connections on
    // 127.0.0.1:8080", "'dist/ready' did not appear".
    std::string missing() const;
    unsigned timeout_s() const { return ready_when_ ? ready_when_->timeout_s : 0; }

    // The last lines the task printed, oldest first.
    std::vector<std::string> tail() const { return {tail_.begin(), tail_.end()}; }

  private:
    void line(std::string_view text);

    std::optional<Readiness> ready_when_;
    std::string directory_;
    // The compiled ready pattern (a std::regex; <regex> stays in the source).
    struct Pattern;
    std::shared_ptr<const Pattern> pattern_;
    std::chrono::steady_clock::time_point deadline_;
    std::chrono::steady_clock::time_point last_look_{};
    std::string partial_[2];
    std::deque<std::string> tail_;
    bool ready_ = false;
    bool matched_ = false;
};

// A long-running task's process with its readiness.
struct LongRunning {
    std::unique_ptr<StartedTask> process;
    std::unique_ptr<ReadinessProbe> probe;
};

// The text that follows the failure line of a long-running task: why it failed and
// its last lines, indented.
std::string failure_note(const std::string& why, const ReadinessProbe& probe);

// The tasks of one schedule that run until stopped (by position): each one's readiness
// probe, whether it was announced ready, and why the schedule stopped it.
class LongRunningTasks {
  public:
    // Why the schedule stopped one: not at all, the run is over, or it was never ready.
    enum class Stop { Nothing, EndOfRun, Timeout };

    explicit LongRunningTasks(std::size_t count)
        : probes_(count), ready_(count, 0), stopped_(count, Stop::Nothing) {}

    // Task i starts afresh: a new probe, not ready, not stopped.
    void started(std::size_t i, const tasks::ResolvedTask& task);
    // Task i runs on from an earlier schedule with its probe.
    void adopted(std::size_t i, std::unique_ptr<ReadinessProbe> probe);
    void feed(std::size_t i, bool is_stderr, std::string_view bytes);
    // Whether task i has just become ready (its probe says so now, for the first time).
    bool became_ready(std::size_t i);
    bool ready(std::size_t i) const { return ready_[i] != 0; }
    // Not ready and not stopped: its readiness is still awaited.
    bool awaiting(std::size_t i) const { return ready_[i] == 0 && stopped_[i] == Stop::Nothing; }
    bool timed_out(std::size_t i, std::chrono::steady_clock::time_point now) const {
        return awaiting(i) && probes_[i] && probes_[i]->timed_out(now);
    }
    Stop stopped(std::size_t i) const { return stopped_[i]; }
    void stop(std::size_t i, Stop why) { stopped_[i] = why; }
    // Its probe, handed on with its process (to the keeper).
    std::unique_ptr<ReadinessProbe> release(std::size_t i) { return std::move(probes_[i]); }

    // What became of task i that has ended, as the run counts it: stopped at the end of
    // the run, a success; stopped for not getting ready, or ended on its own, a failure
    // with why and its last lines. `runs_the_run` (a task the command line names that
    // the run waits on): ending on its own ends the run with its own status, `ends_run`.
    ExecutionResult settle(std::size_t i, const std::string& name, ExecutionResult result, bool runs_the_run,
                           bool& ends_run) const;

  private:
    std::vector<std::unique_ptr<ReadinessProbe>> probes_;
    std::vector<char> ready_;
    std::vector<Stop> stopped_;
};

// Keeps long-running tasks alive between the runs of a watch: reads their output
// (passing it to `print`) on a thread of its own while no run has them, tells `ended`
// when one ends on its own meanwhile, and stops what is left when destroyed (SIGTERM
// to each group, SIGKILL after the grace period).
class PersistentKeeper {
  public:
    using Print = std::function<void(const std::string& task, bool is_stderr, std::string_view lines)>;
    using Ended = std::function<void(const std::string& task, const ExecutionResult& result)>;

    // The tasks handed over were started by `runner`, which reads them meanwhile.
    explicit PersistentKeeper(TaskRunner& runner = process_runner()) : runner_(runner) {}
    PersistentKeeper(const PersistentKeeper&) = delete;
    PersistentKeeper& operator=(const PersistentKeeper&) = delete;
    ~PersistentKeeper();

    // What the thread does with output and ends; set before resume().
    void set_reporting(Print print, Ended ended);

    // Hands a running task over (by its full name); the keeper reads its output once
    // resumed. `watched`: the root-relative directories whose changes concern it (its
    // package and those it depends on).
    void keep(const std::string& task, LongRunning running, std::vector<std::string> watched = {});
    // Takes a task back for a run; nullopt when the keeper has none by that name.
    std::optional<LongRunning> take(const std::string& task);
    // Whether a change to one of `paths` (root-relative; all of them when `unknown`)
    // concerns a task handed over: it is then to start afresh. Only while paused or
    // from the thread that hands tasks over.
    bool concerns(const std::vector<std::string>& paths, bool unknown) const;

    // Starts and stops the reading thread: a run pauses it while it drives the tasks.
    void resume();
    void pause();

  private:
    void pump();
    void stop_all();

    TaskRunner& runner_;
    std::map<std::string, LongRunning> held_;
    // What each task handed over watches; the reading thread never touches it.
    std::map<std::string, std::vector<std::string>> watched_;
    Print print_;
    Ended ended_;
    std::thread thread_;
    WakePipe wake_;
    bool running_ = false;
    std::atomic<bool> pausing_{false};
};

}  // namespace trelvanic::execution
