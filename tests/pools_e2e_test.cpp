// End-to-end tests of task pools and the repository's default concurrency.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "support/fixture.hpp"

namespace trelvanic::testing {
namespace {

// A task that logs "start NAME" and "end NAME" to the root's log around a short sleep.
std::string task(const std::string& name, const std::string& pool = "") {
    // The script appends with >>, so the tasks of a run share one log and none wipes another's
    // lines. The "pool" field is left out altogether when `pool` is empty, and the 0.3 s sleep
    // gives tasks started together time to overlap.
    return R"({"name":")" + name + R"(","script":"echo start )" + name +
           R"( >> ../log; sleep 0.3; echo end )" + name + R"( >> ../log")" +
           (pool.empty() ? "" : R"(,"pool":")" + pool + "\"") + "}";
}

// The most tasks of `names` (all when empty) that ran at once, from the log.
int most_at_once(const std::string& log, const std::vector<std::string>& names = {}) {
    std::istringstream in(log);
    // `now` goes up on a start and down on an end, and `most` keeps its peak: start e1, start o1,
    // end e1, end o1 takes `now` through 1, 2, 1, 0 and returns 2. An empty log returns 0. The
    // order of the lines stands for the order in time.
    int now = 0, most = 0;
    for (std::string line; std::getline(in, line);) {
        std::string name = line.substr(line.find(' ') + 1);
        // Skipped lines touch neither counter, so tasks outside `names` may overlap the named ones
        // without raising the result.
        if (!names.empty() && std::find(names.begin(), names.end(), name) == names.end()) continue;
        now += line.starts_with("start ") ? 1 : -1;
        most = std::max(most, now);
    }
    return most;
}

TEST(Pools, APoolOfOneNeverOverlapsItsTasksWhileOthersRunBeside) {
    TempDir dir;
    make_repo(dir, {{"e2e", R"({"name":"e2e","tasks":[)" + task("e1", "e2e") + "," + task("e2", "e2e") + "," +
                                task("e3", "e2e") + "," + task("e4", "e2e") + "]}"},
                    {"other", R"({"name":"other","tasks":[)" + task("o1") + "," + task("o2") + "," +
                                  task("o3") + "]}"}});
    dir.write("trelvanic.json", R"({"name":"test","pools":{"e2e":1}})");
    // Eight slots for seven tasks: the -j limit cannot be what keeps e1 to e4 apart, which leaves
    // the pool.
    auto r =
        run_trelv({"-j", "8", "e2e:e1", "e2e:e2", "e2e:e3", "e2e:e4", "other:o1", "other:o2", "other:o3"},
                  {dir.path()});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string log = dir.read("log");
    EXPECT_EQ(most_at_once(log, {"e1", "e2", "e3", "e4"}), 1) << log;
    EXPECT_GE(most_at_once(log), 2) << log;  // the others ran beside the pool's one
}

TEST(Pools, UndeclaredPoolsAndBadSizesAreErrors) {
    TempDir dir;
    make_repo(dir, {{"a", R"({"name":"a","tasks":[)" + task("t", "db") + "]}"}});
    auto r = run_trelv({"a:t"}, {dir.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("task a:t draws from the pool 'db', which 'pools' does not declare"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(dir.exists("log"));
    make_repo(dir, {{"a", R"({"name":"a","tasks":[)" + task("t", "dbs") + "]}"}},
              R"({"name":"x","pools":{"db":1}})");
    auto typo = run_trelv({"a:t"}, {dir.path()});
    EXPECT_NE(typo.err.find("'dbs', which 'pools' does not declare\nHint: did you mean 'db'?\n"),
              std::string::npos)
        << typo.err;
    for (const auto& [marker, message] : std::map<std::string, std::string>{
             {R"({"name":"x","pools":{"db":0}})", "pools.db must be a whole number from 1 to 65535"},
             {R"({"name":"x","pools":[1]})", "field 'pools' must be an object of pool sizes"},
             {R"({"name":"x","concurrency":"4"})",
              "field 'concurrency' must be a whole number from 1 to 65535"}}) {
        dir.write("trelvanic.json", marker);
        auto bad = run_trelv({"a:t"}, {dir.path()});
        EXPECT_EQ(bad.status, 1) << marker;
        EXPECT_NE(bad.err.find(message), std::string::npos) << bad.err;
    }
}

TEST(DefaultConcurrency, TheFileYieldsToTheEnvironmentAndToDashJ) {
    TempDir dir;
    make_repo(dir,
              {{"p", R"({"name":"p","tasks":[)" + task("a") + "," + task("b") + "," + task("c") + "]}"}});
    dir.write("trelvanic.json", R"({"name":"test","concurrency":3})");
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::optional<std::string>> env;
        int most;
    };
    // In turn: the file's 3 alone, the environment's 1 over the file's 3, -j 1 over the
    // environment's 3, and -j 2 over the file's 3.
    for (const Case& c : {Case{{}, {}, 3}, Case{{}, {{"TRELV_CONCURRENCY", "1"}}, 1},
                          Case{{"-j", "1"}, {{"TRELV_CONCURRENCY", "3"}}, 1}, Case{{"-j", "2"}, {}, 2}}) {
        // The tasks append, so a log left from the first case, with its peak of up to 3, would
        // break the limit of 1 in the second.
        std::remove((dir / "log").c_str());
        std::vector<std::string> args = c.args;
        for (const char* t : {"--force", "p:a", "p:b", "p:c"}) args.push_back(t);
        auto r = run_trelv(args, {dir.path(), "", c.env});
        ASSERT_EQ(r.status, 0) << r.err;
        // One at a time exactly; more than one, up to the limit, otherwise.
        int most = most_at_once(dir.read("log"));
        EXPECT_LE(most, c.most) << ::testing::PrintToString(c.args);
        // The lower bound catches a limit that is too strict, and an empty log, which would pass
        // the check above. For a limit of 3 it asks only for 2, since the third task may start
        // late.
        EXPECT_GE(most, c.most == 1 ? 1 : 2) << ::testing::PrintToString(c.args);
    }
}

}  // namespace
}  // namespace trelvanic::testing
