#include "execution/task_process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>
#include <utility>

#include "base/spawn.hpp"
#include "base/text.hpp"
#include "execution/interrupt.hpp"
#include "fs/io.hpp"

namespace trelvanic::execution {

namespace {

using Clock = std::chrono::steady_clock;

// How long a stopped task may take to end before its group gets SIGKILL.
constexpr auto GRACE = std::chrono::seconds(3);
// How long to wait for the pipes to close once everything was killed.
constexpr auto AFTER_KILL = std::chrono::seconds(1);

std::string shell_program() {
    const char* shell = std::getenv("SHELL");
    if (shell != nullptr && text::is_valid_utf8(shell)) return shell;
    return "/bin/sh";
}

void close_fd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

std::int32_t exit_code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Makes `pgid` the terminal's foreground group; SIGTTOU is blocked, since the caller
// may be a background group at that moment.
void give_terminal(pid_t pgid) {
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGTTOU);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    tcsetpgrp(STDIN_FILENO, pgid);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// Starts the shell in a new process group with stdout and stderr on the pipes'
// write ends. Returns the pid or errno.
std::expected<pid_t, int> spawn_shell(const tasks::ResolvedTask& task, int out, int err,
                                      const ProcessOptions& o) {
    return process::spawn_process(
        {.argv = {task.task.posix_shell ? std::string("/bin/sh") : shell_program(), "-c", task.task.script},
         .cwd = task.package_path,
         .stdin_mode = o.capture || o.null_stdin ? process::Stdin::Null : process::Stdin::Inherit,
         .stdout_fd = out,
         .stderr_fd = err,
         .own_process_group = true,
         .take_terminal = o.take_terminal});
}

// The complete lines the framer holds, as streaming mode shows them: each ended by
// "\n" alone, a "\r" before it removed, lines that are not UTF-8 left out. A last
// line without "\n" is taken whole, a "\r" at its end included.
std::string take_lines(LineFramer& framer) {
    std::string chunk;
    while (auto line = framer.next()) {
        std::string_view text = line->text;
        if (line->ended && text.ends_with('\r')) text.remove_suffix(1);
        if (!text::is_valid_utf8(text)) continue;
        chunk.append(text);
        chunk.push_back('\n');
    }
    return chunk;
}

}  // namespace

TaskProcess::TaskProcess(const tasks::ResolvedTask& task, ProcessOptions options, LineSink sink)
    : task_(task), options_(options), sink_(std::move(sink)), started_(Clock::now()) {}

Result<std::unique_ptr<TaskProcess>> TaskProcess::start(const tasks::ResolvedTask& task,
                                                        ProcessOptions options, LineSink sink) {
    install_signal_handlers();
    std::unique_ptr<TaskProcess> p(new TaskProcess(task, options, std::move(sink)));
    struct stat st {};
    if (stat(task.package_path.c_str(), &st) != 0) {
        return std::unexpected(RunnerError::invalid_working_directory(task.package_path));
    }
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    auto fail = [&](int e) {
        for (int* fd : {&out[0], &out[1], &err[0], &err[1]}) close_fd(*fd);
        return std::unexpected(RunnerError::execution(task.full_name, os_error_text(e)));
    };
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return fail(errno);
    auto pid = spawn_shell(task, out[1], err[1], options);
    if (!pid) return fail(pid.error());
    close_fd(out[1]);
    close_fd(err[1]);
    p->pid_ = *pid;
    p->fds_[0] = out[0];
    p->fds_[1] = err[0];
    return p;
}

TaskProcess::~TaskProcess() {
    for (int& fd : fds_) close_fd(fd);
    if (pid_ > 0 && !exited_) {
        // Only reached when the caller gave up on a running task (an error elsewhere).
        kill(-pid_, SIGKILL);
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

void TaskProcess::stop(int signal) {
    if (stop_signal_ != 0 || done_) return;
    stop_signal_ = signal;
    kill(-pid_, signal);
    kill(-pid_, SIGCONT);  // a stopped group could not act on it
    deadline_ = Clock::now() + GRACE;
}

void TaskProcess::add_poll_fds(std::vector<pollfd>& fds) {
    polled_ = 0;
    for (int s = 0; s < 2; ++s) {
        polled_streams_[s] = -1;
        if (fds_[s] < 0) continue;
        polled_streams_[s] = polled_++;
        fds.push_back({fds_[s], POLLIN, 0});
    }
}

void TaskProcess::handle_poll(const pollfd* fds) {
    for (int s = 0; s < 2; ++s) {
        if (polled_streams_[s] >= 0 && fds[polled_streams_[s]].revents != 0) pump(s);
    }
}

void TaskProcess::pump(int stream) {
    char buf[65536];
    auto n = fs::read_some(fds_[stream], buf, sizeof buf);
    if (!n || *n == 0) {
        finish_stream(stream);
        return;
    }
    std::string_view bytes(buf, *n);
    if (options_.capture) {
        collected_[stream].append(bytes);
        if (sink_) sink_(stream == 1, bytes);
        return;
    }
    framers_[stream].feed(bytes);
    std::string chunk = take_lines(framers_[stream]);
    if (chunk.empty()) return;
    collected_[stream].append(chunk);
    if (sink_ && !sink_(stream == 1, chunk)) {
        sink_ = nullptr;
        close_fd(fds_[stream]);
    }
}

void TaskProcess::finish_stream(int stream) {
    if (!options_.capture && fds_[stream] >= 0) {
        // A last line without "\n".
        framers_[stream].finish();
        std::string chunk = take_lines(framers_[stream]);
        collected_[stream].append(chunk);
        if (sink_ && !chunk.empty()) sink_(stream == 1, chunk);
    }
    close_fd(fds_[stream]);
}

void TaskProcess::reap() {
    if (exited_) return;
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG | (options_.take_terminal ? WUNTRACED : 0));
    if (r < 0) {
        if (errno == EINTR) return;
        wait_error_ = errno;
        exited_ = true;
        return;
    }
    if (r == 0) return;
    if (WIFSTOPPED(status)) {
        // Ctrl-Z stopped the task that holds the terminal: stop ourselves too, so that
        // the shell's job control sees us, and carry on together when continued.
        give_terminal(getpgrp());
        raise(SIGTSTP);
        give_terminal(pid_);
        kill(-pid_, SIGCONT);
        return;
    }
    exited_ = true;
    status_ = status;
    // Ctrl-C on the terminal reached the task's group only: it stops the run.
    if (options_.take_terminal && WIFSIGNALED(status) &&
        (WTERMSIG(status) == SIGINT || WTERMSIG(status) == SIGQUIT)) {
        note_interrupt(SIGINT);
    }
}

void TaskProcess::advance() {
    if (done_) return;
    auto now = Clock::now();
    if (stop_signal_ != 0 && !killed_ && now >= deadline_) {
        kill(-pid_, SIGKILL);
        killed_ = true;
        deadline_ = now + AFTER_KILL;
    } else if (killed_ && now >= deadline_) {
        // Something outside the group still holds the pipes: stop reading. The shell
        // itself is reaped by later rounds (a process in uninterruptible sleep may
        // take a while to die of SIGKILL; the other tasks go on meanwhile).
        for (int s = 0; s < 2; ++s) finish_stream(s);
    }
    if (!exited_ || fds_[0] >= 0 || fds_[1] >= 0) return;
    if (stop_signal_ != 0 && !killed_) {
        // Background jobs of a stopped task get the rest of the grace period.
        if (kill(-pid_, 0) == 0 && now < deadline_) return;
        if (kill(-pid_, 0) == 0) kill(-pid_, SIGKILL);
    }
    if (options_.take_terminal) give_terminal(getpgrp());
    done_ = true;
}

int TaskProcess::timeout_ms() const {
    if (done_) return -1;
    if (killed_ && !exited_) return 20;  // waiting for a killed shell to be reaped
    if (stop_signal_ != 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
        // While the rest of a stopped group winds down, look again often.
        long long wait = exited_ && fds_[0] < 0 && fds_[1] < 0 ? std::min<long long>(left, 20) : left;
        return static_cast<int>(std::max<long long>(wait, 0) + 1);
    }
    if (exited_ || signal_wake_fd() < 0) return 100;  // no SIGCHLD to wait for
    return -1;
}

Result<ExecutionResult> TaskProcess::result() {
    if (wait_error_ != 0) {
        return std::unexpected(RunnerError::execution(
            task_.full_name, fmt::format("failed to wait for process: {}", os_error_text(wait_error_))));
    }
    ExecutionResult r;
    if (options_.capture) {
        r.stdout_text = text::decode_lossy(collected_[0].take());
        r.stderr_text = text::decode_lossy(collected_[1].take());
    } else {
        r.stdout_text = collected_[0].take();
        r.stderr_text = collected_[1].take();
    }
    r.exit_code = exit_code_of(status_);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_).count();
    r.duration_ms = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
    r.interrupted_by = stop_signal_;
    r.success = r.exit_code == 0 && stop_signal_ == 0;
    return r;
}

std::expected<void, int> poll_round(const std::vector<TaskProcess*>& processes, PollLimits limits) {
    auto pass_interrupt = [&](TaskProcess* p) {
        if (!limits.signals) return;
        if (int sig = interrupt_signal(); sig != 0) p->stop(sig);
    };
    int timeout = limits.timeout_ms;
    for (TaskProcess* p : processes) {
        bool was_done = p->done();
        pass_interrupt(p);
        p->reap();
        p->advance();
        // It ended at this first look: the caller collects it now rather than after a
        // wait that nothing may end (its SIGCHLD is spent).
        if (!was_done && p->done()) timeout = 0;
    }
    std::vector<pollfd> fds;
    std::vector<std::size_t> first;
    for (TaskProcess* p : processes) {
        first.push_back(fds.size());
        if (p->done()) {
            p->polled_ = 0;
            continue;
        }
        p->add_poll_fds(fds);
        int t = p->timeout_ms();
        if (t >= 0 && (timeout < 0 || t < timeout)) timeout = t;
    }
    std::size_t wake = fds.size();
    if (limits.signals) fds.push_back({signal_wake_fd(), POLLIN, 0});
    if (limits.also >= 0) fds.push_back({limits.also, POLLIN, 0});
    if (poll(fds.data(), static_cast<nfds_t>(fds.size()), timeout) < 0) {
        if (errno == EINTR) return {};  // the next round looks again
        return std::unexpected(errno);
    }
    for (std::size_t i = 0; i < processes.size(); ++i) {
        if (processes[i]->polled_ > 0) processes[i]->handle_poll(&fds[first[i]]);
    }
    if (limits.signals && fds[wake].revents != 0) drain_signal_wake_fd();
    for (TaskProcess* p : processes) {
        pass_interrupt(p);
        p->reap();
        p->advance();
    }
    return {};
}

}  // namespace trelvanic::execution

namespace trelvanic::execution {

namespace {

class ProcessRunner final : public TaskRunner {
  public:
    Result<std::unique_ptr<StartedTask>> start(const tasks::ResolvedTask& task, ProcessOptions options,
                                               LineSink sink) override {
        TRY_ASSIGN(process, TaskProcess::start(task, options, std::move(sink)));
        return std::unique_ptr<StartedTask>(std::move(process));
    }

    std::expected<void, int> wait(const std::vector<StartedTask*>& tasks, PollLimits limits) override {
        std::vector<TaskProcess*> processes;
        processes.reserve(tasks.size());
        // Every task this runner started is a TaskProcess.
        for (StartedTask* t : tasks) processes.push_back(static_cast<TaskProcess*>(t));
        return poll_round(processes, limits);
    }
};

}  // namespace

TaskRunner& process_runner() {
    static ProcessRunner runner;
    return runner;
}

}  // namespace trelvanic::execution
