#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <vector>

// Starts a child process with posix_spawn: the one place that does, for the task
// runner and for the tools the program asks (git, watchman).
namespace trelvanic::process {

enum class Stdin {
    Inherit,  // ours
    Null,     // /dev/null
    Fd,       // `stdin_fd`
};

struct SpawnRequest {
    std::vector<std::string> argv = {};  // argv[0] is looked up on PATH
    std::string cwd = {};                // empty: ours
    Stdin stdin_mode = Stdin::Null;
    int stdin_fd = -1;
    int stdout_fd = -1;  // -1: ours
    int stderr_fd = -1;  // -1: ours
    // "NAME=value" entries set on top of this process's environment.
    std::vector<std::string> environment = {};
    bool own_process_group = false;  // the child leads a new process group
    bool take_terminal = false;      // that group becomes the terminal's foreground (stdin's)
};

// The child's pid, or errno when it could not be started (a file action that could
// not be set up, a missing program or directory). Signal dispositions that we change
// (SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGTTOU) and the signal mask are reset
// to the defaults in the child.
std::expected<pid_t, int> spawn_process(const SpawnRequest& request);

}  // namespace trelvanic::process
