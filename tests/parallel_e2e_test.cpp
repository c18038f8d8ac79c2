// End-to-end tests of runs with several tasks at once (-j) and of --continue.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/fixture.hpp"

namespace trelvanic::testing {
namespace {

// A task that logs its start and end to ../log around `body`.
std::string logged(const std::string& name, const std::string& body, const std::string& deps = "") {
    // The JSON is joined as plain text, so body must already be escaped for a JSON string, and
    // deps is a list of quoted references such as "mid1:build","mid2:build". The commands are
    // joined with semicolons, so the end line is written even if a command in body fails, but not
    // if body calls exit. The log is opened one level above the package, which is the repository
    // root.
    return R"({"name":"build","script":"echo start )" + name + R"( >> ../log; )" + body + R"(; echo end )" +
           name + R"( >> ../log")" + (deps.empty() ? "" : R"(,"deps":[)" + deps + "]") + "}";
}

// Puts the task in as it stands, so it must be a complete JSON object.
std::string package(const std::string& name, const std::string& task) {
    return R"({"name":")" + name + R"(","tasks":[)" + task + "]}";
}

// Line feeds are dropped. A last line without one is kept, and a text that ends with one gives no
// empty line at the end.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Position of "start X" / "end X" in the log.
std::map<std::string, std::size_t> positions(const std::vector<std::string>& log) {
    std::map<std::string, std::size_t> at;
    // A line that occurs twice keeps its later position.
    for (std::size_t i = 0; i < log.size(); ++i) at[log[i]] = i;
    return at;
}

TEST(OutputModes, ALastLineWithoutLineFeedKeepsItsCarriageReturn) {
    TempDir dir;
    // JSON turns each double backslash into one, and printf then makes the control characters: x,
    // carriage return, line feed, a, carriage return.
    make_repo(dir, {{"p", R"({"name":"p","tasks":[{"name":"t","script":"printf 'x\\r\\na\\r'"}]})"}});
    // The carriage return before the line feed goes, the one that ends the output stays, and a
    // line feed is added after it. --force makes the task run again for each mode instead of
    // counting as up to date.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--force", "p:t"}, "x\na\r\n"},
        {{"--force", "--output", "prefixed", "p:t"}, "p:t | x\np:t | a\r\n"},
        {{"--force", "--output", "grouped", "p:t"}, "p:t | x\np:t | a\r\n"},
    };
    for (const auto& [args, shown] : cases) {
        // The argument before the task names the case: the output mode, or --force where none is
        // given.
        SCOPED_TRACE(args[args.size() - 2]);
        RunResult r = run_trelv(args, {dir.path()});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(shown), std::string::npos) << r.out;
    }
}

TEST(Parallel, DependenciesFinishBeforeDependentsStart) {
    TempDir dir;
    // base <- mid1, mid2 <- top; free runs beside them all.
    make_repo(dir, {{"base", package("base", logged("base", "sleep 0.3"))},
                    {"mid1", package("mid1", logged("mid1", "sleep 0.2", R"("base:build")"))},
                    {"mid2", package("mid2", logged("mid2", "sleep 0.1", R"("base:build")"))},
                    {"top", package("top", logged("top", "true", R"("mid1:build","mid2:build")"))},
                    {"free", package("free", logged("free", "sleep 0.2"))}});
    // At most three of these tasks can be ready together, so four slots hold nothing back and the
    // order in the log comes from the dependencies.
    auto r = run_trelv({"-j", "4", ":build"}, {dir.path()});
    ASSERT_EQ(r.status, 0) << r.err;
    auto at = positions(lines(dir.read("log")));
    // Five tasks with two lines each. It is checked first because at[...] would enter a missing
    // line as position 0, which could make a later comparison pass.
    ASSERT_EQ(at.size(), 10u);
    for (const auto& [task, deps] : std::map<std::string, std::vector<std::string>>{
             {"mid1", {"base"}}, {"mid2", {"base"}}, {"top", {"mid1", "mid2"}}}) {
        for (const auto& dep : deps)
            EXPECT_LT(at["end " + dep], at["start " + task]) << task << " after " << dep;
    }
    // Independent tasks overlap: free and base both started before either ended.
    EXPECT_LT(at["start free"], at["end base"]);
    EXPECT_LT(at["start base"], at["end free"]);
    // Recorded like a run one at a time.
    auto state = nlohmann::json::parse(dir.read(".trelvanic/state.json"));
    EXPECT_EQ(state["packages"].size(), 5u);
    // The second run finds the recorded state and must print this line and nothing else.
    EXPECT_EQ(run_trelv({"-j", "4", ":build"}, {dir.path()}).out, "All tasks up to date. Nothing to do.\n");
}

TEST(Parallel, EveryLineIsWholeAndLabelled) {
    TempDir dir;
    // Long lines written back to back; each task's lines hold only its own letter.
    auto spam = [](char c) {
        // Each task writes 3000 lines of 301 bytes and a last piece of 300, about 900 KB, so its
        // output has to be read in many parts while the others write too.
        std::string text(300, c);
        return R"({"name":"build","script":"i=0; while [ $i -lt 3000 ]; do echo )" + text +
               R"(; i=$((i+1)); done; printf )" + text + R"("})";
    };
    make_repo(
        dir,
        {{"a", package("a", spam('a'))}, {"bb", package("bb", spam('b'))}, {"c", package("c", spam('c'))}});
    // --force is needed for the second mode, as the first run has already built everything.
    for (const char* mode : {"prefixed", "grouped"}) {
        SCOPED_TRACE(mode);
        auto r = run_trelv({"-j", "3", "--force", "--output", mode, ":build"}, {dir.path()});
        ASSERT_EQ(r.status, 0);
        std::map<char, int> counts;
        for (const auto& line : lines(r.out)) {
            // Lines without the separator are not task output and are skipped.
            if (line.find(" | ") == std::string::npos) continue;
            // Labels are padded to the longest, bb:build, so a:build is followed by two spaces
            // before the bar. The search stops at the second, at index 8, and the label keeps the
            // first.
            std::string label = line.substr(0, line.find(" | "));
            std::string text = line.substr(line.find(" | ") + 3);
            // The first letter of the label is also the letter its task prints. The check is
            // fatal, so one mixed line does not bring thousands of further failures.
            ASSERT_EQ(text, std::string(300, label[0])) << "a line mixes tasks: " << line.substr(0, 80);
            EXPECT_TRUE(label == "a:build " || label == "bb:build" || label == "c:build ") << label;
            ++counts[label[0]];
        }
        // 3000 lines plus the last one without a line feed, per task.
        EXPECT_EQ(counts, (std::map<char, int>{{'a', 3001}, {'b', 3001}, {'c', 3001}}));
    }
}

TEST(Parallel, FailureStopsNewTasksOrGoesOnWithContinue) {
    TempDir dir;
    // fail ends first; slow is running then and finishes; after1 waits for slow,
    // after2 for fail; other is independent but later in the list than fail's end.
    make_repo(dir, {{"fail", package("fail", logged("fail", "sleep 0.1; echo broken >&2; exit 3"))},
                    {"slow", package("slow", logged("slow", "sleep 0.6"))},
                    {"after1", package("after1", logged("after1", "true", R"("slow:build")"))},
                    {"after2", package("after2", logged("after2", "true", R"("fail:build")"))}});
    // Known contents let the check after the first run show that the file was left alone, although
    // slow had finished well.
    dir.write(".trelvanic/state.json", "{}");

    auto stopped = run_trelv({"-j", "2", ":build"}, {dir.path()});
    EXPECT_EQ(stopped.status, 1);
    auto log = lines(dir.read("log"));
    auto at = positions(log);
    // slow outlasts the failure by about half a second, so after1 becomes ready only when no new
    // task may start.
    EXPECT_TRUE(at.contains("end slow")) << "the running task finishes";
    EXPECT_FALSE(at.contains("start after1")) << "nothing starts after the failure";
    EXPECT_FALSE(at.contains("start after2"));
    EXPECT_NE(stopped.err.find("fail:build (exit code 3)\n  broken\n"), std::string::npos) << stopped.err;
    EXPECT_NE(stopped.err.find("Failed: fail:build\n"), std::string::npos);
    EXPECT_NE(stopped.err.find("Not run: "), std::string::npos);
    EXPECT_EQ(dir.read(".trelvanic/state.json"), "{}");

    // The scripts append, so lines of the first run would otherwise count for the second.
    std::filesystem::remove(dir / "log");
    // With --continue only the dependents of the failed task are held back: after1 runs and after2
    // does not. The exit status still reports the failure.
    auto going = run_trelv({"-j", "2", "--continue", ":build"}, {dir.path()});
    EXPECT_EQ(going.status, 1);
    at = positions(lines(dir.read("log")));
    EXPECT_TRUE(at.contains("end after1"));
    EXPECT_FALSE(at.contains("start after2"));
    EXPECT_NE(going.err.find("Not run: after2:build\n"), std::string::npos) << going.err;
    auto state = nlohmann::json::parse(dir.read(".trelvanic/state.json"));
    std::vector<std::string> recorded;
    // The parsed object yields its keys in alphabetical order, so the result can be compared with
    // a fixed list.
    for (const auto& [name, entry] : state["packages"].items()) recorded.push_back(name);
    EXPECT_EQ(recorded, (std::vector<std::string>{"after1", "slow"}));
    // The next run repeats only what failed or did not run.
    auto next = run_trelv({"-n", ":build"}, {dir.path()});
    EXPECT_EQ(next.out, "\nTasks to run (dry-run)\n-> fail:build [dry-run]\n-> after2:build [dry-run]\n");
}

TEST(Parallel, InterruptStopsEveryRunningTask) {
    TempDir dir;
    // The shell writes its own pid, then keeps one sleep in the background and one in front, so
    // stopping a task means ending more than a single process. Both sleeps last far longer than
    // the test needs.
    auto sleeper = R"({"name":"build","script":"echo $$ > ../$(basename $PWD).pid; sleep 30 & sleep 30"})";
    make_repo(dir,
              {{"a", package("a", sleeper)}, {"b", package("b", sleeper)}, {"c", package("c", sleeper)}});
    TrelvProcess trelv({"-j", "3", ":build"}, {dir.path()});
    std::vector<int> groups;
    for (const char* name : {"a.pid", "b.pid", "c.pid"}) {
        // Waits up to 500 times 10 ms, or five seconds, for each file. The line feed shows that
        // the number is complete; the file exists before echo has written to it, and stoi throws
        // on empty text.
        for (int i = 0; i < 500 && !(dir.exists(name) && dir.read(name).ends_with("\n")); ++i) usleep(10'000);
        groups.push_back(std::stoi(dir.read(name)));
    }
    // A negative pid signals the whole process group, as Ctrl-C in a terminal does. All three
    // tasks are known to be running by now.
    kill(-trelv.pid(), SIGINT);
    auto r = trelv.finish();
    // 128 plus 2, the number of SIGINT, as shells report it.
    EXPECT_EQ(r.status, 130);
    EXPECT_NE(r.err.find("Interrupted by SIGINT"), std::string::npos) << r.err;
    // The pid of each shell serves as the number of its process group, so a background sleep left
    // behind would be noticed too.
    for (int group : groups) EXPECT_FALSE(group_alive(group, 500));
    EXPECT_FALSE(dir.exists(".trelvanic/state.json"));
}

// One task at a time, the summary's time is the tasks' times added up (as the tasks'
// own lines show them); side by side, it is the run's wall time.
TEST(Parallel, AtOneAtATimeTheSummaryTimeIsTheSumOfTheTasks) {
    TempDir dir;
    make_repo(dir, {{"a", package("a", R"({"name":"build","script":"sleep 0.05"})")},
                    {"b", package("b", R"({"name":"build","script":"sleep 0.05"})")}});
    RunResult r = run_trelv({":build", "-j", "1"}, {dir.path()});
    ASSERT_EQ(r.status, 0) << r.err;
    // The sum is never negative, so a missing summary line leaves -1 and fails the comparison.
    long tasks = 0, summary = -1;
    for (const auto& line : lines(r.out)) {
        auto open = line.rfind(" ("), ms = line.rfind("ms)");
        if (line.find(":build (") != std::string::npos && ms != std::string::npos)
            tasks += std::stol(line.substr(open + 2, ms - open - 2));
        if (auto at = line.find("completed in "); at != std::string::npos)
            summary = std::stol(line.substr(at + 13));
    }
    // There is no tolerance, so the summary has to add up the same whole milliseconds that the
    // task lines show.
    EXPECT_EQ(summary, tasks) << r.out;
}

TEST(Parallel, ConcurrencyMustBeAPositiveNumber) {
    TempDir dir;
    make_repo(dir, {{"a", package("a", R"({"name":"build","script":"true"})")}});
    struct Case {
        std::vector<std::string> args;
        // Empty means the test does not set the variable.
        std::optional<std::string> env;
        std::string named;
    };
    // The value -3 must be read as the argument of -j and not as another option, and 1.5 must be
    // refused rather than cut to 1.
    const Case cases[] = {{{"-j", "0", "a:build"}, {}, "0"},
                          {{"--concurrency", "two", "a:build"}, {}, "two"},
                          {{"-j", "-3", "a:build"}, {}, "-3"},
                          {{"a:build"}, "1.5", "1.5"}};
    for (const auto& c : cases) {
        RunOptions options{dir.path()};
        if (c.env) options.env["TRELV_CONCURRENCY"] = *c.env;
        auto r = run_trelv(c.args, options);
        // A bad setting gives 2, which sets it apart from the 1 of a run with failed tasks.
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("invalid concurrency: " + c.named), std::string::npos) << r.err;
    }
    // A valid value from the environment must be accepted, so the refusal of 1.5 is not a refusal
    // of the variable itself.
    RunOptions from_env{dir.path()};
    from_env.env["TRELV_CONCURRENCY"] = "3";
    EXPECT_EQ(run_trelv({"a:build"}, from_env).status, 0);
}

}  // namespace
}  // namespace trelvanic::testing

namespace trelvanic::testing {
namespace {

TEST(Parallel, TasksStartWithEverySignalAtItsDefault) {
    TempDir dir;
    // The test process ignores SIGPIPE, and trelv runs threads (whose C library keeps
    // signals of its own): neither shows in a task.
    make_repo(
        dir,
        {{"p",
          R"({"name":"p","tasks":[{"name":"t","script":"grep -E '^Sig(Ign|Blk)' /proc/self/status"}]})"}});
    for (const char* j : {"1", "3"}) {
        RunResult r = run_trelv({"--force", "-j", j, "p:t"}, {dir.path()});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("SigBlk:\t0000000000000000\n"), std::string::npos) << j << r.out;
        EXPECT_NE(r.out.find("SigIgn:\t0000000000000000\n"), std::string::npos) << j << r.out;
    }
}

}  // namespace
}  // namespace trelvanic::testing
