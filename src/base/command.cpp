#include "base/command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>

#include "base/spawn.hpp"

namespace trelvanic::process {

bool program_on_path(std::string_view name) {
    const char* path = std::getenv("PATH");
    std::string_view rest = path != nullptr ? path : "";
    while (!rest.empty()) {
        std::size_t colon = rest.find(':');
        std::string dir(rest.substr(0, colon));
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        if (!dir.empty() && access((dir + "/" + std::string(name)).c_str(), X_OK) == 0) return true;
    }
    return false;
}

std::expected<StartedCommand, int> StartedCommand::start(const std::vector<std::string>& argv,
                                                         const std::string& cwd, std::string input,
                                                         const std::vector<std::string>& environment) {
    // Pipes: [0] the program's stdout, [1] its stderr, [2] its stdin (with input only).
    int pipes[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
    auto close_all = [&] {
        for (auto& p : pipes) {
            for (int& fd : p) {
                if (fd >= 0) close(fd);
                fd = -1;
            }
        }
    };
    for (int i = 0; i < (input.empty() ? 2 : 3); ++i) {
        // Without O_CLOEXEC, another program started meanwhile could inherit these ends, and its
        // copy of a writing end would hold back end of file.
        if (pipe2(pipes[i], O_CLOEXEC) != 0) {
            int e = errno;
            close_all();
            return std::unexpected(e);
        }
    }
    SpawnRequest request{.argv = argv,
                         .cwd = cwd,
                         .stdin_mode = input.empty() ? Stdin::Null : Stdin::Fd,
                         .stdin_fd = pipes[2][0],
                         .stdout_fd = pipes[0][1],
                         .stderr_fd = pipes[1][1],
                         .environment = environment};
    auto pid = spawn_process(request);
    // The parent keeps the reading ends of the output pipes and the writing end of the input.
    for (int* fd : {&pipes[0][1], &pipes[1][1], &pipes[2][0]}) {
        // A writing end left open here would keep finish() from ever seeing end of file on the
        // outputs.
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
    if (!pid) {
        close_all();
        return std::unexpected(pid.error());
    }
    if (pipes[2][1] >= 0 && fcntl(pipes[2][1], F_SETFL, O_NONBLOCK) != 0) {
        // A blocking input pipe could hold us while the program waits for us to read.
        int e = errno;
        // The program already runs: its pipes are closed first, then it is waited for so that it
        // does not stay a zombie.
        close_all();
        int status = 0;
        while (waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
        }
        return std::unexpected(e);
    }
    return StartedCommand(*pid, pipes[0][0], pipes[1][0], pipes[2][1], std::move(input));
}

// The source keeps -1 in pid_, so its destructor waits for nothing.
StartedCommand::StartedCommand(StartedCommand&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_(std::exchange(other.out_, -1)),
      err_(std::exchange(other.err_, -1)),
      in_(std::exchange(other.in_, -1)),
      input_(std::move(other.input_)) {}

StartedCommand::~StartedCommand() {
    if (pid_ >= 0) (void)finish();
}

std::expected<CommandOutput, int> StartedCommand::finish() {
    CommandOutput result;
    std::string_view input = input_;
    pollfd fds[3] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}, {in_, POLLOUT, 0}};
    out_ = err_ = in_ = -1;
    std::string* sinks[2] = {&result.stdout_text, &result.stderr_text};
    char buf[65536];
    // One loop serves all three pipes: reading one to its end first could block for good once the
    // program fills another. Input still unsent when both outputs close is dropped.
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // Tested against 0 rather than POLLIN, as a closed pipe may report only POLLHUP; the
            // read then returns 0 and ends it. poll() ignores entries whose fd is -1.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
            } else {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            }
        }
        if (fds[2].fd >= 0 && fds[2].revents != 0) {
            // Whatever the pipe takes now; a program that stopped reading ends the input.
            ssize_t n = write(fds[2].fd, input.data(), input.size());
            if (n > 0) input.remove_prefix(static_cast<std::size_t>(n));
            // EAGAIN and EINTR keep the pipe for the next round. Closing it once all is sent gives
            // the program its end of file.
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || input.empty()) {
                close(fds[2].fd);
                fds[2].fd = -1;
            }
        }
    }
    // Closed before waitpid(), since a program still reading its input might otherwise not end.
    for (auto& f : fds) {
        if (f.fd >= 0) close(f.fd);
    }
    int status = 0;
    pid_t pid = std::exchange(pid_, -1);
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::unexpected(errno);
    }
    // A program killed by SIGKILL (9) gives 137.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

}  // namespace trelvanic::process
