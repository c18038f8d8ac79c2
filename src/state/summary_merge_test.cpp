#include "state/summary_merge.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/fixture.hpp"

namespace trelvanic::state {
namespace {

using trelvanic::testing::TempDir;
using Json = nlohmann::json;

// A job's summary as a split run writes it, with `tasks`.
Json job(const std::string& shard, Json tasks, int exit_status = 0, const std::string& start = "00.000") {
    return Json{{"format", 1},
                {"trelv_version", "test"},
                {"command", {":build", "--shard", shard}},
                {"root", "/r"},
                {"shard", shard},
                {"started_at", "2027-01-03T10:00:" + start + "Z"},
                {"ended_at", "2027-01-03T10:01:00.000Z"},
                {"duration_ms", 60000},
                {"exit_status", exit_status},
                {"steps", Json::array({{{"name", "discovery"}, {"duration_ms", 1}}})},
                {"tasks", std::move(tasks)},
                {"totals", Json::object()}};
}

Json task(const std::string& name, const std::string& status, unsigned shard) {
    return Json{{"task", name}, {"status", status}, {"shard", shard}};
}

TEST(SummaryMerge, EachTaskOnceFromTheJobThatRanIt) {
    TempDir dir;
    // Job 1 owns a:build and restored b:build, which job 2 owns and built; job 2 also
    // built a:build in job 1's place. Job 3 of 3 left no summary.
    dir.write("1.json", job("1/3", {task("a:build", "ran", 1), task("b:build", "remote_cache", 2),
                                    task("c:build", "other_shard", 3)})
                            .dump());
    dir.write(
        "2.json",
        job("2/3", {task("a:build", "ran", 1), task("b:build", "ran", 2), task("c:build", "other_shard", 3)},
            1, "30.000")
            .dump());
    auto merged = merge_run_summaries({dir / "2.json", dir / "1.json"});
    ASSERT_TRUE(merged) << merged.error().message();
    auto doc = Json::parse(*merged);
    ASSERT_EQ(doc["tasks"].size(), 3u);
    EXPECT_EQ(doc["tasks"][0]["task"], "a:build");
    EXPECT_EQ(doc["tasks"][0]["job"], 1);
    EXPECT_EQ(doc["tasks"][1]["job"], 2);
    EXPECT_EQ(doc["tasks"][1]["status"], "ran");
    EXPECT_EQ(doc["tasks"][2]["status"], "not_run");
    EXPECT_EQ(doc["totals"]["ran"], 2);
    EXPECT_EQ(doc["totals"]["not_run"], 1);
    EXPECT_EQ(doc["exit_status"], 1);
    EXPECT_EQ(doc["started_at"], "2027-01-03T10:00:00.000Z");
    EXPECT_EQ(doc["duration_ms"], 60000);
    EXPECT_EQ(doc["missing_shards"], Json::array({3}));
    EXPECT_EQ(doc["shards"].size(), 2u);
    EXPECT_EQ(doc["steps"].size(), 2u);
}

TEST(SummaryMerge, WhatIsNotOneRunsJobsIsRefusedNamingTheFile) {
    struct Case {
        const char* what;
        std::vector<std::string> files;  // contents
        std::string message;
    };
    Json ok = job("1/2", {task("a:build", "ran", 1)});
    Json no_shard = ok;
    no_shard.erase("shard");
    Json bad_status = job("1/2", {task("a:build", "exploded", 1)});
    Json bad_time = ok;
    bad_time["started_at"] = "yesterday";
    Json bad_format = ok;
    bad_format["format"] = 2;
    const std::vector<Case> cases = {
        {"not JSON", {"{"}, "EOF while parsing an object"},
        {"not a file", {}, "cannot be read: "},
        {"not an object", {"[]"}, "it is not a JSON object"},
        {"another format", {bad_format.dump()}, "its \"format\" is not 1"},
        {"not a split run", {no_shard.dump()}, "it has no \"shard\" K/N (was the run given --shard?)"},
        {"an unknown status", {bad_status.dump()}, "a task has no name or an unknown status"},
        {"no start", {bad_time.dump()}, "no \"started_at\""},
        {"a job twice", {ok.dump(), ok.dump()}, "job 1 of 2 is "},
        {"two runs", {ok.dump(), job("2/3", Json::array()).dump()}, "it is job 2 of 3, and "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::vector<std::string> paths;
        for (std::size_t i = 0; i < c.files.size(); ++i) {
            dir.write(std::to_string(i) + ".json", c.files[i]);
            paths.push_back(dir / (std::to_string(i) + ".json"));
        }
        if (c.files.empty()) paths.push_back(dir.path());  // a directory
        auto merged = merge_run_summaries(paths);
        ASSERT_FALSE(merged);
        EXPECT_NE(merged.error().message().find(c.message), std::string::npos) << merged.error().message();
        EXPECT_NE(merged.error().message().find(paths.back()), std::string::npos) << merged.error().message();
    }
    EXPECT_FALSE(merge_run_summaries({}));
}

}  // namespace
}  // namespace trelvanic::state
