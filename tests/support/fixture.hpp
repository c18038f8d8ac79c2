#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

// Test helpers: a temporary directory tree, and running the real `trelv`.
namespace trelvanic::testing {

// A fresh directory under the system temp dir, removed at the end of the test.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

    // Writes `content` to `rel`, creating parent directories.
    void write(const std::string& rel, const std::string& content) const;
    void mkdir(const std::string& rel) const;
    std::string read(const std::string& rel) const;
    bool exists(const std::string& rel) const;
    // Sets the file's modification time to `seconds` since the epoch.
    void set_mtime(const std::string& rel, long long seconds) const;

  private:
    std::string path_;
};

// True in CI (CI=true), where a missing input from ../shared must fail the tests that
// read it instead of skipping them.
bool in_ci();

// Skips the current test when `what` is missing, but fails it in CI.
#define SKIP_UNLESS_PRESENT(present, what)                                                         \
    do {                                                                                           \
        if (!(present)) {                                                                          \
            if (::trelvanic::testing::in_ci()) FAIL() << (what) << " is missing (required in CI)"; \
            GTEST_SKIP() << (what) << " is missing";                                               \
        }                                                                                          \
    } while (false)

// A repository: the root marker plus one spec file per entry (dir -> spec JSON).
void make_repo(const TempDir& dir, const std::map<std::string, std::string>& specs,
               const std::string& marker = R"({"name": "demo"})");

struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
    // The most memory trelv (or a process it waited for) held, at least what the test
    // process held when it started it (spawning shares its memory until the exec).
    long peak_rss_kib = 0;
};

struct RunOptions {
    std::string cwd;
    std::string input;                                      // written to stdin, then closed
    std::map<std::string, std::optional<std::string>> env;  // nullopt removes a variable
    // A command that runs trelv (its absolute path first), e.g. one that drops privileges.
    std::vector<std::string> wrapper = {};
};

// Runs the built trelv with `args`. LANG, the colour variables and the log filter
// are removed from the environment unless `env` sets them.
RunResult run_trelv(const std::vector<std::string>& args, const RunOptions& options);

// The path of the built trelv, for a test that starts it through another program.
const char* trelv_binary();

// Runs the built trelv with its standard streams on a pseudo-terminal `columns` wide
// (raw: line feeds stay line feeds); `out` holds everything it wrote, `err` nothing.
RunResult run_trelv_on_terminal(const std::vector<std::string>& args, const RunOptions& options,
                                unsigned short columns = 80);

// A trelv started in a process group of its own and left running; stdin is an open
// pipe until close_input() or finish(). Its output is read by finish().
class TrelvProcess {
  public:
    TrelvProcess(const std::vector<std::string>& args, const RunOptions& options);
    ~TrelvProcess();
    TrelvProcess(const TrelvProcess&) = delete;
    TrelvProcess& operator=(const TrelvProcess&) = delete;

    int pid() const { return pid_; }
    void send(const std::string& bytes);
    void close_input();
    // Reads one line of standard output (without its line feed); "" at its end.
    std::string read_line();
    // The same, waiting at most `timeout_ms` for it; nullopt when none came in time.
    std::optional<std::string> read_line_within(int timeout_ms);
    // Writes `input` and closes stdin while reading the rest of the output, then
    // waits; status 128 + N for signal N.
    RunResult finish(const std::string& input = "");

  private:
    int pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    std::string pending_out_;
};

// What protoc prints when it decodes the file at `path` as the remote execution API's
// ActionResult (with the message definitions beside the cache code); nullopt when
// protoc failed.
std::optional<std::string> protoc_decode_action_result(const std::string& path);

// Whether any process of group `pgid` is alive (zombies count as gone); waits up to
// `patience_ms` for the group to go away.
bool group_alive(int pgid, int patience_ms);

}  // namespace trelvanic::testing
