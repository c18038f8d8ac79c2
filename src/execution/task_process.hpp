#pragma once

#include <poll.h>
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/line_framer.hpp"
#include "execution/output_capture.hpp"
#include "execution/runner.hpp"
#include "execution/task_runner.hpp"
#include "model/error.hpp"
#include "tasks/task_list.hpp"

// One running task: its shell in a process group of its own, its two output pipes,
// and how it is stopped. The runner drives one at a time, the scheduler several, with
// the same poll round.
namespace trelvanic::execution {

class TaskProcess final : public StartedTask {
  public:
    // Starts the task's shell. Errors: the working directory does not exist, the
    // pipes or the shell cannot be created.
    static Result<std::unique_ptr<TaskProcess>> start(const tasks::ResolvedTask& task, ProcessOptions options,
                                                      LineSink sink);

    ~TaskProcess() override;

    // Sends `signal` to the whole group (once) and starts the grace period, after
    // which what is left gets SIGKILL.
    void stop(int signal) override;

    // True when the child has exited, its pipes are closed and, when it was stopped,
    // the rest of its group is gone.
    bool done() const override { return done_; }

    // The outcome, once done(); an Execution error when waiting failed.
    Result<ExecutionResult> result() override;

    const tasks::ResolvedTask& task() const { return task_; }

    // Sends the output from now on to `sink` (a task that outlives the run that
    // started it); nullptr only collects it.
    void set_sink(LineSink sink) override { sink_ = std::move(sink); }

  private:
    friend std::expected<void, int> poll_round(const std::vector<TaskProcess*>& processes, PollLimits limits);

    TaskProcess(const tasks::ResolvedTask& task, ProcessOptions options, LineSink sink);

    void add_poll_fds(std::vector<pollfd>& fds);
    void handle_poll(const pollfd* fds);
    void reap();
    void advance();  // deadlines and the end of the group
    int timeout_ms() const;
    void pump(int stream);
    void finish_stream(int stream);

    tasks::ResolvedTask task_;
    ProcessOptions options_;
    LineSink sink_;
    std::chrono::steady_clock::time_point started_;
    pid_t pid_ = -1;
    int fds_[2] = {-1, -1};
    OutputCapture collected_[2];
    LineFramer framers_[2];
    int polled_ = 0;  // entries added by the last add_poll_fds
    int polled_streams_[2] = {-1, -1};
    bool exited_ = false;
    int status_ = 0;
    int wait_error_ = 0;
    int stop_signal_ = 0;
    bool killed_ = false;
    bool done_ = false;
    std::chrono::steady_clock::time_point deadline_{};
};

// Polls every process's pipes and the signal wake-up descriptor once, reads what is
// there, collects exits, passes a received interrupt on to every process and applies
// the grace periods. Also returns when descriptor `limits.also` (unless -1) becomes
// readable; the caller reads it. Returns errno when poll itself fails for good.
std::expected<void, int> poll_round(const std::vector<TaskProcess*>& processes, PollLimits limits);
inline std::expected<void, int> poll_round(const std::vector<TaskProcess*>& processes, int also = -1) {
    return poll_round(processes, PollLimits{.also = also});
}

}  // namespace trelvanic::execution
