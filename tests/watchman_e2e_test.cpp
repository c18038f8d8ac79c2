// End-to-end tests of the watchman-backed tree: every command answers exactly as the
// walk does, whatever happens on disk between runs. Each test starts a watchman
// service of its own (its socket in the test's directory, passed through
// WATCHMAN_SOCK) and shuts it down at the end.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "support/fixture.hpp"

namespace trelvanic::testing {
namespace {

int sh(const std::string& command) {
    return std::system(("(" + command + ") >/dev/null 2>&1").c_str());
}

bool watchman_installed() {
    return sh("command -v watchman") == 0;
}

class WatchmanService {
  public:
    explicit WatchmanService(const TempDir& dir) : dir_(dir) {}
    ~WatchmanService() { stop(); }

    std::string socket() const { return dir_ / "sock"; }

    // Starts the service (when it is not running) and watches `root`.
    bool watch(const std::string& root) const { return sh(options() + " watch-project '" + root + "'") == 0; }
    // Stops the service and waits until its process is gone: a service still shutting
    // down holds its pid file, and a new one started meanwhile cannot start.
    void stop() const {
        std::ifstream in(dir_ / "pid");
        long pid = 0;
        in >> pid;
        sh(options() + " shutdown-server");
        for (int i = 0; pid > 0 && i < 200 && running(pid); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

  private:
    // A process that has not ended (an ended one may linger as a zombie until reaped).
    static bool running(long pid) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) return false;
        auto close = line.rfind(')');
        return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
    }

    std::string options() const {
        return "watchman --no-pretty --sockname='" + socket() + "' --logfile='" + (dir_ / "log") +
               "' --statefile='" + (dir_ / "state") + "' --pidfile='" + (dir_ / "pid") + "'";
    }
    const TempDir& dir_;
};

// lib <- web <- app, web/plugins/p nested in web, other on its own; files in
// node_modules, a hidden directory and a hidden file.
void make_tree(const TempDir& dir) {
    make_repo(dir,
              {{"lib", R"({"name":"lib","tasks":[{"name":"build","script":"true"}]})"},
               {"web", R"({"name":"web","tasks":[{"name":"build","script":"true","deps":["lib:build"]}]})"},
               {"web/plugins/p", R"({"name":"p","tasks":[{"name":"build","script":"true"}]})"},
               {"app", R"({"name":"app","tasks":[{"name":"build","script":"true","deps":["web:build"]}]})"},
               {"other", R"({"name":"other","tasks":[{"name":"build","script":"true"}]})"}});
    dir.write("lib/src/a.c", "a\n");
    dir.write("lib/node_modules/dep/m.js", "m\n");
    dir.write("web/src/w.ts", "w\n");
    dir.write("web/.cache/c.txt", "c\n");
    dir.write("web/plugins/p/src/p.ts", "p\n");
    dir.write("other/src/o.c", "o\n");
    dir.write("other/.env", "e\n");
}

RunResult trelv(const TempDir& repo, const WatchmanService& service, std::vector<std::string> args,
                bool use_watchman) {
    if (!use_watchman) args.insert(args.begin(), "--no-watchman");
    return run_trelv(args, {.cwd = repo.path(), .env = {{"WATCHMAN_SOCK", service.socket()}}});
}

// The output without the line saying where the tree came from.
std::string without_tree_line(const std::string& text) {
    std::istringstream in(text);
    std::string out;
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("Tree: ")) out += line + "\n";
    }
    return out;
}

// Every viewing command, with and without watchman: the same status and output; the
// watchman run really used watchman.
void expect_same_answers(const TempDir& repo, const WatchmanService& service, const std::string& label) {
    const std::vector<std::vector<std::string>> commands{
        {"-v", "-n", ":build"}, {"-v", "--inspect"}, {"-v", "--list"}, {"-n", "--json", ":build"}};
    for (const auto& args : commands) {
        RunResult with = trelv(repo, service, args, true);
        RunResult walked = trelv(repo, service, args, false);
        std::string what = label + ": trelv";
        for (const auto& a : args) what += " " + a;
        EXPECT_EQ(with.status, walked.status) << what;
        EXPECT_EQ(without_tree_line(with.out), without_tree_line(walked.out)) << what;
        EXPECT_EQ(with.err, walked.err) << what;
        if (args.front() == "-v") {
            EXPECT_NE(with.out.find("Tree: watchman ("), std::string::npos) << what << "\n" << with.out;
        }
    }
}

#define REQUIRE_WATCHMAN() SKIP_UNLESS_PRESENT(watchman_installed(), "watchman (the watchman command)")

// The test tree, watched by a service of its own, every package built through watchman.
class WatchedTree : public ::testing::Test {
  protected:
    void SetUp() override {
        REQUIRE_WATCHMAN();
        make_tree(repo);
        ASSERT_TRUE(service.watch(repo.path()));
        ASSERT_EQ(trelv(repo, service, {":build"}, true).status, 0);
    }

    TempDir repo, state;
    WatchmanService service{state};
};

TEST_F(WatchedTree, EveryChangeOnDiskGivesTheWalksAnswers) {
    struct Case {
        const char* name;
        const char* change;
    };
    const Case cases[] = {
        {"a modified file", "echo more >> lib/src/a.c"},
        {"a file in node_modules", "echo more >> lib/node_modules/dep/m.js"},
        {"a file in a hidden directory", "echo more >> web/.cache/c.txt"},
        {"a hidden file", "echo more >> other/.env"},
        {"a file in a nested package", "echo more >> web/plugins/p/src/p.ts"},
        {"an old modification time", "touch -d '2001-02-03 04:05:06' other/src/o.c"},
        {"a future modification time", "touch -d '2099-01-01 00:00:00' app/trelv.json"},
        {"a deleted file", "rm lib/src/a.c"},
        {"a new package",
         "mkdir -p extra/src && echo '{\"name\":\"extra\"}' > extra/trelv.json && echo x > extra/src/e.c"},
        {"a removed package", "rm -rf extra"},
        {"an edited spec",
         "echo '{\"name\":\"lib\",\"tasks\":[{\"name\":\"build\",\"script\":\"echo\"}]}' > lib/trelv.json"},
        {"a broken spec", "echo '{' > other/trelv.json"},
        {"a mended spec",
         "echo '{\"name\":\"other\",\"tasks\":[{\"name\":\"build\",\"script\":\"true\"}]}' > "
         "other/trelv.json"},
        {"a renamed directory", "mv web/src web/source"},
        {"a new deep directory", "mkdir -p lib/a/b/c/d && echo x > lib/a/b/c/d/f.c"},
        {"a directory replaced by a file", "rm -rf lib/a && echo x > lib/a"},
        {"a symbolic link", "ln -s ../lib other/link"},
        {"a new skip-listed directory", "mkdir -p other/dist && echo x > other/dist/bundle.js"},
        {"a package inside a skip-listed directory",
         "mkdir -p other/build/q && echo '{\"name\":\"q\"}' > other/build/q/trelv.json"},
        {"a file in the state directory", "touch .trelvanic/extra"},
        {"a file outside every package", "echo x > notes.txt"},
        {"many changes at once",
         "for i in 1 2 3 4 5; do echo $i > web/plugins/p/src/n$i.ts; done; rm -rf lib/node_modules"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(sh("cd '" + repo.path() + "' && " + c.change), 0) << c.name;
        expect_same_answers(repo, service, c.name);
        // Record, as a user's run would, so that the next case starts up to date.
        EXPECT_EQ(trelv(repo, service, {":build"}, true).status, 0) << c.name;
    }
}

TEST_F(WatchedTree, McpStateAnswersAsTheWalk) {
    repo.write("lib/node_modules/dep/m.js", "changed\n");
    repo.write("web/plugins/p/src/new.ts", "new\n");
    const std::string requests =
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_state","arguments":{}}})"
        "\n"
        R"({"jsonrpc":"2.0","id":2,"method":"resources/read","params":{"uri":"trelv://state"}})"
        "\n";
    auto session = [&](const char* use) {
        return run_trelv({"--mcp"}, {.cwd = repo.path(),
                                     .input = requests,
                                     .env = {{"WATCHMAN_SOCK", service.socket()},
                                             {"TRELV_WATCHMAN", use},
                                             {"TRELV_LOG", "trelvanic::mcp::server=debug"}}});
    };
    RunResult with = session("1");
    RunResult walked = session("0");
    EXPECT_EQ(with.status, 0);
    EXPECT_EQ(with.out, walked.out);
    EXPECT_NE(with.out.find("lib"), std::string::npos);
    EXPECT_NE(with.err.find("Tree: watchman ("), std::string::npos) << with.err;
}

TEST_F(WatchedTree, AnUnusableCacheOrWatchMeansOneReadOfTheTree) {
    const std::string cache = ".trelvanic/watchman-cache";
    ASSERT_TRUE(repo.exists(cache));

    auto read_once = [&](const std::string& label) {
        RunResult r = trelv(repo, service, {"-v", "-n", ":build"}, true);
        EXPECT_NE(r.out.find("the tree was read once)"), std::string::npos) << label << "\n" << r.out;
        expect_same_answers(repo, service, label);
    };

    repo.write("lib/src/a.c", "changed\n");
    repo.write(cache, "not a cache");
    read_once("a corrupt cache");

    std::string bytes = repo.read(cache);
    repo.write(cache, bytes.substr(0, bytes.size() / 2));
    read_once("a truncated cache");

    sh("rm '" + (repo / cache) + "'");
    read_once("a missing cache");

    // The service restarted: the cached clock belongs to another instance.
    service.stop();
    repo.write("web/src/w.ts", "changed while nothing watched\n");
    ASSERT_TRUE(service.watch(repo.path()));
    read_once("a restarted watch");

    // The watch removed and made again: the cached clock is one the new watch does not know.
    ASSERT_EQ(
        sh("watchman --no-pretty --sockname='" + service.socket() + "' watch-del '" + repo.path() + "'"), 0);
    repo.write("app/src/a.ts", "changed while nothing watched\n");
    ASSERT_TRUE(service.watch(repo.path()));
    read_once("a watch made again");

    // A copy of the repository brings the cache of the original along.
    TempDir copy;
    ASSERT_EQ(sh("cp -a '" + repo.path() + "/.' '" + copy.path() + "'"), 0);
    ASSERT_TRUE(service.watch(copy.path()));
    RunResult r = trelv(copy, service, {"-v", "-n", ":build"}, true);
    EXPECT_NE(r.out.find("the tree was read once)"), std::string::npos) << r.out;
    expect_same_answers(copy, service, "a cache from another root");
}

TEST(Watchman, WalksWhenTheRootIsNotWatchedOrWatchmanIsOff) {
    REQUIRE_WATCHMAN();
    TempDir repo, state;
    make_tree(repo);
    WatchmanService service(state);
    TempDir elsewhere;
    ASSERT_TRUE(service.watch(elsewhere.path()));

    RunResult r = trelv(repo, service, {"-v", "--list"}, true);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Tree: walked (watchman does not watch this repository ('watchman watch-project "),
              std::string::npos)
        << r.out;
    EXPECT_FALSE(repo.exists(".trelvanic/watchman-cache"));

    ASSERT_TRUE(service.watch(repo.path()));
    r = run_trelv({"-v", "--list"}, {.cwd = repo.path(),
                                     .env = {{"WATCHMAN_SOCK", service.socket()}, {"TRELV_WATCHMAN", "0"}}});
    EXPECT_NE(r.out.find("Tree: walked (watchman turned off)"), std::string::npos) << r.out;

    // A cache left by a watch that has since been removed: the walk, and its answers.
    r = trelv(repo, service, {"-v", "--list"}, true);
    ASSERT_TRUE(repo.exists(".trelvanic/watchman-cache")) << r.out;
    ASSERT_EQ(
        sh("watchman --no-pretty --sockname='" + service.socket() + "' watch-del '" + repo.path() + "'"), 0);
    r = trelv(repo, service, {"-v", "--list"}, true);
    EXPECT_NE(r.out.find("Tree: walked (watchman does not watch this repository"), std::string::npos)
        << r.out;
    EXPECT_EQ(without_tree_line(r.out), without_tree_line(trelv(repo, service, {"-v", "--list"}, false).out));

    service.stop();
    r = trelv(repo, service, {"-v", "--list"}, true);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Tree: walked (the watchman service is not running"), std::string::npos) << r.out;
}

// Neither of these needs the service: no watchman is started, and none is asked.
TEST(WatchmanSocket, FoundWithoutStartingAProcessAndAStuckServiceFallsBack) {
    TempDir repo, bin, tmp;
    make_tree(repo);
    std::string walked =
        run_trelv({"-n", ":build"}, {.cwd = repo.path(), .env = {{"TRELV_WATCHMAN", "0"}}}).out;
    // A watchman on PATH that notes each start.
    bin.write("watchman", "#!/bin/sh\necho started >> '" + (bin / "started") + "'\nexit 1\n");
    ASSERT_EQ(sh("chmod +x '" + (bin / "watchman") + "'"), 0);
    std::string path = bin.path() + ":" + std::getenv("PATH");
    struct Case {
        const char* what;
        std::map<std::string, std::optional<std::string>> env;
        std::string reason;
    } cases[] = {
        {"installed, no service",
         {{"PATH", path}, {"TMPDIR", tmp.path()}, {"WATCHMAN_SOCK", std::nullopt}},
         "Tree: walked (the watchman service is not running (no socket of ours at " + tmp.path() + "/"},
        {"not installed",
         {{"PATH", "/nonexistent"}, {"TMPDIR", tmp.path()}, {"WATCHMAN_SOCK", std::nullopt}},
         "Tree: walked (watchman is not installed)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RunResult r = run_trelv({"-v", "-n", ":build"}, {.cwd = repo.path(), .env = c.env});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(c.reason), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(walked), std::string::npos) << r.out;
    }
    EXPECT_FALSE(bin.exists("started"));

    // A service that takes the connection and never answers.
    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string socket_path = tmp / "stuck.sock";
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    RunResult r =
        run_trelv({"-v", "-n", ":build"}, {.cwd = repo.path(), .env = {{"WATCHMAN_SOCK", socket_path}}});
    close(listener);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Tree: walked (watchman failed: the watchman service did not answer within 5 s)\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(walked), std::string::npos) << r.out;
}

}  // namespace
}  // namespace trelvanic::testing
