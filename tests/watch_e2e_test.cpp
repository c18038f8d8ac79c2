// End-to-end tests of `trelv --watch`, with inotify and, where it is installed, with
// a watchman service of the test's own.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <optional>

#include "support/fixture.hpp"

namespace trelvanic::testing {
namespace {

int sh(const std::string& command) {
    return std::system(("(" + command + ") >/dev/null 2>&1").c_str());
}

// Generous: the tests check what runs, not how fast.
constexpr int PATIENCE_MS = 20000;

// The output up to and including the next line that starts with `end`; fails the
// test when it does not come.
std::string read_through(TrelvProcess& trelv, const std::string& end) {
    std::string block;
    while (true) {
        std::optional<std::string> line = trelv.read_line_within(PATIENCE_MS);
        if (!line) {
            ADD_FAILURE() << "no line starting with '" << end << "' after:\n" << block;
            return block;
        }
        block += *line + "\n";
        if (line->starts_with(end)) return block;
    }
}

std::size_t count(const std::string& text, const std::string& piece) {
    std::size_t n = 0;
    for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

class WatchTest : public ::testing::TestWithParam<const char*> {
  protected:
    void SetUp() override {
        make_repo(
            repo_,
            {{"a", R"({"name":"a","tasks":[{"name":"build","script":"echo built a"}]})"},
             {"b", R"({"name":"b","tasks":[{"name":"build","script":"echo built b","deps":["a:build"]}]})"},
             {"c", R"({"name":"c","tasks":[{"name":"build","script":"echo built c"}]})"},
             {"slow",
              R"({"name":"slow","tasks":[{"name":"build","script":"echo $$ > ../slow.pid; echo started slow; exec sleep 60"}]})"}});
        repo_.write("a/src/f.c", "a\n");
        repo_.write("c/src/g.c", "c\n");
        repo_.write("slow/src/s.c", "s\n");
        if (std::string(GetParam()) == "watchman") {
            SKIP_UNLESS_PRESENT(sh("command -v watchman") == 0, "watchman (the watchman command)");
            ASSERT_EQ(sh(watchman() + " watch-project '" + repo_.path() + "'"), 0);
            env_ = {{"WATCHMAN_SOCK", state_ / "sock"}};
        } else {
            env_ = {{"TRELV_WATCHMAN", "0"}};
        }
        // Everything built but the slow package, whose run the interrupt test starts.
        ASSERT_EQ(run_trelv({"a:build", "b:build", "c:build"}, {.cwd = repo_.path(), .env = env_}).status, 0);
    }
    void TearDown() override {
        if (std::string(GetParam()) == "watchman") sh(watchman() + " shutdown-server");
    }
    std::string watchman() const {
        return "watchman --no-pretty --sockname='" + (state_ / "sock") + "' --logfile='" + (state_ / "log") +
               "' --statefile='" + (state_ / "state") + "' --pidfile='" + (state_ / "pid") + "'";
    }
    void change(const std::string& command) const {
        ASSERT_EQ(sh("cd '" + repo_.path() + "' && " + command), 0);
    }

    TempDir repo_, state_;
    std::map<std::string, std::optional<std::string>> env_;
};

TEST_P(WatchTest, EachSettledChangeRunsWhatItTouchesOnceAndCtrlCEndsWith130) {
    TrelvProcess trelv({"--watch", "a:build", "b:build", "c:build"}, {.cwd = repo_.path(), .env = env_});
    std::string start = read_through(trelv, "All tasks up to date.");
    EXPECT_NE(start.find(std::string("Watching ") + repo_.path() + " with " + GetParam()), std::string::npos)
        << start;

    change("echo more >> a/src/f.c");
    std::string one = read_through(trelv, "[OK] 2 task(s) completed");
    EXPECT_NE(one.find("Change: a/src/f.c\n"), std::string::npos) << one;
    EXPECT_EQ(count(one, "built a"), 1u) << one;
    EXPECT_EQ(count(one, "built b"), 1u) << one;
    EXPECT_EQ(count(one, "built c"), 0u) << one;

    change("for i in 1 2 3 4 5; do echo $i > c/src/n$i.c; done");
    std::string five = read_through(trelv, "[OK] 1 task(s) completed");
    EXPECT_NE(five.find("Changes: "), std::string::npos) << five;
    EXPECT_NE(five.find(" and 2 more\n"), std::string::npos) << five;
    EXPECT_EQ(count(five, "built c"), 1u) << five;
    EXPECT_EQ(count(five, "Running tasks"), 1u) << five;

    // A hidden file, and a file outside every package, give nothing to run: nothing is
    // printed. The next change (once those have settled) shows that no run came in
    // between.
    change("echo x > c/.env && echo x > notes.txt");
    change("sleep 1");
    change("mkdir -p a/node_modules/dep && echo m > a/node_modules/dep/m.js");
    std::string modules = read_through(trelv, "[OK] 2 task(s) completed");
    EXPECT_EQ(count(modules, "Running tasks"), 1u) << modules;
    EXPECT_EQ(count(modules, "built a"), 1u) << modules;
    EXPECT_EQ(modules.find(".env"), std::string::npos) << modules;

    kill(trelv.pid(), SIGINT);
    RunResult rest = trelv.finish();
    EXPECT_EQ(rest.status, 130) << rest.out << rest.err;
    EXPECT_EQ(count(rest.out, "Running tasks"), 0u) << rest.out;
}

TEST_P(WatchTest, EachEditIsOneRoundAndATasksOwnWritesStartNone) {
    // Both tasks write outputs into their package while they run.
    repo_.write(
        "a/trelv.json",
        R"({"name":"a","tasks":[{"name":"build","script":"echo built a; mkdir -p dist; date +%s%N > dist/out"}]})");
    repo_.write(
        "c/trelv.json",
        R"({"name":"c","tasks":[{"name":"build","script":"echo built c; sleep 1; echo x > dist.txt"}]})");
    ASSERT_EQ(run_trelv({"a:build", "c:build"}, {.cwd = repo_.path(), .env = env_}).status, 0);
    TrelvProcess trelv({"--watch", "a:build", "c:build"}, {.cwd = repo_.path(), .env = env_});
    read_through(trelv, "All tasks up to date.");

    // The same file edited again and again: a round each time, and only one.
    for (int edit = 1; edit <= 3; ++edit) {
        SCOPED_TRACE(edit);
        change("echo " + std::to_string(edit) + " >> a/src/f.c");
        std::string round = read_through(trelv, "[OK] 1 task(s) completed");
        EXPECT_NE(round.find("Change: a/src/f.c\n"), std::string::npos) << round;
        EXPECT_EQ(count(round, "Running tasks"), 1u) << round;
        EXPECT_EQ(count(round, "built a"), 1u) << round;
    }

    // A change elsewhere while c's task runs leads to one more round, of a alone; c's
    // own write of dist.txt starts none.
    change("echo 1 >> c/src/g.c");
    std::string first = read_through(trelv, "built c");
    EXPECT_NE(first.find("Change: c/src/g.c\n"), std::string::npos) << first;
    change("echo 2 >> a/src/f.c");  // while the task sleeps
    read_through(trelv, "[OK] 1 task(s) completed");
    std::string again = read_through(trelv, "[OK] 1 task(s) completed");
    EXPECT_NE(again.find("Change: a/src/f.c\n"), std::string::npos) << again;
    EXPECT_EQ(count(again, "built c"), 0u) << again;

    // Nothing came in between: the next edit's block holds exactly one round.
    change("sleep 1");
    change("echo 3 >> c/src/g.c");
    std::string last = read_through(trelv, "[OK] 1 task(s) completed");
    EXPECT_EQ(count(last, "Running tasks"), 1u) << last;
    EXPECT_NE(last.find("Change: c/src/g.c\n"), std::string::npos) << last;

    kill(trelv.pid(), SIGINT);
    RunResult rest = trelv.finish();
    EXPECT_EQ(rest.status, 130);
    EXPECT_EQ(count(rest.out, "Running tasks"), 0u) << rest.out;
}

TEST_P(WatchTest, CtrlCDuringARunStopsTheTaskAndEndsWith130) {
    TrelvProcess trelv({"--watch", ":build"}, {.cwd = repo_.path(), .env = env_});
    read_through(trelv, "started slow");  // the first run builds the slow package
    std::string pid = repo_.read("slow.pid");
    ASSERT_FALSE(pid.empty());
    // Ctrl-C: the terminal signals the whole foreground group.
    kill(-trelv.pid(), SIGINT);
    RunResult rest = trelv.finish();
    EXPECT_EQ(rest.status, 130) << rest.out << rest.err;
    EXPECT_NE(rest.err.find("Interrupted by SIGINT"), std::string::npos) << rest.err;
    EXPECT_NE(kill(std::stoi(pid), 0), 0) << "the task is still running";
}

// A package whose selected tasks all always run: an edit in it is a change too (a round
// runs its task), and one in a package that is up to date runs nothing of it twice.
TEST_P(WatchTest, AnEditInAPackageOfAlwaysRunTasksStartsARound) {
    repo_.write("w/trelv.json",
                R"({"name":"w","tasks":[{"name":"check","script":"echo checked w","always_run":true}]})");
    repo_.write("w/a.txt", "1\n");
    TrelvProcess trelv({"--watch", "w:check", "c:build"}, {.cwd = repo_.path(), .env = env_});
    std::string start = read_through(trelv, "[OK] 1 task(s) completed");
    EXPECT_EQ(count(start, "checked w"), 1u) << start;
    for (int edit = 1; edit <= 2; ++edit) {
        SCOPED_TRACE(edit);
        change("echo " + std::to_string(edit) + " >> w/a.txt");
        std::string round = read_through(trelv, "[OK] 1 task(s) completed");
        EXPECT_NE(round.find("Change: w/a.txt\n"), std::string::npos) << round;
        EXPECT_EQ(count(round, "checked w"), 1u) << round;
        EXPECT_EQ(count(round, "built c"), 0u) << round;
    }
    kill(trelv.pid(), SIGINT);
    EXPECT_EQ(trelv.finish().status, 130);
}

INSTANTIATE_TEST_SUITE_P(Watchers, WatchTest, ::testing::Values("inotify", "watchman"),
                         [](const auto& watcher) { return std::string(watcher.param); });

}  // namespace
}  // namespace trelvanic::testing
