#include "support/fixture.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace trelvanic::testing {

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "trelv-test-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    // Canonical, so that printed roots compare equal.
    path_ = std::filesystem::canonical(tmpl).string();
}

TempDir::~TempDir() {
    std::error_code ec;
    // Make unreadable fixtures removable again.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // chmod follows symlinks, so links are left out or a target outside the tree could change.
        // The mode is set before the increment opens the directory, so one at 0000 can still be
        // entered.
        if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0755);
    }
    chmod(path_.c_str(), 0755);
    std::filesystem::remove_all(path_, ec);
}

void TempDir::write(const std::string& rel, const std::string& content) const {
    std::filesystem::path p = std::filesystem::path(path_) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary);
    f << content;
}

void TempDir::mkdir(const std::string& rel) const {
    std::filesystem::create_directories(std::filesystem::path(path_) / rel);
}

std::string TempDir::read(const std::string& rel) const {
    std::ifstream f(std::filesystem::path(path_) / rel, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool TempDir::exists(const std::string& rel) const {
    return std::filesystem::exists(std::filesystem::path(path_) / rel);
}

void TempDir::set_mtime(const std::string& rel, long long seconds) const {
    struct timespec times[2];
    times[0].tv_sec = seconds;
    times[0].tv_nsec = 0;
    times[1] = times[0];
    utimensat(AT_FDCWD, (path_ + "/" + rel).c_str(), times, AT_SYMLINK_NOFOLLOW);
}

bool in_ci() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string_view(ci) == "true";
}

void make_repo(const TempDir& dir, const std::map<std::string, std::string>& specs,
               const std::string& marker) {
    dir.write("trelvanic.json", marker);
    // The key "" is the root: it gives trelv.json, while "libs/a" gives libs/a/trelv.json.
    for (const auto& [rel, spec] : specs) dir.write(rel.empty() ? "trelv.json" : rel + "/trelv.json", spec);
}

namespace {

// Owns the strings that argv and envp point into. Moving a Command keeps the vectors' buffers and
// so the pointers; a copy would still point into the source.
struct Command {
    std::vector<std::string> strings;
    std::vector<std::string> env_strings;
    std::vector<char*> argv;
    std::vector<char*> envp;
};

Command command_for(const std::vector<std::string>& args, const RunOptions& options) {
    Command c;
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string kv(*e);
        auto eq = kv.find('=');
        if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const char* name : {"LANG", "LC_ALL", "NO_COLOR", "CLICOLOR", "CLICOLOR_FORCE", "TRELV_LOG"})
        env.erase(name);
    for (const auto& [k, v] : options.env) {
        if (v)
            env[k] = *v;
        else
            env.erase(k);
    }
    for (const auto& [k, v] : env) c.env_strings.push_back(k + "=" + v);
    // Pointers are taken only after the last push_back, since growth moves the strings and with
    // them the inline text of short ones.
    for (auto& s : c.env_strings) c.envp.push_back(s.data());
    c.envp.push_back(nullptr);
    c.strings = options.wrapper;
    // With wrapper {w, -x} and args {run}, argv becomes w -x TRELV_BINARY run, and w is what gets
    // spawned.
    c.strings.push_back(TRELV_BINARY);
    c.strings.insert(c.strings.end(), args.begin(), args.end());
    for (auto& s : c.strings) c.argv.push_back(s.data());
    c.argv.push_back(nullptr);
    return c;
}

}  // namespace

RunResult run_trelv(const std::vector<std::string>& args, const RunOptions& options) {
    TrelvProcess trelv(args, options);
    return trelv.finish(options.input);
}

RunResult run_trelv_on_terminal(const std::vector<std::string>& args, const RunOptions& options,
                                unsigned short columns) {
    Command command = command_for(args, options);
    int master = -1, slave = -1;
    winsize size{};
    size.ws_row = 24;
    size.ws_col = columns;
    if (openpty(&master, &slave, nullptr, nullptr, &size) != 0) throw std::runtime_error("openpty");
    termios mode{};
    tcgetattr(slave, &mode);
    cfmakeraw(&mode);
    tcsetattr(slave, TCSANOW, &mode);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    for (int fd : {0, 1, 2}) posix_spawn_file_actions_adddup2(&fa, slave, fd);
    if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, options.cwd.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, command.argv[0], &fa, &attr, command.argv.data(), command.envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    close(slave);
    if (rc != 0) {
        close(master);
        throw std::runtime_error("spawn failed");
    }
    RunResult result;
    char buf[4096];
    while (true) {
        ssize_t n = read(master, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // EIO once every writer has closed the terminal
        result.out.append(buf, static_cast<std::size_t>(n));
    }
    close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

TrelvProcess::TrelvProcess(const std::vector<std::string>& args, const RunOptions& options) {
    // Writing to a child that has exited must fail with EPIPE instead of killing the test process.
    signal(SIGPIPE, SIG_IGN);
    Command command = command_for(args, options);
    int in[2], out[2], err[2];
    // Close-on-exec keeps the parent's pipe ends out of the child, which would never see end of
    // file on stdin while holding its write end itself.
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
        throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, options.cwd.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Group 0 means a new group whose id is the child's pid, so pid() can be passed to
    // group_alive.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    int rc = posix_spawn(&pid_, command.argv[0], &fa, &attr, command.argv.data(), command.envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // The parent drops its copies of the child's ends; with out[1] or err[1] still open here,
    // reads would never reach end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    if (rc != 0) throw std::runtime_error("spawn failed");
}

TrelvProcess::~TrelvProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    for (int fd : {in_, out_, err_}) {
        if (fd >= 0) close(fd);
    }
}

void TrelvProcess::send(const std::string& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = write(in_, bytes.data() + off, bytes.size() - off);
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
    }
}

void TrelvProcess::close_input() {
    if (in_ >= 0) close(in_);
    in_ = -1;
}

std::string TrelvProcess::read_line() {
    char buf[4096];
    // One read can bring several lines: after "a\nb" this call returns "a" and "b" stays for the
    // next. At end of file a last line without a line feed is returned as it is.
    while (pending_out_.find('\n') == std::string::npos) {
        ssize_t n = read(out_, buf, sizeof buf);
        if (n <= 0) break;
        pending_out_.append(buf, static_cast<std::size_t>(n));
    }
    std::size_t nl = pending_out_.find('\n');
    std::string line = pending_out_.substr(0, nl);
    pending_out_.erase(0, nl == std::string::npos ? pending_out_.size() : nl + 1);
    return line;
}

std::optional<std::string> TrelvProcess::read_line_within(int timeout_ms) {
    // A fixed deadline, so that output arriving in pieces does not extend the wait. On a timeout a
    // partial line stays in pending_out_.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    char buf[4096];
    while (pending_out_.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd fd{out_, POLLIN, 0};
        if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
        ssize_t n = read(out_, buf, sizeof buf);
        if (n <= 0) break;
        pending_out_.append(buf, static_cast<std::size_t>(n));
    }
    return read_line();
}

RunResult TrelvProcess::finish(const std::string& input) {
    RunResult result;
    result.out = std::move(pending_out_);
    std::size_t written = 0;
    if (input.empty()) close_input();
    pollfd fds[3] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}, {in_, POLLOUT, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    char buf[65536];
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        poll(fds, 3, -1);
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
            } else {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            }
        }
        if (fds[2].fd >= 0 && fds[2].revents != 0) {
            // At most PIPE_BUF at a time, which POLLOUT promises room for: a larger write
            // would wait for the program, which may be waiting for its output to be read.
            ssize_t n = write(fds[2].fd, input.data() + written,
                              std::min<std::size_t>(input.size() - written, PIPE_BUF));
            if (n > 0) written += static_cast<std::size_t>(n);
            if (n <= 0 || written == input.size()) {
                close_input();
                fds[2].fd = -1;
            }
        }
    }
    close_input();
    out_ = err_ = -1;
    int status = 0;
    struct rusage usage {};
    wait4(pid_, &status, 0, &usage);
    result.peak_rss_kib = usage.ru_maxrss;
    pid_ = -1;
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

bool group_alive(int pgid, int patience_ms) {
    // The first scan comes before any sleep, so patience 0 still checks once. With patience 50 the
    // scans come at 0, 20, 40 and 60 ms, the last one deciding.
    for (int waited = 0;; waited += 20) {
        bool alive = false;
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            std::ifstream stat(entry.path() / "stat");
            std::string line;
            // Skips entries with no process behind them, such as /proc/meminfo, and processes that
            // ended during the scan.
            if (!stat || !std::getline(stat, line)) continue;
            // pid (comm) state ppid pgrp ...; comm may hold spaces, so read after ')'.
            std::istringstream rest(line.substr(line.rfind(')') + 2));
            char state = 0;
            int ppid = 0, pgrp = 0;
            rest >> state >> ppid >> pgrp;
            if (pgrp == pgid && state != 'Z') alive = true;
        }
        if (!alive) return false;
        if (waited >= patience_ms) return true;
        usleep(20 * 1000);
    }
}

std::optional<std::string> protoc_decode_action_result(const std::string& path) {
    std::string command = "protoc --proto_path='" + std::string(TRELV_SOURCE_DIR) +
                          "/src/cache' --decode=build.bazel.remote.execution.v2.ActionResult "
                          "action_result.proto < '" +
                          path + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return std::nullopt;
    std::string text;
    char buf[4096];
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) text.append(buf, n);
    // Also non-zero when the shell finds no protoc (127); text read so far is then dropped.
    if (pclose(pipe) != 0) return std::nullopt;
    return text;
}

const char* trelv_binary() {
    return TRELV_BINARY;
}

}  // namespace trelvanic::testing
