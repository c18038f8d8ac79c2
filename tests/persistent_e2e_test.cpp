// End-to-end tests of tasks that run until stopped: readiness, the end of a run, an
// interrupt, and restarts under --watch.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "support/fixture.hpp"

namespace trelvanic::testing {
namespace {

constexpr int PATIENCE_MS = 20000;

// A port nothing listens on right now.
int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t size = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
    close(fd);
    return ntohs(addr.sin_port);
}

// The repository: a server package whose `dev` task runs until stopped (after its
// `build`), and an e2e package whose `test` needs it. The server notes its process
// group in server.pids and the moment it becomes ready in ready_at (just before it
// is); the test notes when it starts in test_at and exits with the code in `code`.
void make_server_repo(const TempDir& dir, const std::string& dev_script, const std::string& ready_when,
                      const std::string& marker = R"({"name":"demo","concurrency":2})") {
    make_repo(
        dir,
        {{"server", R"({"name":"server","tasks":[{"name":"build","script":"echo built"},
                       {"name":"dev","script":")" +
                        dev_script + R"(","deps":["build"],"persistent":true)" +
                        (ready_when.empty() ? "" : R"(,"ready_when":)" + ready_when) + "}]}"},
         {"e2e", R"x({"name":"e2e","tasks":[{"name":"test","deps":["server:dev"],
                    "script":"date +%s%N > ../test_at; echo testing; exit $(cat ../code 2>/dev/null || echo 0)"}]})x"},
         {"other",
          R"({"name":"other","tasks":[{"name":"slow","script":"sleep 1; echo done > ../other_done"}]})"}},
        marker);
    dir.write("server/src/main.c", "1\n");
    dir.write("e2e/src/t.c", "1\n");
}

constexpr const char* OUTPUT_SERVER =
    "echo $$ >> ../server.pids; echo booting; sleep 0.8; date +%s%N > ../ready_at; "
    "echo Listening on 4000; sleep 300 & wait";

std::vector<int> server_groups(const TempDir& dir) {
    std::vector<int> out;
    std::istringstream in(dir.exists("server.pids") ? dir.read("server.pids") : "");
    for (int pid = 0; in >> pid;) out.push_back(pid);
    return out;
}

void expect_no_server_left(const TempDir& dir) {
    auto groups = server_groups(dir);
    EXPECT_FALSE(groups.empty());
    for (int pgid : groups)
        EXPECT_FALSE(group_alive(pgid, 5000)) << "the server's group " << pgid << " lives on";
}

long long stamp(const TempDir& dir, const std::string& file) {
    return dir.exists(file) ? std::stoll(dir.read(file)) : -1;
}

TEST(Persistent, ADependentStartsOnceTheLineAppearsAndTheRunEndsWithItsStatus) {
    TempDir dir;
    make_server_repo(dir, OUTPUT_SERVER, R"({"output":"Listening on \\d+"})");
    auto r = run_trelv({"e2e:test"}, {dir.path()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_GT(stamp(dir, "ready_at"), 0);
    EXPECT_GT(stamp(dir, "test_at"), stamp(dir, "ready_at"));
    EXPECT_NE(r.out.find("server:dev is ready"), std::string::npos) << r.out;
    expect_no_server_left(dir);

    // The test's failure is the run's; the server is stopped all the same, and never
    // recorded: the next run starts it again.
    dir.write("code", "4\n");
    dir.write("e2e/src/t.c", "2\n");
    r = run_trelv({"e2e:test"}, {dir.path()});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("e2e:test (exit code 4)"), std::string::npos) << r.err;
    EXPECT_EQ(server_groups(dir).size(), 2u);
    expect_no_server_left(dir);
}

TEST(Persistent, APortThatAcceptsConnectionsMakesItReady) {
    SKIP_UNLESS_PRESENT(std::system("command -v python3 >/dev/null") == 0, "python3");
    TempDir dir;
    int port = free_port();
    // The stamp comes before the socket listens, so no test may start before it.
    std::string server =
        "echo $$ >> ../server.pids; exec python3 -c '"
        "import socket, time\\n"
        "time.sleep(0.8)\\n"
        "s = socket.socket()\\n"
        "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\\n"
        "s.bind((\\\"127.0.0.1\\\", " +
        std::to_string(port) +
        "))\\n"
        "open(\\\"../ready_at\\\", \\\"w\\\").write(str(time.time_ns()))\\n"
        "s.listen()\\n"
        "time.sleep(300)'";
    make_server_repo(dir, server, R"({"port":)" + std::to_string(port) + "}");
    auto r = run_trelv({"e2e:test"}, {dir.path()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_GT(stamp(dir, "ready_at"), 0);
    EXPECT_GT(stamp(dir, "test_at"), stamp(dir, "ready_at"));
    expect_no_server_left(dir);
}

TEST(Persistent, AServerThatEndsEarlyOrIsNeverReadyFailsTheRun) {
    TempDir dir;
    struct Case {
        std::string script, ready_when, message;
    } cases[] = {
        {"echo $$ >> ../server.pids; echo booting; echo giving up; exit 3", R"({"output":"Listening"})",
         "server:dev ended on its own (exit code 3) before the run was over; its last 2 lines:\n"
         "  booting\n  giving up\n"},
        {"echo $$ >> ../server.pids; echo booting; sleep 300 & wait",
         R"({"output":"Listening","timeout_s":1})",
         "server:dev was not ready within 1 s: no line of its output matched 'Listening'; its last line:\n"
         "  booting\n"},
        {"echo $$ >> ../server.pids; sleep 300 & wait", R"({"file":"up","timeout_s":1})",
         "server:dev was not ready within 1 s: 'up' did not appear; it printed nothing\n"},
    };
    for (const auto& c : cases) {
        std::remove((dir / "server.pids").c_str());
        std::remove((dir / "other_done").c_str());
        make_server_repo(dir, c.script, c.ready_when);
        // With --continue the task that does not need the server still runs.
        auto r = run_trelv({"--continue", "e2e:test", "other:slow"}, {dir.path()});
        EXPECT_EQ(r.status, 1) << c.script;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Not run: e2e:test"), std::string::npos) << r.err;
        EXPECT_FALSE(dir.exists("test_at"));
        EXPECT_TRUE(dir.exists("other_done"));
        expect_no_server_left(dir);
    }
}

TEST(Persistent, TooFewSlotsAreRefusedBeforeAnythingStarts) {
    TempDir dir;
    make_server_repo(dir, OUTPUT_SERVER, "", R"({"name":"demo"})");
    // A dry run, plain or as JSON, refuses it as the run does.
    for (std::vector<std::string> args :
         {std::vector<std::string>{"e2e:test"}, {"-n", "e2e:test"}, {"-n", "--json", "e2e:test"}}) {
        auto r = run_trelv(args, {dir.path()});
        EXPECT_EQ(r.status, 1) << args.size();
        EXPECT_NE(
            r.err.find("1 task(s) run until stopped (server:dev), each holding a slot: the run needs -j 2 or "
                       "more, and has -j 1"),
            std::string::npos)
            << r.err;
        EXPECT_EQ(r.out.find("[dry-run]"), std::string::npos) << r.out;
    }
    EXPECT_FALSE(dir.exists("server.pids"));
    EXPECT_NE(run_trelv({"-n", "-j", "2", "e2e:test"}, {dir.path()}).out.find("server:dev [dry-run]"),
              std::string::npos);
    EXPECT_NE(run_trelv({"--list"}, {dir.path()}).out.find("server:dev [persistent] (deps: build)"),
              std::string::npos);
    // Without ready_when the test starts as soon as the server has started.
    auto r = run_trelv({"-j", "2", "e2e:test"}, {dir.path()});
    EXPECT_EQ(r.status, 0) << r.err;
    if (long long ready = stamp(dir, "ready_at"); ready > 0) {
        EXPECT_LT(stamp(dir, "test_at"), ready);
    }
    EXPECT_GT(stamp(dir, "test_at"), 0);
    expect_no_server_left(dir);

    // A pool that the server fills for the whole run could never let the test start.
    TempDir pooled;
    make_repo(
        pooled,
        {{"db", R"({"name":"db","tasks":[{"name":"serve","script":"sleep 300","persistent":true,"pool":"db"},
                        {"name":"migrate","script":"true","deps":["serve"],"pool":"db"}]})"}},
        R"({"name":"demo","concurrency":4,"pools":{"db":1}})");
    r = run_trelv({"db:migrate"}, {pooled.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(
        r.err.find("task db:serve runs until stopped and keeps its place in the pool 'db' (size 1), so task "
                   "db:migrate, which draws from it too, could never start"),
        std::string::npos)
        << r.err;
}

TEST(Persistent, ASelectedServerRunsUntilCtrlCOrUntilItEnds) {
    TempDir dir;
    make_server_repo(dir, OUTPUT_SERVER, R"({"output":"Listening"})");
    {
        TrelvProcess trelv({"server:dev"}, {.cwd = dir.path()});
        std::string seen;
        while (seen.find("server:dev is ready") == std::string::npos) {
            auto line = trelv.read_line_within(PATIENCE_MS);
            ASSERT_TRUE(line) << seen;
            seen += *line + "\n";
        }
        // Everything else is done, yet it runs on.
        EXPECT_FALSE(trelv.read_line_within(1000)) << "the run went on: " << seen;
        kill(-trelv.pid(), SIGINT);
        RunResult rest = trelv.finish();
        EXPECT_EQ(rest.status, 130) << rest.out << rest.err;
        EXPECT_NE(rest.err.find("Interrupted by SIGINT"), std::string::npos) << rest.err;
        expect_no_server_left(dir);
    }
    // One that ends on its own after the rest has ended ends the run with its status.
    make_server_repo(dir, "echo $$ >> ../server.pids; echo Listening; sleep 1; exit 0",
                     R"({"output":"Listening"})");
    auto r = run_trelv({"server:dev"}, {dir.path()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST(Persistent, UnderWatchAChangeInTheServersPackageRestartsItOnce) {
    TempDir dir;
    make_server_repo(dir, OUTPUT_SERVER, R"({"output":"Listening"})");
    TrelvProcess trelv({"--watch", "e2e:test"}, {.cwd = dir.path(), .env = {{"TRELV_WATCHMAN", "0"}}});
    auto read_through = [&](const std::string& end) {
        std::string block;
        while (true) {
            auto line = trelv.read_line_within(PATIENCE_MS);
            if (!line) {
                ADD_FAILURE() << "no line starting with '" << end << "' after:\n" << block;
                return block;
            }
            block += *line + "\n";
            if (line->find(end) != std::string::npos) return block;
        }
    };
    read_through("completed");
    ASSERT_EQ(server_groups(dir).size(), 1u);
    int first = server_groups(dir)[0];

    // Each round records its packages as built at a time read from the system clock,
    // while a file's mtime comes from the kernel's coarser clock, which can lag it by a
    // tick: an edit within a few milliseconds of that record looks older than it. The
    // edits below come later, as a person's do.
    auto edit = [&](const std::string& path) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        dir.write(path, "2\n");
    };

    // A change elsewhere runs the test against the same server.
    edit("e2e/src/t.c");
    std::string round = read_through("completed");
    EXPECT_NE(round.find("e2e:test"), std::string::npos) << round;
    EXPECT_EQ(server_groups(dir).size(), 1u);
    EXPECT_TRUE(group_alive(first, 0));

    // A change in its package: stopped, started again, the test after it is ready.
    edit("server/src/main.c");
    round = read_through("completed");
    auto groups = server_groups(dir);
    ASSERT_EQ(groups.size(), 2u) << round;
    EXPECT_FALSE(group_alive(first, 5000));
    EXPECT_GT(stamp(dir, "test_at"), stamp(dir, "ready_at"));
    EXPECT_FALSE(trelv.read_line_within(1500)) << "a further round";

    kill(-trelv.pid(), SIGINT);
    RunResult rest = trelv.finish();
    EXPECT_EQ(rest.status, 130) << rest.out << rest.err;
    EXPECT_EQ(server_groups(dir).size(), 2u);
    expect_no_server_left(dir);
}

}  // namespace
}  // namespace trelvanic::testing
