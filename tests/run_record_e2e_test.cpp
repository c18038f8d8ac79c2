// End-to-end tests of run summaries (--summarize) and profiles (--profile).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/fixture.hpp"

namespace trelvanic::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The summaries in the repository, oldest first.
std::vector<std::string> summaries(const TempDir& dir) {
    std::vector<std::string> names;
    if (!dir.exists(".trelvanic/runs")) return names;
    for (const auto& entry : std::filesystem::directory_iterator(dir / ".trelvanic/runs"))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

json newest_summary(const TempDir& dir) {
    auto names = summaries(dir);
    std::erase_if(names, [](const std::string& n) { return !n.ends_with(".json"); });
    if (names.empty()) return nullptr;
    return json::parse(dir.read(".trelvanic/runs/" + names.back()));
}

// "valid", or the validator's complaint, for `document` against the summary's schema.
std::string validate(const json& document) {
    TempDir scratch;
    scratch.write("summary.json", document.dump());
    std::string command = std::string("/usr/bin/python3 -c '") +
                          "import json,sys\n"
                          "from jsonschema import Draft202012Validator as V\n"
                          "s=json.load(open(sys.argv[1])); V.check_schema(s)\n"
                          "e=[x.message for x in V(s).iter_errors(json.load(open(sys.argv[2])))]\n"
                          "print(\"valid\" if not e else e[0])' " +
                          TRELV_SOURCE_DIR + "/schema/run-summary.schema.json " + (scratch / "summary.json") +
                          " > " + (scratch / "verdict") + " 2>&1";
    std::system(command.c_str());
    std::string verdict = scratch.read("verdict");
    while (!verdict.empty() && verdict.back() == '\n') verdict.pop_back();
    return verdict;
}

std::map<std::string, std::string> statuses(const json& summary) {
    std::map<std::string, std::string> out;
    for (const auto& t : summary["tasks"]) {
        EXPECT_FALSE(out.contains(t["task"])) << t["task"] << " listed twice";
        out[t["task"]] = t["status"];
    }
    return out;
}

TEST(RunSummary, AParallelRunPastAFailureIsSummarizedAndValidates) {
    TempDir dir;
    make_repo(
        dir,
        {{"done", R"({"name":"done","tasks":[{"name":"build","script":"echo done"}]})"},
         {"ok",
          R"({"name":"ok","tasks":[{"name":"build","script":"echo one; echo two >&2; printf three"}]})"},
         {"bad", R"({"name":"bad","tasks":[{"name":"build","script":"exit 3"}]})"},
         {"after", R"({"name":"after","tasks":[{"name":"build","script":"true","deps":["bad:build"]}]})"}});
    ASSERT_EQ(run_trelv({"done:build"}, {dir.path()}).status, 0);
    EXPECT_TRUE(summaries(dir).empty());  // nothing without the option

    auto r = run_trelv({":build", "-j", "4", "--continue", "--summarize", "--remote-cache",
                        "http://user:secret@127.0.0.1:1/cache"},
                       {dir.path()});
    EXPECT_EQ(r.status, 1);
    ASSERT_EQ(summaries(dir).size(), 1u);
    EXPECT_NE(r.out.find("Run summary: " + (dir / ".trelvanic/runs/" + summaries(dir)[0]) + "\n"),
              std::string::npos)
        << r.out;
    json summary = newest_summary(dir);
    EXPECT_EQ(validate(summary), "valid");
    EXPECT_EQ(statuses(summary), (std::map<std::string, std::string>{{"after:build", "not_run"},
                                                                     {"bad:build", "failed"},
                                                                     {"done:build", "up_to_date"},
                                                                     {"ok:build", "ran"}}));
    EXPECT_EQ(summary["exit_status"], 1);
    EXPECT_EQ(summary["options"]["concurrency"], 4);
    EXPECT_EQ(summary["options"]["keep_going"], true);
    EXPECT_EQ(summary["totals"]["failed"], 1);
    EXPECT_EQ(summary["totals"]["ran"], 1);
    EXPECT_EQ(summary.dump().find("secret"), std::string::npos);
    for (const auto& t : summary["tasks"]) {
        if (t["task"] == "ok:build") {
            EXPECT_EQ(t["output_lines"], 3);
            EXPECT_EQ(t["reason"], "never built");
        }
        if (t["task"] == "bad:build") {
            EXPECT_EQ(t["exit_code"], 3);
        }
        if (t["task"] == "after:build") {
            EXPECT_EQ(t["dependencies"], json({"bad:build"}));
        }
    }

    // The file's switch does the same; a dry run writes nothing.
    dir.write("trelvanic.json", R"({"name":"test","summarize":true})");
    EXPECT_EQ(run_trelv({"-n", "ok:build"}, {dir.path()}).status, 0);
    EXPECT_EQ(summaries(dir).size(), 1u);
    EXPECT_EQ(run_trelv({"ok:build"}, {dir.path()}).status, 0);
    EXPECT_EQ(summaries(dir).size(), 2u);
}

TEST(RunSummary, AnInterruptedRunIsSummarizedAndProfiled) {
    TempDir dir;
    make_repo(dir, {{"a", R"({"name":"a","tasks":[
        {"name":"slow","script":"echo $$ > slow.pid; sleep 30"},
        {"name":"next","script":"true","deps":["a:slow"]}]})"}});
    TrelvProcess run({"a:next", "--summarize", "--profile", dir / "trace.json"}, {dir.path()});
    for (int i = 0; i < 500 && !dir.exists("a/slow.pid"); ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(100ms);
    kill(-run.pid(), SIGINT);
    auto r = run.finish();
    EXPECT_EQ(r.status, 130) << r.err;
    json summary = newest_summary(dir);
    EXPECT_EQ(validate(summary), "valid");
    EXPECT_EQ(statuses(summary),
              (std::map<std::string, std::string>{{"a:next", "not_run"}, {"a:slow", "interrupted"}}));
    EXPECT_EQ(summary["exit_status"], 130);
    json trace = json::parse(dir.read("trace.json"));
    bool slow_seen = false;
    for (const auto& e : trace["traceEvents"]) slow_seen = slow_seen || e["name"] == "a:slow";
    EXPECT_TRUE(slow_seen);
}

TEST(RunProfile, ParallelTasksFillOneTrackPerSlotWithoutOverlap) {
    TempDir dir;
    std::string tasks;
    for (int i = 0; i < 40; ++i) {
        tasks +=
            (i ? "," : "") + std::string(R"({"name":"t)") + std::to_string(i) + R"(","script":"sleep 0.5"})";
    }
    make_repo(dir, {{"p", R"({"name":"p","tasks":[)" + tasks + "]}"}});
    std::vector<std::string> args;
    for (int i = 0; i < 40; ++i) args.push_back("p:t" + std::to_string(i));
    for (const char* a : {"-j", "4", "--profile", "trace.json"}) args.push_back(a);
    ASSERT_EQ(run_trelv(args, {dir.path()}).status, 0);
    json trace = json::parse(dir.read("trace.json"));
    std::map<int, std::vector<std::pair<std::int64_t, std::int64_t>>> tracks;
    std::set<std::string> steps;
    int task_events = 0;
    for (const auto& e : trace["traceEvents"]) {
        ASSERT_TRUE(e["ph"] == "X" || e["ph"] == "M") << e;
        EXPECT_EQ(e["pid"], 1);
        ASSERT_TRUE(e["tid"].is_number_integer()) << e;
        if (e["ph"] != "X") continue;
        ASSERT_TRUE(e["ts"].is_number_integer() && e["dur"].is_number_integer()) << e;
        if (e["tid"] == 0) {
            steps.insert(e["name"]);
            continue;
        }
        ++task_events;
        EXPECT_EQ(e["cat"], "p");
        EXPECT_EQ(e["args"]["status"], "ran");
        tracks[e["tid"]].push_back({e["ts"], e["ts"].get<std::int64_t>() + e["dur"].get<std::int64_t>()});
    }
    EXPECT_EQ(task_events, 40);
    EXPECT_EQ(tracks.size(), 4u);
    for (auto& [tid, spans] : tracks) {
        std::sort(spans.begin(), spans.end());
        for (std::size_t i = 1; i < spans.size(); ++i) EXPECT_LE(spans[i - 1].second, spans[i].first) << tid;
    }
    EXPECT_EQ(steps, (std::set<std::string>{"change detection", "discovery", "recording", "resolution"}));
}

TEST(RunSummary, KeepsTheNewestHundredAndRefusesViews) {
    TempDir dir;
    make_repo(dir, {{"a", R"({"name":"a","tasks":[{"name":"build","script":"true"}]})"}});
    for (int i = 0; i < 105; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, ".trelvanic/runs/20200101T00%02d%02d.000Z-%06x.json", i / 60, i % 60,
                      i);
        dir.write(name + std::string(), "{}");
    }
    dir.write(".trelvanic/runs/notes.txt", "mine");
    ASSERT_EQ(run_trelv({"a:build", "--summarize"}, {dir.path()}).status, 0);
    auto names = summaries(dir);
    EXPECT_EQ(names.size(), 101u);  // 100 summaries and the file that is none
    EXPECT_TRUE(dir.exists(".trelvanic/runs/notes.txt"));
    EXPECT_EQ(newest_summary(dir)["exit_status"], 0);
    // The MCP server hands out the newest one.
    auto read = run_trelv(
        {"--mcp"},
        {dir.path(),
         R"({"jsonrpc":"2.0","id":1,"method":"resources/read","params":{"uri":"trelv://runs/latest"}})"
         "\n"});
    auto answer = json::parse(read.out);
    EXPECT_EQ(json::parse(answer["result"]["contents"][0]["text"].get<std::string>()), newest_summary(dir));
    auto refused = run_trelv({"--list", "--summarize"}, {dir.path()});
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("--summarize and --profile go with a run"), std::string::npos) << refused.err;
}

}  // namespace
}  // namespace trelvanic::testing
