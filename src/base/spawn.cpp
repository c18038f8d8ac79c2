#include "base/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

extern char** environ;

namespace trelvanic::process {

namespace {

// Owns the two posix_spawn records for the length of one start.
struct SpawnRecords {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    bool actions_ready = false;
    bool attr_ready = false;
    // Destroys only what was initialised, since a record whose init failed must not be destroyed;
    // this covers each early return.
    ~SpawnRecords() {
        if (actions_ready) posix_spawn_file_actions_destroy(&actions);
        if (attr_ready) posix_spawnattr_destroy(&attr);
    }
};

// The environment for the child: ours, with `set` replacing or adding entries.
std::vector<char*> environment_with(const std::vector<std::string>& set) {
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string_view entry(*e);
        // The name keeps its "=", so that setting "PATH=..." does not drop "PATHEXT=...".
        std::string_view name = entry.substr(0, entry.find('=') + 1);
        bool replaced = std::any_of(set.begin(), set.end(), [&](const std::string& s) {
            return std::string_view(s).substr(0, s.find('=') + 1) == name;
        });
        if (!replaced) env.push_back(*e);
    }
    // Points into `set`, which must therefore outlive the array.
    for (const auto& entry : set) env.push_back(const_cast<char*>(entry.c_str()));
    env.push_back(nullptr);
    return env;
}

// The child carries the actions out in the order they are added. dup2 leaves the copy open across
// exec even when the source is close-on-exec.
int add_file_actions(posix_spawn_file_actions_t& actions, const SpawnRequest& r) {
    int rc = 0;
    if (r.stdin_mode == Stdin::Null) {
        rc = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    } else if (r.stdin_mode == Stdin::Fd) {
        rc = posix_spawn_file_actions_adddup2(&actions, r.stdin_fd, STDIN_FILENO);
    }
    if (rc == 0 && r.stdout_fd >= 0)
        rc = posix_spawn_file_actions_adddup2(&actions, r.stdout_fd, STDOUT_FILENO);
    if (rc == 0 && r.stderr_fd >= 0)
        rc = posix_spawn_file_actions_adddup2(&actions, r.stderr_fd, STDERR_FILENO);
    if (rc == 0 && !r.cwd.empty()) rc = posix_spawn_file_actions_addchdir_np(&actions, r.cwd.c_str());
    // Comes after the stdin action because it works on the child's descriptor 0, which must be a
    // terminal by then.
    if (rc == 0 && r.take_terminal) rc = posix_spawn_file_actions_addtcsetpgrp_np(&actions, STDIN_FILENO);
    return rc;
}

// Adds `sig` to `set` by its bit: sigaddset refuses the signals the C library keeps
// for itself (SIGRTMIN's first few), which it otherwise leaves ignored in a child of a
// process with threads.
void add_signal_bit(sigset_t& set, int sig) {
    constexpr std::size_t BITS = 8 * sizeof(unsigned long);
    auto* words = reinterpret_cast<unsigned long*>(&set);
    std::size_t bit = static_cast<std::size_t>(sig - 1);
    if (bit / BITS < sizeof(sigset_t) / sizeof(unsigned long)) words[bit / BITS] |= 1UL << (bit % BITS);
}

int set_attributes(posix_spawnattr_t& attr, const SpawnRequest& r) {
    // Every signal starts with its default disposition, as from a shell, whatever we
    // or our parent ignore or handle.
    sigset_t defaults;
    sigfillset(&defaults);
    for (int sig = 32; sig < SIGRTMIN; ++sig) add_signal_bit(defaults, sig);
    sigset_t empty;
    sigemptyset(&empty);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    int rc = posix_spawnattr_setsigdefault(&attr, &defaults);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &empty);
    if (rc == 0 && r.own_process_group) {
        rc = posix_spawnattr_setpgroup(&attr, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    if (rc == 0) rc = posix_spawnattr_setflags(&attr, flags);
    return rc;
}

}  // namespace

std::expected<pid_t, int> spawn_process(const SpawnRequest& request) {
    if (request.argv.empty()) return std::unexpected(EINVAL);
    SpawnRecords records;
    if (int rc = posix_spawn_file_actions_init(&records.actions); rc != 0) return std::unexpected(rc);
    records.actions_ready = true;
    if (int rc = posix_spawnattr_init(&records.attr); rc != 0) return std::unexpected(rc);
    records.attr_ready = true;
    if (int rc = add_file_actions(records.actions, request); rc != 0) return std::unexpected(rc);
    if (int rc = set_attributes(records.attr, request); rc != 0) return std::unexpected(rc);

    // posix_spawnp takes pointers to non-const char, hence the copy of the strings.
    std::vector<std::string> args = request.argv;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> env = environment_with(request.environment);
    pid_t pid = 0;
    if (int rc = posix_spawnp(&pid, argv[0], &records.actions, &records.attr, argv.data(), env.data());
        rc != 0)
        return std::unexpected(rc);
    return pid;
}

}  // namespace trelvanic::process
