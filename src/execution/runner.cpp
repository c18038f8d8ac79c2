#include "execution/runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "text.hpp"

extern char** environ;

namespace trelvanic::execution {

namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t elapsed_ms(Clock::time_point start) {
    auto d = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    return d < 0 ? 0 : static_cast<std::uint64_t>(d);
}

std::string shell_program() {
    const char* shell = std::getenv("SHELL");
    if (shell != nullptr && text::is_valid_utf8(shell)) return shell;
    return "/bin/sh";
}

struct Pipe {
    int read = -1;
    int write = -1;
};

void close_fd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

std::int32_t exit_code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Starts the shell with stdout and stderr on the given pipes. Returns the pid or errno.
std::expected<pid_t, int> spawn_shell(const tasks::ResolvedTask& task, Pipe& out, Pipe& err, bool capture) {
    std::string shell = shell_program();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (capture) posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.write, STDERR_FILENO);
    posix_spawn_file_actions_addchdir_np(&actions, task.package_path.c_str());

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigset_t empty;
    sigemptyset(&empty);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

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

std::expected<int, int> wait_child(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::unexpected(errno);
    }
    return status;
}

// Reads both pipes to their end without letting either fill up.
void drain_both(int out_fd, int err_fd, std::string& out, std::string& err) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* sinks[2] = {&out, &err};
    int open_count = 2;
    char buf[65536];
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                fds[i].fd = -1;
                --open_count;
            } else {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            }
        }
    }
}

struct SharedText {
    std::mutex mutex;
    std::string text;
};

// Streaming reader: echoes each line to `echo_fd` at once and collects it.
void stream_lines(int fd, int echo_fd, std::shared_ptr<SharedText> sink) {
    std::string pending;
    char buf[65536];
    bool echo_ok = true;
    auto take_line = [&](std::string line) {
        if (!text::is_valid_utf8(line)) return;
        line.push_back('\n');
        if (echo_ok) {
            std::size_t off = 0;
            while (off < line.size()) {
                ssize_t n = write(echo_fd, line.data() + off, line.size() - off);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    echo_ok = false;
                    break;
                }
                off += static_cast<std::size_t>(n);
            }
        }
        std::lock_guard lock(sink->mutex);
        sink->text += line;
    };
    while (echo_ok) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
            std::size_t end = nl;
            if (end > start && pending[end - 1] == '\r') --end;
            take_line(pending.substr(start, end - start));
        }
        pending.erase(0, start);
    }
    // A reader that cannot echo any more ends like one whose console went away: it
    // stops reading, and the child sees a closed pipe.
    if (echo_ok && !pending.empty()) take_line(pending);
    close(fd);
}

std::thread start_reader(int fd, int echo_fd, std::shared_ptr<SharedText> sink) {
    try {
        return std::thread(stream_lines, fd, echo_fd, std::move(sink));
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "fatal: cannot start an output reader thread: %s\n", e.what());
        std::abort();
    }
}

}  // namespace

Result<ExecutionResult> execute_task(const tasks::ResolvedTask& task, ExecutionOptions options) {
    auto start = Clock::now();
    struct stat st{};
    if (stat(task.package_path.c_str(), &st) != 0) {
        return std::unexpected(RunnerError::invalid_working_directory(task.package_path));
    }
    Pipe out, err;
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return std::unexpected(RunnerError::execution(task.full_name, os_error_text(errno)));
    out = {p[0], p[1]};
    if (pipe2(p, O_CLOEXEC) != 0) {
        int e = errno;
        close_fd(out.read);
        close_fd(out.write);
        return std::unexpected(RunnerError::execution(task.full_name, os_error_text(e)));
    }
    err = {p[0], p[1]};

    auto pid = spawn_shell(task, out, err, options.capture_output);
    close_fd(out.write);
    close_fd(err.write);
    if (!pid) {
        close_fd(out.read);
        close_fd(err.read);
        return std::unexpected(RunnerError::execution(task.full_name, os_error_text(pid.error())));
    }

    ExecutionResult result;
    if (options.capture_output) {
        std::string raw_out, raw_err;
        drain_both(out.read, err.read, raw_out, raw_err);
        close_fd(out.read);
        close_fd(err.read);
        auto status = wait_child(*pid);
        if (!status) return std::unexpected(RunnerError::execution(task.full_name, os_error_text(status.error())));
        result.stdout_text = text::decode_lossy(raw_out);
        result.stderr_text = text::decode_lossy(raw_err);
        result.exit_code = exit_code_of(*status);
    } else {
        auto out_text = std::make_shared<SharedText>();
        auto err_text = std::make_shared<SharedText>();
        std::thread out_reader = start_reader(out.read, STDOUT_FILENO, out_text);
        std::thread err_reader = start_reader(err.read, STDERR_FILENO, err_text);
        auto status = wait_child(*pid);
        if (!status) {
            out_reader.detach();
            err_reader.detach();
            return std::unexpected(RunnerError::execution(
                task.full_name, fmt::format("failed to wait for process: {}", os_error_text(status.error()))));
        }
        out_reader.join();
        err_reader.join();
        {
            std::lock_guard lock(out_text->mutex);
            result.stdout_text = out_text->text;
        }
        {
            std::lock_guard lock(err_text->mutex);
            result.stderr_text = err_text->text;
        }
        result.exit_code = exit_code_of(*status);
    }
    result.duration_ms = elapsed_ms(start);
    result.success = result.exit_code == 0;
    return result;
}

Result<std::vector<TaskRun>> execute_tasks(const std::vector<tasks::ResolvedTask>& tasks, ExecutionOptions options) {
    std::vector<TaskRun> runs;
    for (const auto& task : tasks) {
        auto result = execute_task(task, options);
        if (!result) return std::unexpected(result.error());
        bool ok = result->success;
        runs.emplace_back(task, std::move(*result));
        if (!ok) break;
    }
    return runs;
}

}  // namespace trelvanic::execution
