#include "execution/runner.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>
#include <utility>

#include "execution/interrupt.hpp"
#include "fs/io.hpp"
#include "line_framer.hpp"
#include "text.hpp"

extern char** environ;

namespace trelvanic::execution {

namespace {

using Clock = std::chrono::steady_clock;

// How long an interrupted task may take to end before its group gets SIGKILL.
constexpr auto GRACE = std::chrono::seconds(3);
// How long to wait for the pipes to close once everything was killed.
constexpr auto AFTER_KILL = std::chrono::seconds(1);

std::uint64_t elapsed_ms(Clock::time_point start) {
    auto d = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    return d < 0 ? 0 : static_cast<std::uint64_t>(d);
}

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

// Whether we are the foreground job of the terminal on stdin.
bool owns_terminal() {
    return isatty(STDIN_FILENO) == 1 && tcgetpgrp(STDIN_FILENO) == getpgrp();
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

struct Pipes {
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    ~Pipes() {
        for (int* fd : {&out[0], &out[1], &err[0], &err[1]}) close_fd(*fd);
    }
};

// Starts the shell in a new process group with stdout and stderr on the pipes.
// Returns the pid or errno.
std::expected<pid_t, int> spawn_shell(const tasks::ResolvedTask& task, const Pipes& pipes, bool capture,
                                      bool take_terminal) {
    std::string shell = shell_program();
    posix_spawn_file_actions_t actions;
    if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return std::unexpected(rc);
    if (capture) posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipes.out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipes.err[1], STDERR_FILENO);
    posix_spawn_file_actions_addchdir_np(&actions, task.package_path.c_str());
    if (take_terminal) posix_spawn_file_actions_addtcsetpgrp_np(&actions, STDIN_FILENO);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGTTOU}) sigaddset(&defaults, sig);
    sigset_t empty;
    sigemptyset(&empty);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

    std::string dash_c = "-c";
    std::string script = task.task.script;
    char* argv[] = {shell.data(), dash_c.data(), script.data(), nullptr};
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, shell.c_str(), &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return std::unexpected(rc);
    return pid;
}

// One output stream of the child: kept raw (capture) or cut into lines, echoed a
// read at a time and collected (streaming).
struct Stream {
    int fd = -1;
    int echo_fd = -1;  // -1 in capture mode
    std::string collected;
    LineFramer framer;

    void take(std::string_view bytes) {
        if (echo_fd < 0) {
            collected.append(bytes);
            return;
        }
        framer.feed(bytes);
        flush_lines();
    }

    void finish() {
        if (echo_fd >= 0) {
            framer.finish();
            flush_lines();
        }
        close_fd(fd);
    }

    // Echoes every complete line with one write. A console that cannot be written
    // to any more ends the stream: the child then sees a closed pipe.
    void flush_lines() {
        std::string chunk;
        while (auto line = framer.next()) {
            std::string_view text = line->text;
            if (text.ends_with('\r')) text.remove_suffix(1);
            if (!text::is_valid_utf8(text)) continue;
            chunk.append(text);
            chunk.push_back('\n');
        }
        if (chunk.empty()) return;
        collected += chunk;
        if (!fs::write_all(echo_fd, chunk)) {
            echo_fd = -1;
            close_fd(fd);
        }
    }
};

// One running task: its process group, its two streams and the way it ends.
class TaskProcess {
  public:
    TaskProcess(pid_t pid, bool terminal, Stream& out, Stream& err, int hangup_fd)
        : pid_(pid), terminal_(terminal), out_(out), err_(err), hangup_fd_(hangup_fd) {}

    // Pumps output until the child has exited and both pipes are closed (or, once
    // everything was killed, a moment later). Returns the wait status or errno.
    std::expected<int, int> run() {
        while (true) {
            if (int sig = interrupt_signal(); sig != 0) stop(sig);
            TRY(reap());
            bool pipes_open = out_.fd >= 0 || err_.fd >= 0;
            if (exited_ && !pipes_open) break;
            auto now = Clock::now();
            if (stop_signal_ != 0 && !killed_ && now >= deadline_) {
                kill(-pid_, SIGKILL);
                killed_ = true;
                deadline_ = now + AFTER_KILL;
            } else if (killed_ && now >= deadline_) {
                // Something outside the group still holds the pipes: stop reading.
                out_.finish();
                err_.finish();
                if (!exited_) {
                    int status = 0;
                    while (waitpid(pid_, &status, 0) < 0) {
                        if (errno != EINTR) return std::unexpected(errno);
                    }
                    exited_ = true;
                    status_ = status;
                }
                break;
            }
            poll_once();
        }
        if (stop_signal_ != 0) end_group();
        if (terminal_) give_terminal(getpgrp());
        return status_;
    }

    int stop_signal() const { return stop_signal_; }

  private:
    void poll_once() {
        pollfd fds[4];
        Stream* streams[2] = {&out_, &err_};
        int count = 0;
        for (Stream* s : streams) {
            if (s->fd >= 0) fds[count++] = {s->fd, POLLIN, 0};
        }
        int wake_index = count;
        fds[count++] = {signal_wake_fd(), POLLIN, 0};
        int hangup_index = -1;
        if (hangup_fd_ >= 0 && stop_signal_ == 0) {
            hangup_index = count;
            fds[count++] = {hangup_fd_, 0, 0};  // only POLLHUP and POLLERR are reported
        }
        int timeout = -1;
        if (stop_signal_ != 0) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
            timeout = static_cast<int>(std::max<long long>(left, 0) + 1);
        } else if (exited_ || signal_wake_fd() < 0) {
            timeout = 100;  // no SIGCHLD to wait for (or none can reach us)
        }
        if (poll(fds, static_cast<nfds_t>(count), timeout) < 0) return;  // EINTR: the loop looks again
        int index = 0;
        for (Stream* s : streams) {
            if (s->fd < 0) continue;
            if (fds[index++].revents != 0) pump(*s);
        }
        if (fds[wake_index].revents != 0) drain_signal_wake_fd();
        if (hangup_index >= 0 && (fds[hangup_index].revents & (POLLHUP | POLLERR)) != 0) {
            // A client that wrote more before hanging up still wants those answered.
            int waiting = 0;
            if (ioctl(hangup_fd_, FIONREAD, &waiting) == 0 && waiting > 0) {
                hangup_fd_ = -1;
            } else {
                stop(SIGHUP);
            }
        }
    }

    void pump(Stream& s) {
        char buf[65536];
        auto n = fs::read_some(s.fd, buf, sizeof buf);
        if (!n || *n == 0) {
            s.finish();
            return;
        }
        s.take(std::string_view(buf, *n));
    }

    // Collects the child's status once it has changed; follows a stop (Ctrl-Z) of
    // a task that holds the terminal by stopping ourselves too.
    std::expected<void, int> reap() {
        if (exited_) return {};
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG | (terminal_ ? WUNTRACED : 0));
        if (r < 0) {
            if (errno == EINTR) return {};
            return std::unexpected(errno);
        }
        if (r == 0) return {};
        if (WIFSTOPPED(status)) {
            give_terminal(getpgrp());
            raise(SIGTSTP);  // we stay here until the shell continues us
            give_terminal(pid_);
            kill(-pid_, SIGCONT);
            return {};
        }
        exited_ = true;
        status_ = status;
        // Ctrl-C on the terminal reached the task's group only: it stops the run.
        if (terminal_ && WIFSIGNALED(status) && (WTERMSIG(status) == SIGINT || WTERMSIG(status) == SIGQUIT)) {
            note_interrupt(SIGINT);
        }
        return {};
    }

    void stop(int sig) {
        if (stop_signal_ != 0) return;
        stop_signal_ = sig;
        kill(-pid_, sig);
        kill(-pid_, SIGCONT);  // a stopped group could not act on it
        deadline_ = Clock::now() + GRACE;
    }

    // Waits for the rest of the group (background jobs) to go, then kills it.
    void end_group() {
        while (!killed_ && kill(-pid_, 0) == 0 && Clock::now() < deadline_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (kill(-pid_, 0) == 0) kill(-pid_, SIGKILL);
    }

    pid_t pid_;
    bool terminal_;
    Stream& out_;
    Stream& err_;
    int hangup_fd_;
    bool exited_ = false;
    int status_ = 0;
    int stop_signal_ = 0;
    bool killed_ = false;
    Clock::time_point deadline_{};
};

}  // namespace

Result<ExecutionResult> execute_task(const tasks::ResolvedTask& task, ExecutionOptions options) {
    install_signal_handlers();
    InterruptScope scope;
    auto start = Clock::now();
    struct stat st {};
    if (stat(task.package_path.c_str(), &st) != 0) {
        return std::unexpected(RunnerError::invalid_working_directory(task.package_path));
    }
    Pipes pipes;
    if (pipe2(pipes.out, O_CLOEXEC) != 0 || pipe2(pipes.err, O_CLOEXEC) != 0) {
        return std::unexpected(RunnerError::execution(task.full_name, os_error_text(errno)));
    }
    bool terminal = !options.capture_output && owns_terminal();
    auto pid = spawn_shell(task, pipes, options.capture_output, terminal);
    close_fd(pipes.out[1]);
    close_fd(pipes.err[1]);
    if (!pid) return std::unexpected(RunnerError::execution(task.full_name, os_error_text(pid.error())));

    Stream out, err;
    out.fd = std::exchange(pipes.out[0], -1);
    err.fd = std::exchange(pipes.err[0], -1);
    if (!options.capture_output) {
        out.echo_fd = STDOUT_FILENO;
        err.echo_fd = STDERR_FILENO;
    }
    TaskProcess process(*pid, terminal, out, err, options.hangup_fd);
    auto status = process.run();
    if (!status) {
        return std::unexpected(RunnerError::execution(
            task.full_name, fmt::format("failed to wait for process: {}", os_error_text(status.error()))));
    }

    ExecutionResult result;
    if (options.capture_output) {
        result.stdout_text = text::decode_lossy(out.collected);
        result.stderr_text = text::decode_lossy(err.collected);
    } else {
        result.stdout_text = std::move(out.collected);
        result.stderr_text = std::move(err.collected);
    }
    result.exit_code = exit_code_of(*status);
    result.duration_ms = elapsed_ms(start);
    result.success = result.exit_code == 0 && process.stop_signal() == 0;
    result.interrupted_by = process.stop_signal();
    return result;
}

Result<std::vector<TaskRun>> execute_tasks(const std::vector<tasks::ResolvedTask>& tasks,
                                           ExecutionOptions options) {
    install_signal_handlers();
    InterruptScope scope;
    std::vector<TaskRun> runs;
    for (const auto& task : tasks) {
        if (interrupt_signal() != 0) break;
        TRY_ASSIGN(result, execute_task(task, options));
        bool go_on = result.success && result.interrupted_by == 0;
        runs.emplace_back(task, std::move(result));
        if (!go_on) break;
    }
    return runs;
}

}  // namespace trelvanic::execution
