// End-to-end tests of how trelv ends under signals and hang-ups, shares the state
// file with a concurrent run, and reports configuration problems.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/fixture.hpp"

namespace trelvanic::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Waits until `rel` exists below `dir` and returns the number it holds.
int wait_for_number(const TempDir& dir, const std::string& rel) {
    for (int i = 0; i < 500; ++i) {
        if (dir.exists(rel)) {
            std::string text = dir.read(rel);
            if (!text.empty() && text.back() == '\n') return std::stoi(text);
        }
        std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << rel << " never appeared";
    return -1;
}

struct InterruptCase {
    const char* name;
    const char* script;
    int signal;
    bool to_group;  // sent to trelv's whole process group, as a terminal's Ctrl-C is
    int status;
};

TEST(Interrupts, StopEveryProcessOfTheTaskAndRecordNothing) {
    const InterruptCase cases[] = {
        {"TERM to trelv alone", "echo $$ > task.pid; sleep 30", SIGTERM, false, 143},
        {"TERM with a background job", "echo $$ > task.pid; sleep 30 & sleep 30", SIGTERM, false, 143},
        {"INT to the group, background job ignores it", "echo $$ > task.pid; sleep 30 & sleep 30", SIGINT,
         true, 130},
        {"HUP, task traps it and goes on", "echo $$ > task.pid; trap 'echo trapped' HUP; sleep 30; sleep 30",
         SIGHUP, false, 129},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        make_repo(dir, {{"a", R"({"name":"a","tasks":[{"name":"build","script":"echo done > done.txt"}]})"},
                        {"b", std::string(R"({"name":"b","tasks":[{"name":"build","script":")") + c.script +
                                  R"("},{"name":"after","script":"touch after.txt","deps":["build"]}]})"}});
        ASSERT_EQ(run_trelv({"a:build"}, {dir.path()}).status, 0);
        std::string state = dir.read(".trelvanic/state.json");

        TrelvProcess trelv({"b:after"}, {dir.path()});
        int task_group = wait_for_number(dir, "b/task.pid");
        auto start = Clock::now();
        kill(c.to_group ? -trelv.pid() : trelv.pid(), c.signal);
        RunResult r = trelv.finish();
        EXPECT_LT(Clock::now() - start, 6s);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find("Interrupted by SIG"), std::string::npos) << r.err;
        EXPECT_FALSE(group_alive(task_group, 500));
        EXPECT_FALSE(dir.exists("b/after.txt"));
        EXPECT_EQ(dir.read(".trelvanic/state.json"), state);
    }
}

// What succeeded before a Ctrl-C is kept as a full run keeps it: the packages all of
// whose tasks in the run succeeded (a server stopped by the signal had done its part),
// so that the next start does not build them again.
TEST(Interrupts, WhatSucceededBeforeTheSignalIsRecorded) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* waits_for;  // the pid file of the task running when the signal comes
        std::string next;       // what a dry run of the same selection shows after
    } cases[] = {
        {"a server and what it needs",
         {"-j", "2", "api:serve"},
         "api/serve.pid",
         "\nTasks to run (dry-run)\n-> api:serve [dry-run]\n"},
        {"one package done, one stopped",
         {"-j", "2", "core:build", "slow:build"},
         "slow/slow.pid",
         "\nTasks to run (dry-run)\n-> slow:build [dry-run]\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        make_repo(dir, {{"core", R"({"name":"core","tasks":[{"name":"build","script":"echo core"}]})"},
                        {"api", R"({"name":"api","tasks":[
                            {"name":"build","script":"echo api","deps":["core:build"]},
                            {"name":"serve","script":"echo $$ > serve.pid; exec sleep 30","persistent":true,
                             "deps":["build"]}]})"},
                        {"slow", R"({"name":"slow","tasks":[
                            {"name":"build","script":"while [ ! -f ../core/done ]; do sleep 0.05; done; echo $$ > slow.pid; exec sleep 30"}]})"}});
        dir.write("core/trelv.json", R"({"name":"core","tasks":[{"name":"build","script":"touch done"}]})");
        TrelvProcess trelv(c.args, {dir.path()});
        wait_for_number(dir, c.waits_for);
        kill(-trelv.pid(), SIGINT);
        RunResult r = trelv.finish();
        EXPECT_EQ(r.status, 130) << r.err;
        EXPECT_NE(r.err.find("succeeded before it."), std::string::npos) << r.err;
        std::vector<std::string> dry = {"-n"};
        dry.insert(dry.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(run_trelv(dry, {dir.path()}).out, c.next);
    }
}

TEST(StateLock, OverlappingRunsKeepBothRecords) {
    TempDir dir;
    make_repo(dir, {{"a", R"({"name":"a","tasks":[{"name":"build","script":"sleep 0.5"}]})"},
                    {"b", R"({"name":"b","tasks":[{"name":"build","script":"sleep 0.5"}]})"}});
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::filesystem::remove_all(dir / ".trelvanic");
        TrelvProcess first({"a:build"}, {dir.path()});
        TrelvProcess second({"b:build"}, {dir.path()});
        ASSERT_EQ(first.finish().status, 0);
        ASSERT_EQ(second.finish().status, 0);
        auto state = nlohmann::json::parse(dir.read(".trelvanic/state.json"));
        EXPECT_TRUE(state["packages"].contains("a")) << state.dump();
        EXPECT_TRUE(state["packages"].contains("b")) << state.dump();
    }
}

TEST(Warnings, BrokenSpecAndDanglingDependency) {
    TempDir dir;
    make_repo(dir,
              {{"good", R"({"name":"good","tasks":[{"name":"build","script":"true","deps":["lib:typo"]}]})"},
               {"lib", R"({"name":"lib","tasks":[{"name":"build","script":"true"}]})"},
               {"broken", "{\n  \"name\": \"broken\",\n}"},
               {"empty", ""}});
    auto list = run_trelv({"--list"}, {dir.path()});
    EXPECT_EQ(list.status, 0);
    EXPECT_NE(list.out.find("good:build"), std::string::npos);
    EXPECT_NE(list.out.find("lib:build"), std::string::npos);
    EXPECT_NE(list.err.find("Warning: Failed to load package spec at " + (dir / "broken/trelv.json") +
                            ": JSON error in " + (dir / "broken/trelv.json") +
                            ": trailing comma at line 3 column 1\n"),
              std::string::npos)
        << list.err;
    EXPECT_NE(list.err.find("Warning: Failed to load package spec at " + (dir / "empty/trelv.json")),
              std::string::npos);
    EXPECT_NE(list.err.find(
                  "Warning: task 'good:build' depends on 'lib:typo', but package 'lib' has no task 'typo'\n"),
              std::string::npos)
        << list.err;
    // Each once, even though the root marker and the spec files are read more than once.
    auto count = [&](const std::string& needle) {
        std::size_t n = 0;
        for (std::size_t at = 0; (at = list.err.find(needle, at)) != std::string::npos; ++at) ++n;
        return n;
    };
    EXPECT_EQ(count("Warning:"), 3u);
}

// Creates `levels` directories "d" below `dir`, then a file "file" with the given
// modification time at the bottom (descriptor by descriptor, since the whole path
// may be too long for one call).
void deep_file(const std::string& dir, int levels, time_t mtime) {
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    for (int i = 0; i < levels; ++i) {
        mkdirat(fd, "d", 0755);
        int next = openat(fd, "d", O_RDONLY | O_DIRECTORY);
        close(fd);
        fd = next;
    }
    int file = openat(fd, "file", O_WRONLY | O_CREAT, 0644);
    close(file);
    struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    utimensat(fd, "file", times, 0);
    close(fd);
}

TEST(DeepTrees, AChangeAtTheBottomIsSeenWithFewDescriptors) {
    TempDir dir;
    make_repo(dir, {{"p", R"({"name":"p","tasks":[{"name":"build","script":"true"}]})"}});
    deep_file(dir / "p", 1500, 1'000'000'000);
    ASSERT_EQ(run_trelv({"p:build"}, {dir.path()}).status, 0);
    deep_file(dir / "p", 1500, 4'000'000'000);  // long after the build
    // Fewer descriptors than levels: every directory must still be read.
    rlimit limit{200, 200};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    auto r = run_trelv({"-n", "p:build"}, {dir.path()});
    EXPECT_EQ(r.out, "\nTasks to run (dry-run)\n-> p:build [dry-run]\n") << r.err;
    EXPECT_EQ(r.err, "");
    // Too deep for the temporary directory's own clean-up, which goes by path.
    EXPECT_EQ(std::system(("rm -rf '" + (dir / "p") + "'").c_str()), 0);
}

TEST(McpInterrupts, EndOfInputFinishesTheRequestAndASignalStopsTheTask) {
    TempDir dir;
    make_repo(dir, {{"a", R"({"name":"a","tasks":[
        {"name":"short","script":"echo $$ > task.pid; sleep 1; printf 'done\\r'"},
        {"name":"slow","script":"echo $$ > task.pid; sleep 30 & sleep 30"}]})"}});
    auto request = [](const char* task) {
        return std::string(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"run_task",)") +
               R"("arguments":{"task":"a:)" + task + "\"}}}\n";
    };
    {
        SCOPED_TRACE("input ends while the task runs: it finishes and is answered");
        TrelvProcess server({"--mcp"}, {dir.path()});
        server.send(request("short"));
        wait_for_number(dir, "a/task.pid");
        RunResult r = server.finish();
        EXPECT_EQ(r.status, 0);
        auto answer = nlohmann::json::parse(r.out);
        auto result = nlohmann::json::parse(answer["result"]["content"][0]["text"].get<std::string>());
        EXPECT_EQ(result["exit_code"], 0);
        EXPECT_EQ(result["success"], true);
        EXPECT_EQ(result["stdout"], "done\r");
    }
    std::filesystem::remove(dir / "a/task.pid");
    {
        SCOPED_TRACE("a host that quits closes the input, then signals");
        TrelvProcess server({"--mcp"}, {dir.path()});
        server.send(request("slow"));
        int task_group = wait_for_number(dir, "a/task.pid");
        server.close_input();
        kill(server.pid(), SIGTERM);
        auto start = Clock::now();
        RunResult r = server.finish();
        EXPECT_LT(Clock::now() - start, 6s);
        EXPECT_EQ(r.status, 143);
        EXPECT_FALSE(group_alive(task_group, 500));
    }
}

TEST(McpInterrupts, ACancelledRunStopsRecordsNothingAndTheNextRunIsUnaffected) {
    TempDir dir;
    make_repo(dir, {{"a", R"({"name":"a","tasks":[
        {"name":"quick","script":"echo fine"},
        {"name":"slow","script":"echo $$ > task.pid; sleep 30 & sleep 30","deps":["a:quick"]}]})"}});
    TrelvProcess server({"--mcp"}, {dir.path()});
    server.send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"run_task",)"
                R"("arguments":{"task":"a:slow","with_dependencies":true}}})"
                "\n");
    int task_group = wait_for_number(dir, "a/task.pid");
    // A request waiting for the run, cancelled before it starts, is never run nor answered.
    server.send(R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"run_task",)"
                R"("arguments":{"task":"a:quick"}}})"
                "\n");
    server.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":5}})"
                "\n");
    EXPECT_EQ(
        server.read_line_within(5000),
        R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found: notifications/cancelled"}})");
    server.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})"
                "\n");
    // 2024-11-05 answers every notification, this one too; the run gets no answer.
    EXPECT_EQ(
        server.read_line_within(5000),
        R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found: notifications/cancelled"}})");
    EXPECT_FALSE(group_alive(task_group, 5000));
    // The stop was this run's alone: the next one runs to its end.
    server.send(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"run_task",)"
                R"("arguments":{"task":"a:quick"}}})"
                "\n");
    auto answer = nlohmann::json::parse(server.read_line_within(10000).value_or("null"));
    EXPECT_EQ(answer["id"], 2);
    EXPECT_EQ(nlohmann::json::parse(answer["result"]["content"][0]["text"].get<std::string>())["stdout"],
              "fine\n");
    RunResult r = server.finish();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(std::filesystem::exists(dir / ".trelvanic/state.json"));
}

// A run that runs until stopped would never answer: refused at once as a tool error
// that says what to do instead. A cancelled run's last progress message says so.
TEST(McpInterrupts, ARunThatNeverEndsIsRefusedAndACancelledRunSaysSo) {
    TempDir dir;
    make_repo(dir, {{"a", R"({"name":"a","tasks":[
        {"name":"serve","script":"sleep 60","persistent":true},
        {"name":"slow","script":"echo $$ > task.pid; sleep 30 & sleep 30"}]})"}});
    TrelvProcess server({"--mcp"}, {dir.path()});
    server.send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-03-26",)"
                R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
                "\n");
    ASSERT_TRUE(server.read_line_within(5000));
    server.send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"run_task",)"
                R"("arguments":{"task":"a:serve"}}})"
                "\n");
    auto refused = nlohmann::json::parse(server.read_line_within(5000).value_or("null"));
    EXPECT_EQ(refused["result"]["isError"], true) << refused;
    std::string text = refused["result"]["content"][0]["text"].get<std::string>();
    EXPECT_NE(text.find("a:serve runs until stopped"), std::string::npos) << text;
    EXPECT_NE(text.find("with_dependencies"), std::string::npos) << text;

    server.send(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"run_task",)"
                R"("arguments":{"task":"a:slow","with_dependencies":true},"_meta":{"progressToken":"p"}}})"
                "\n");
    wait_for_number(dir, "a/task.pid");
    server.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":2}})"
                "\n");
    // The cancelled call gets no answer: its last message is the last line there is.
    std::string last;
    for (int i = 0; i < 50; ++i) {
        auto line = server.read_line_within(3000);
        if (!line) break;
        auto message = nlohmann::json::parse(*line);
        if (message.value("method", "") == "notifications/progress")
            last = message["params"].value("message", "");
    }
    EXPECT_EQ(last, "a:slow: cancelled");
    server.finish();
}

}  // namespace
}  // namespace trelvanic::testing

namespace trelvanic::testing {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Files trelv reads are what they claim: a link to a device or a FIFO where a manifest,
// the marker or the state file should be is named as "not a regular file" at once
// (never read without end, never waited on), and a state directory that is a link is
// refused before anything is written through it.
TEST(HostileFiles, SpecialFilesAndLinkedStateAreRefused) {
    struct Case {
        const char* what;
        std::function<void(const TempDir&)> plant;
        std::vector<std::string> args;
        int status;
        std::string said;
    } cases[] = {
        {"a package spec linked to /dev/zero",
         [](const TempDir& d) { stdfs::create_symlink("/dev/zero", d / "z/trelv.json"); },
         {"--list"},
         0,
         "z/trelv.json: IO error: not a regular file"},
        {"a package spec that is a FIFO",
         [](const TempDir& d) { ASSERT_EQ(mkfifo((d / "z/trelv.json").c_str(), 0644), 0); },
         {"--list"},
         0,
         "z/trelv.json: IO error: not a regular file"},
        {"the state file linked to /dev/zero",
         [](const TempDir& d) {
             d.mkdir(".trelvanic");
             stdfs::create_symlink("/dev/zero", d / ".trelvanic/state.json");
         },
         {"a:build"},
         1,
         "not a regular file"},
        {"the state directory linked elsewhere",
         [](const TempDir& d) {
             d.mkdir("elsewhere");
             stdfs::create_symlink(d / "elsewhere", d / ".trelvanic");
         },
         {"a:build"},
         1,
         ".trelvanic: it is a symbolic link"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        make_repo(dir, {{"a", R"({"name":"a","tasks":[{"name":"build","script":"echo ran"}]})"}});
        dir.mkdir("z");
        c.plant(dir);
        auto started = Clock::now();
        RunResult r = run_trelv(c.args, {dir.path()});
        EXPECT_LT(Clock::now() - started, 5s);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        if (dir.exists("elsewhere")) {
            EXPECT_TRUE(stdfs::is_empty(dir / "elsewhere"));
        }
    }
}

// --profile and --graph= write into what is there as an ordinary open would: a FIFO and
// a device stay what they are, a link keeps pointing at the file it names.
TEST(HostileFiles, ProfilesAndPicturesNeverReplaceWhatTheyWriteTo) {
    TempDir dir;
    make_repo(dir, {{"a", R"({"name":"a","tasks":[{"name":"build","script":"true"}]})"}});
    ASSERT_EQ(mkfifo((dir / "profile.fifo").c_str(), 0644), 0);
    ASSERT_EQ(std::system(("cat '" + (dir / "profile.fifo") + "' > '" + (dir / "read.json") + "' &").c_str()),
              0);
    RunResult r = run_trelv({"--force", "--profile", dir / "profile.fifo", "a:build"}, {dir.path()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(stdfs::is_fifo(dir / "profile.fifo"));
    for (int i = 0; i < 100 && dir.read("read.json").empty(); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_NE(dir.read("read.json").find("traceEvents"), std::string::npos);

    dir.write("real.dot", "");
    stdfs::create_symlink(dir / "real.dot", dir / "link.dot");
    EXPECT_EQ(run_trelv({"--graph=" + (dir / "link.dot"), "a:build"}, {dir.path()}).status, 0);
    EXPECT_TRUE(stdfs::is_symlink(dir / "link.dot"));
    EXPECT_NE(dir.read("real.dot").find("digraph"), std::string::npos);

    if (geteuid() == 0) {
        ASSERT_EQ(mknod((dir / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
        EXPECT_EQ(run_trelv({"--force", "--profile", dir / "null", "a:build"}, {dir.path()}).status, 0);
        EXPECT_TRUE(stdfs::is_character_file(dir / "null"));
    }
}

// A marker that another user owns is not taken as the repository (a shared directory
// above may hold a planted one) unless TRELV_SAFE_ROOTS trusts it; init never runs a
// repository's task named init.
TEST(HostileFiles, AMarkerOfAnotherUserIsNotTheRoot) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to give the marker to another user";
    TempDir dir;
    make_repo(dir, {{"a", R"({"name":"a","tasks":[{"name":"build","script":"touch PWN"},
                                                 {"name":"init","script":"touch PWN"}]})"}});
    ASSERT_EQ(chown((dir / "trelvanic.json").c_str(), 65534, 65534), 0);  // nobody
    dir.mkdir("work");
    RunResult r = run_trelv({"a:build"}, {dir / "work"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("it belongs to another user (uid 65534)"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("TRELV_SAFE_ROOTS=" + dir.path()), std::string::npos) << r.err;
    EXPECT_FALSE(dir.exists("a/PWN"));
    RunResult init = run_trelv({"init"}, {dir / "work"});
    EXPECT_FALSE(dir.exists("a/PWN"));
    EXPECT_EQ(init.status, 0) << init.err;  // a repository of its own, in work/
    RunResult trusted =
        run_trelv({"a:build"}, {dir.path(), "", {{"TRELV_SAFE_ROOTS", "/elsewhere:" + dir.path()}}});
    EXPECT_EQ(trusted.status, 0) << trusted.err;
    EXPECT_TRUE(dir.exists("a/PWN"));
}

}  // namespace
}  // namespace trelvanic::testing

namespace trelvanic::testing {
namespace {

// The pid of a process that has ended.
int ended_pid() {
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

// What a kill left behind is nobody's output and does not stay: a restore's temporary
// in an output directory is never stored (so no clone restores it) and is removed when
// that directory is restored into; a temporary in .trelvanic goes at the next recording.
TEST(HostileFiles, TemporariesOfKilledRunsAreNeitherStoredNorKept) {
    TempDir dir, cache, clone, clone_cache;
    const std::string spec =
        R"({"name":"a","tasks":[{"name":"build","outputs":["out/**"],"script":"mkdir -p out && echo made > out/a.txt"}]})";
    make_repo(dir, {{"a", spec}});
    std::string dead = std::to_string(ended_pid());
    dir.write("a/out/.trelv-restore-" + dead + "-0-0", "torn");
    dir.write(".trelvanic/.trelv-tmp-" + dead + "-state.json-abcdef", "half a state");
    RunResult built = run_trelv({"a:build"}, {dir.path(), "", {{"TRELV_CACHE_DIR", cache.path()}}});
    ASSERT_EQ(built.status, 0) << built.err;
    EXPECT_FALSE(dir.exists(".trelvanic/.trelv-tmp-" + dead + "-state.json-abcdef"));

    // The store's own, of a run killed at its rename, go at its next trim.
    stdfs::create_directories(cache / "cas");
    std::ofstream(cache / ("cas/.trelv-tmp-" + dead + "-abc-XXXXXX")) << "half";

    make_repo(clone, {{"a", spec}});
    clone.write("a/out/.trelv-restore-" + dead + "-1-0", "torn");
    RunResult restored = run_trelv({"a:build"}, {clone.path(), "", {{"TRELV_CACHE_DIR", cache.path()}}});
    ASSERT_EQ(restored.status, 0) << restored.err;
    EXPECT_NE(restored.out.find("(cached"), std::string::npos) << restored.out;
    EXPECT_EQ(clone.read("a/out/a.txt"), "made\n");
    EXPECT_FALSE(clone.exists("a/out/.trelv-restore-" + dead + "-0-0"));
    EXPECT_FALSE(clone.exists("a/out/.trelv-restore-" + dead + "-1-0"));
    clone.write("a/src.txt", "changed");  // a build that stores, and then trims the store
    ASSERT_EQ(run_trelv({"a:build"}, {clone.path(), "", {{"TRELV_CACHE_DIR", cache.path()}}}).status, 0);
    EXPECT_FALSE(stdfs::exists(cache / ("cas/.trelv-tmp-" + dead + "-abc-XXXXXX")));
}

}  // namespace
}  // namespace trelvanic::testing

namespace trelvanic::testing {
namespace {

// While a run_task runs, what waits is bounded and cheap to cancel: 10,000 waiting
// requests are the most (one more is answered "Server busy" at once), and cancelling
// all but one of them leaves exactly that one to be answered after the run.
TEST(McpInterrupts, WaitingRequestsAreBoundedAndCancelledAtOnce) {
    TempDir dir;
    make_repo(dir,
              {{"a", R"({"name":"a","tasks":[{"name":"slow","script":"echo $$ > task.pid; sleep 10"}]})"}});
    // The run lasts long enough for every line below to be read while it runs, also
    // under a sanitizer on a loaded machine.
    TrelvProcess server({"--mcp"}, {dir.path()});
    server.send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"
                "\n");
    server.read_line_within(5000);
    // Log lines would fill the pipe this test reads only at the end.
    server.send(R"({"jsonrpc":"2.0","id":2,"method":"logging/setLevel","params":{"level":"emergency"}})"
                "\n");
    server.read_line_within(5000);
    server.send(
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"run_task","arguments":{"task":"a:slow"}}})"
        "\n");
    wait_for_number(dir, "a/task.pid");
    std::string batch;
    for (int id = 1000; id < 11001; ++id)
        batch += R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                 R"(,"method":"tools/call","params":{"name":"list_packages","arguments":{}}})"
                 "\n";
    for (int id = 1000; id < 10999; ++id)
        batch += R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" +
                 std::to_string(id) + "}}\n";
    RunResult r = server.finish(batch);  // read while it is written: the server logs each cancellation
    EXPECT_EQ(r.status, 0) << r.err;
    std::map<std::string, nlohmann::json> by_id;
    for (std::size_t start = 0, nl; (nl = r.out.find('\n', start)) != std::string::npos; start = nl + 1) {
        auto j = nlohmann::json::parse(r.out.substr(start, nl - start));
        if (j.contains("id")) by_id[j["id"].dump()] = j;
    }
    EXPECT_EQ(by_id.size(), 3u) << r.out.substr(0, 2000);  // the run, the one left, the one refused
    EXPECT_TRUE(by_id.contains("1"));
    EXPECT_TRUE(by_id["10999"].contains("result")) << by_id["10999"];
    EXPECT_EQ(by_id["11000"]["error"]["code"], -32000) << by_id["11000"];
}

}  // namespace
}  // namespace trelvanic::testing

namespace trelvanic::testing {
namespace {

// Two runs in one checkout never run the same cacheable task at once: the second waits
// for the first, then restores what it stored, so no run stores what the other is
// rewriting.
TEST(StateLock, TwoRunsOfOneTaskRunItOnce) {
    TempDir dir, cache;
    make_repo(dir, {{"a", R"({"name":"a","tasks":[{"name":"build","outputs":["out/**"],
        "script":"echo start >> ../runs.log; sleep 1; mkdir -p out && echo made > out/a.txt"}]})"}});
    RunOptions options{dir.path(), "", {{"TRELV_CACHE_DIR", cache.path()}}};
    TrelvProcess first({"a:build"}, options);
    TrelvProcess second({"a:build"}, options);
    RunResult one = first.finish(), two = second.finish();
    EXPECT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(two.status, 0) << two.err;
    EXPECT_EQ(dir.read("runs.log"), "start\n");
    EXPECT_NE((one.out + two.out).find("(cached"), std::string::npos) << one.out << two.out;
    EXPECT_EQ(dir.read("a/out/a.txt"), "made\n");
}

// The second run waiting for the first to finish the task stops at a Ctrl-C, running nothing.
TEST(StateLock, AWaitForAnotherRunsTaskEndsAtCtrlC) {
    TempDir dir, cache;
    make_repo(dir, {{"a", R"({"name":"a","tasks":[{"name":"build","outputs":["out/**"],
        "script":"echo $$ >> ../runs.log; exec sleep 30"}]})"}});
    RunOptions options{dir.path(), "", {{"TRELV_CACHE_DIR", cache.path()}}};
    TrelvProcess first({"a:build"}, options);
    int holder = wait_for_number(dir, "runs.log");
    TrelvProcess second({"a:build"}, options);
    std::this_thread::sleep_for(300ms);  // long enough to be waiting for the lock
    auto start = Clock::now();
    kill(-second.pid(), SIGINT);
    RunResult two = second.finish();
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_EQ(two.status, 130) << two.err;
    EXPECT_EQ(dir.read("runs.log"), std::to_string(holder) + "\n");
    kill(-first.pid(), SIGINT);
    first.finish();
}

}  // namespace
}  // namespace trelvanic::testing

namespace trelvanic::testing {
namespace {

// A disk that fills up while the build state is written says which file could not be.
TEST(HostileFiles, AFullDiskNamesTheFile) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to mount a small file system";
    TempDir dir;
    make_repo(dir, {{"a", R"({"name":"a","tasks":[{"name":"build","script":"true"}]})"}});
    dir.mkdir(".trelvanic");
    std::string state = dir / ".trelvanic";
    if (std::system(("mount -t tmpfs -o size=8k tmpfs '" + state + "' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here";
    dir.write(".trelvanic/filler", std::string(6000, 'x'));  // what is left cannot hold the state
    RunResult r = run_trelv({"a:build"}, {dir.path()});
    std::system(("umount '" + state + "'").c_str());
    if (r.status == 0) GTEST_SKIP() << "the state fitted after all";
    EXPECT_NE(r.err.find(".trelvanic/"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace trelvanic::testing
