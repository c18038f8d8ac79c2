// One run split between jobs (--shard K/N): each job in a fresh clone with a local
// cache of its own, all of them sharing a real remote cache (Debian's nginx on
// loopback). What each task did is counted by its own side effect: a line in a log
// outside the clones.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/fixture.hpp"
#include "support/servers.hpp"

namespace trelvanic::testing {
namespace {

namespace stdfs = std::filesystem;

// A task that logs its name and writes `dist/<task>.txt`, cacheable.
std::string task(const std::string& package, const std::string& name, const std::string& deps) {
    return R"({"name":")" + name + R"(","outputs":["dist/**"],"deps":[)" + deps + R"(],"script":"echo )" +
           package + ":" + name + R"( >> \"$SHARD_LOG\"; mkdir -p dist; echo )" + package + ":" + name +
           R"( built > dist/)" + name + R"(.txt"})";
}

// core:build, which everything needs; six packages whose build needs it and whose test
// needs their build. Committed in `origin` (a git repository) for clones.
void make_origin(const TempDir& origin) {
    std::map<std::string, std::string> specs;
    specs["core"] = R"({"name":"core","tasks":[)" + task("core", "build", "") + "]}";
    for (int p = 1; p <= 6; ++p) {
        std::string name = "p" + std::to_string(p);
        specs[name] = R"({"name":")" + name + R"(","tasks":[)" + task(name, "build", R"("core:build")") +
                      "," + task(name, "test", R"("build")") + "]}";
    }
    make_repo(origin, specs);
    std::string git =
        "cd '" + origin.path() +
        "' && git init -q && git add -A && git -c user.name=t -c user.email=t@t commit -qm init";
    ASSERT_EQ(std::system(git.c_str()), 0);
}

void clone(const TempDir& origin, const TempDir& into) {
    std::string git = "git clone -q '" + origin.path() + "' '" + into.path() + "/repo'";
    ASSERT_EQ(std::system(git.c_str()), 0);
}

struct Job {
    TempDir dir, cache;
    std::string repo() const { return dir / "repo"; }
};

RunOptions job_options(const Job& job, const std::string& log) {
    return RunOptions{job.repo(), "", {{"TRELV_CACHE_DIR", job.cache.path()}, {"SHARD_LOG", log}}};
}

// `n` fresh clones of `origin`, each with a local cache of its own.
std::vector<std::unique_ptr<Job>> cloned_jobs(const TempDir& origin, int n) {
    std::vector<std::unique_ptr<Job>> jobs;
    for (int k = 0; k < n; ++k) {
        jobs.push_back(std::make_unique<Job>());
        clone(origin, jobs.back()->dir);
    }
    return jobs;
}

std::map<std::string, int> count_lines(const std::string& text) {
    std::map<std::string, int> out;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        if (nl > at) ++out[text.substr(at, nl - at)];
        at = nl + 1;
    }
    return out;
}

// The path after "Run summary: " in a run's output.
std::string summary_path(const std::string& out) {
    std::size_t at = out.find("Run summary: ");
    if (at == std::string::npos) return {};
    at += 13;
    return out.substr(at, out.find('\n', at) - at);
}

// Every file below `repo`/<package>/dist, relative to `repo`, with its content.
std::map<std::string, std::string> outputs_of(const std::string& repo) {
    std::map<std::string, std::string> out;
    for (const auto& e : stdfs::recursive_directory_iterator(repo)) {
        std::string rel = stdfs::relative(e.path(), repo).string();
        if (!e.is_regular_file() || rel.find("/dist/") == std::string::npos) continue;
        std::ifstream in(e.path());
        out[rel] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    return out;
}

const std::vector<std::string> ALL_TASKS = [] {
    std::vector<std::string> names{"core:build"};
    for (int p = 1; p <= 6; ++p) {
        names.push_back("p" + std::to_string(p) + ":build");
        names.push_back("p" + std::to_string(p) + ":test");
    }
    return names;
}();

// Four jobs started together build each task once between them; what each job has is
// what one machine alone makes; their summaries merge into one that lists each task once.
TEST(Shard, FourJobsBuildEveryTaskOnceAndTheirSummariesMerge) {
    WebDavServer server;
    SKIP_UNLESS_PRESENT(server.running(), "nginx (nginx-light)");
    TempDir origin, logs;
    make_origin(origin);
    std::string log = logs / "shards.log";
    auto jobs = cloned_jobs(origin, 4);
    std::vector<std::unique_ptr<TrelvProcess>> running;
    for (int k = 0; k < 4; ++k) {
        running.push_back(std::make_unique<TrelvProcess>(
            std::vector<std::string>{":test", "--shard", std::to_string(k + 1) + "/4", "-j", "2",
                                     "--summarize", "--remote-cache", server.url() + "/ci"},
            job_options(*jobs[static_cast<std::size_t>(k)], log)));
    }
    std::vector<std::string> summaries;
    for (int k = 0; k < 4; ++k) {
        RunResult r = running[static_cast<std::size_t>(k)]->finish();
        ASSERT_EQ(r.status, 0) << "job " << k + 1 << ":\n" << r.out << r.err;
        EXPECT_NE(r.out.find("Shard " + std::to_string(k + 1) + "/4: ran "), std::string::npos) << r.out;
        summaries.push_back(summary_path(r.out));
        ASSERT_FALSE(summaries.back().empty()) << r.out;
    }
    auto built = count_lines(logs.read("shards.log"));
    for (const auto& name : ALL_TASKS)
        EXPECT_EQ(built[name], 1) << name << " built " << built[name] << " times";
    EXPECT_EQ(built.size(), ALL_TASKS.size());

    // One machine alone, for the outputs each job should have.
    Job alone;
    clone(origin, alone.dir);
    RunResult one = run_trelv({":test", "-j", "2"}, job_options(alone, logs / "alone.log"));
    ASSERT_EQ(one.status, 0) << one.err;
    auto expected = outputs_of(alone.repo());
    ASSERT_EQ(expected.size(), ALL_TASKS.size());
    std::set<std::string> seen;
    for (const auto& job : jobs) {
        for (const auto& [path, content] : outputs_of(job->repo())) {
            EXPECT_EQ(content, expected[path]) << path;
            seen.insert(path);
        }
    }
    EXPECT_EQ(seen.size(), expected.size()) << "some output is in no job's clone";

    std::vector<std::string> args{"summary", "merge"};
    args.insert(args.end(), summaries.begin(), summaries.end());
    RunResult merged = run_trelv(args, {logs.path()});
    ASSERT_EQ(merged.status, 0) << merged.err;
    auto doc = nlohmann::json::parse(merged.out);
    std::map<std::string, int> listed;
    for (const auto& t : doc["tasks"]) {
        ++listed[t["task"].get<std::string>()];
        EXPECT_NE(t["status"], "other_shard") << t.dump();
        EXPECT_NE(t["status"], "not_run") << t.dump();
    }
    for (const auto& name : ALL_TASKS) EXPECT_EQ(listed[name], 1) << name;
    EXPECT_EQ(doc["shards"].size(), 4u);
    EXPECT_EQ(doc["exit_status"], 0);
    EXPECT_FALSE(doc.contains("missing_shards"));

    // Forced, each job runs its own tasks again and still takes the others' from them.
    std::string forced_log = logs / "forced.log";
    running.clear();
    for (int k = 0; k < 4; ++k) {
        running.push_back(std::make_unique<TrelvProcess>(
            std::vector<std::string>{":test", "--force", "--shard", std::to_string(k + 1) + "/4", "-j", "2",
                                     "--remote-cache", server.url() + "/ci"},
            job_options(*jobs[static_cast<std::size_t>(k)], forced_log)));
    }
    for (auto& job : running) {
        RunResult r = job->finish();
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
    auto forced = count_lines(logs.read("forced.log"));
    for (const auto& name : ALL_TASKS)
        EXPECT_EQ(forced[name], 1) << name << " built " << forced[name] << " times";
}

// The job that owns core:build (which every other task needs) never starts: the
// others wait for it as long as --shard-wait says, then build it themselves, say so,
// and finish.
TEST(Shard, WhenAJobDiesTheOthersBuildWhatItOwnedAfterTheWait) {
    WebDavServer server;
    SKIP_UNLESS_PRESENT(server.running(), "nginx (nginx-light)");
    TempDir origin, logs;
    make_origin(origin);
    std::string log = logs / "shards.log";
    auto jobs = cloned_jobs(origin, 4);
    RunResult plan =
        run_trelv({":test", "-n", "--json", "--shard", "1/4", "--remote-cache", server.url() + "/ci"},
                  job_options(*jobs[0], log));
    ASSERT_EQ(plan.status, 0) << plan.err;
    auto planned = nlohmann::json::parse(plan.out);
    int dead = planned["shards"]["core:build"].get<int>();
    std::vector<std::unique_ptr<TrelvProcess>> running;
    for (int k = 1; k <= 4; ++k) {
        if (k == dead) continue;
        running.push_back(std::make_unique<TrelvProcess>(
            std::vector<std::string>{":test", "--shard", std::to_string(k) + "/4", "--shard-wait", "2",
                                     "--remote-cache", server.url() + "/ci"},
            job_options(*jobs[static_cast<std::size_t>(k - 1)], log)));
    }
    std::size_t noticed = 0;
    std::string said;
    for (auto& job : running) {
        RunResult r = job->finish();
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        said += r.out + r.err;
        noticed += r.err.find("Notice: core:build belongs to job " + std::to_string(dead) +
                              ", whose result was not in the remote cache after 2 s: this job builds it") !=
                   std::string::npos;
    }
    auto built = count_lines(logs.read("shards.log"));
    // A job whose wait ran out built it (and stored it: a job still waiting then
    // restores it); what the others own, each once; what only the dead job needed, none.
    EXPECT_GE(built["core:build"], 1);
    EXPECT_EQ(static_cast<std::size_t>(built["core:build"]), noticed) << said;
    for (const auto& [name, owner] : planned["shards"].items()) {
        if (name != "core:build") {
            EXPECT_EQ(built[name], owner == dead ? 0 : 1) << name;
        }
    }
}

// Ctrl-C while a job waits for another's result (before any task of it started)
// ends the job as an interrupted run: 130, nothing built.
TEST(Shard, CtrlCEndsTheWaitForAnotherJob) {
    WebDavServer server;
    SKIP_UNLESS_PRESENT(server.running(), "nginx (nginx-light)");
    TempDir origin, logs;
    make_origin(origin);
    auto jobs = cloned_jobs(origin, 1);
    std::string url = server.url() + "/ci";
    RunResult plan = run_trelv({":test", "-n", "--json", "--shard", "1/4", "--remote-cache", url},
                               job_options(*jobs[0], logs / "log"));
    ASSERT_EQ(plan.status, 0) << plan.err;
    int owner = nlohmann::json::parse(plan.out)["shards"]["core:build"].get<int>();
    std::string other = std::to_string(owner % 4 + 1) + "/4";  // a job that needs core:build
    TrelvProcess job({"p1:build", "p2:build", "p3:build", "p4:build", "p5:build", "p6:build", "--shard",
                      other, "--shard-wait", "60", "--remote-cache", url},
                     job_options(*jobs[0], logs / "log"));
    while (job.read_line() != "Running tasks") {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    kill(-job.pid(), SIGINT);
    RunResult r = job.finish();
    EXPECT_EQ(r.status, 130) << r.out << r.err;
    EXPECT_NE(r.err.find("Interrupted by SIGINT"), std::string::npos) << r.err;
    EXPECT_FALSE(logs.exists("log"));
}

// Every clone plans the same split, whichever job it is, and every task the run would
// start belongs to one job.
TEST(Shard, EveryCloneAssignsTheSameTasksToTheSameJobs) {
    TempDir origin, a, b, logs;
    make_origin(origin);
    clone(origin, a);
    clone(origin, b);
    std::vector<std::string> owners;
    for (const TempDir* dir : {&a, &b}) {
        for (int k = 1; k <= 4; ++k) {
            RunResult r = run_trelv({":test", "-n", "--json", "--shard", std::to_string(k) + "/4",
                                     "--remote-cache", "http://127.0.0.1:9/ci"},
                                    {*dir / "repo"});
            ASSERT_EQ(r.status, 0) << r.err;
            auto doc = nlohmann::json::parse(r.out);
            EXPECT_EQ(doc["shard"], std::to_string(k) + "/4");
            EXPECT_EQ(doc["shards"].size(), ALL_TASKS.size());
            owners.push_back(doc["shards"].dump());
        }
    }
    for (const auto& o : owners) EXPECT_EQ(o, owners.front());
    // MCP's get_state for a job names the tasks that job's run would take.
    for (int k = 1; k <= 4; ++k) {
        std::string shard = std::to_string(k) + "/4";
        RunResult cli =
            run_trelv({":test", "-n", "--json", "--shard", shard, "--remote-cache", "http://127.0.0.1:9/ci"},
                      {a / "repo"});
        nlohmann::json call = {
            {"jsonrpc", "2.0"},
            {"id", 1},
            {"method", "tools/call"},
            {"params", {{"name", "get_state"}, {"arguments", {{"shard", shard}, {"tasks", {":test"}}}}}}};
        std::string input =
            R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"
            "\n" +
            call.dump() + "\n";
        RunResult mcp =
            run_trelv({"--mcp"}, {a / "repo", input, {{"TRELV_REMOTE_CACHE", "http://127.0.0.1:9/ci"}}});
        ASSERT_EQ(mcp.status, 0) << mcp.err;
        auto answer = nlohmann::json::parse(mcp.out.substr(mcp.out.find('\n') + 1));
        const auto& result = answer["result"]["structuredContent"];
        EXPECT_EQ(result["shard"], shard) << answer.dump();
        EXPECT_EQ(result["shard_tasks"], nlohmann::json::parse(cli.out)["tasks"]) << answer.dump();
    }
    // The split uses more than one job.
    std::set<int> jobs_used;
    auto first = nlohmann::json::parse(owners.front());
    for (const auto& [name, owner] : first.items()) jobs_used.insert(owner.get<int>());
    EXPECT_GE(jobs_used.size(), 3u) << owners.front();
}

TEST(Shard, WhatCannotBeSplitIsRefusedBeforeAnythingRuns) {
    TempDir dir;
    make_repo(dir,
              {{"api", R"({"name":"api","tasks":[{"name":"serve","script":"sleep 60","persistent":true}]})"},
               {"db", R"({"name":"db","tasks":[{"name":"serve","script":"sleep 60","persistent":true}]})"},
               {"web", R"({"name":"web","tasks":[
                        {"name":"build","outputs":[],"script":"touch built"},
                        {"name":"e2e","deps":["api:serve","db:serve"],"script":"touch ran"}]})"}});
    const std::string remote = "http://127.0.0.1:9/ci";
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"no remote cache",
         {"web:build", "--shard", "1/2"},
         1,
         "Error: Configuration error in --shard: job 1 of 2 needs the shared cache to see what the other "
         "jobs "
         "build: give --remote-cache URL"},
        {"--no-cache",
         {"web:build", "--shard", "1/2", "--no-cache", "--remote-cache", remote},
         1,
         ", without --no-cache"},
        {"a read-only remote without a wait",
         {"web:build", "--shard", "1/2", "--remote-cache", remote, "--remote-cache-read-only"},
         1,
         "give --shard-wait SECONDS when other jobs write the results to the cache, or --shard-wait 0"},
        {"K above N", {"web:build", "--shard", "3/2"}, 2, "'3/2' is not a shard: give K/N"},
        {"no N", {"web:build", "--shard", "1"}, 2, "'1' is not a shard"},
        {"zero", {"web:build", "--shard", "0/2"}, 2, "'0/2' is not a shard"},
        {"--watch", {"web:build", "--shard", "1/2", "--watch"}, 2, "--shard is one job's part of a run"},
        {"--shard-wait alone", {"web:build", "--shard-wait", "5"}, 2, "--shard-wait goes with --shard"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RunResult r = run_trelv(c.args, {dir.path()});
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(dir.exists("web/built"));
    }
    // Two servers that one task needs end on different jobs: the job whose task needs
    // the other's server refuses, in a dry run as in a run.
    bool refused = false;
    for (int k = 1; k <= 2; ++k) {
        for (bool dry : {true, false}) {
            std::vector<std::string> args{"web:e2e",        "-j",  "3", "--shard", std::to_string(k) + "/2",
                                          "--remote-cache", remote};
            if (dry) args.push_back("-n");
            RunResult r = run_trelv(args, {dir.path()});
            if (r.err.find("runs until stopped on job") == std::string::npos) continue;
            refused = true;
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_NE(r.err.find("a server cannot serve another machine's job"), std::string::npos) << r.err;
        }
    }
    EXPECT_TRUE(refused);
    EXPECT_FALSE(dir.exists("web/ran"));
}

}  // namespace
}  // namespace trelvanic::testing
