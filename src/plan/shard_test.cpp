#include "plan/shard.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

namespace trelvanic::plan {
namespace {

TEST(Shard, ParsesJobOfJobs) {
    struct Case {
        const char* text;
        unsigned index, count;  // 0: refused
    };
    const std::vector<Case> cases = {
        {"1/1", 1, 1}, {"2/4", 2, 4}, {"4/4", 4, 4}, {"0/4", 0, 0},  {"5/4", 0, 0},  {"4", 0, 0},
        {"/4", 0, 0},  {"1/", 0, 0},  {"a/b", 0, 0}, {"1/4x", 0, 0}, {"-1/4", 0, 0}, {"1/10001", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parse_shard(c.text);
        if (c.index == 0) {
            ASSERT_FALSE(parsed);
            EXPECT_NE(parsed.error().find("is not a shard"), std::string::npos);
            continue;
        }
        ASSERT_TRUE(parsed) << parsed.error();
        EXPECT_EQ(parsed->index, c.index);
        EXPECT_EQ(parsed->count, c.count);
    }
}

// Each job's total weight.
std::vector<unsigned> loads(const std::vector<unsigned>& owners, const std::vector<unsigned>& weights,
                            unsigned count) {
    std::vector<unsigned> out(count, 0);
    for (std::size_t i = 0; i < owners.size(); ++i) out[owners[i] - 1] += weights[i];
    return out;
}

// `chains` chains of `length` tasks, each after the one before it: a repository whose
// build goes after its dependencies' build, interleaved as an ordered plan lists them.
std::vector<std::vector<std::size_t>> chains(std::size_t count, std::size_t length) {
    std::vector<std::vector<std::size_t>> waits(count * length);
    for (std::size_t i = count; i < waits.size(); ++i) waits[i] = {i - count};
    return waits;
}

TEST(Shard, KeepsChainsTogetherAndBalancesTheJobs) {
    // 20 chains of 20 tasks on 4 jobs: 5 whole chains each, no task waiting on another job.
    auto waits = chains(20, 20);
    std::vector<unsigned> weights(waits.size(), 1);
    std::vector<char> sticky(waits.size(), 0);
    auto owners = assign_shards(waits, weights, sticky, 4);
    EXPECT_EQ(loads(owners, weights, 4), (std::vector<unsigned>{100, 100, 100, 100}));
    for (std::size_t i = 0; i < waits.size(); ++i) {
        for (std::size_t w : waits[i]) EXPECT_EQ(owners[i], owners[w]) << i;
    }
    // The same answer every time, and on one job everything is job 1.
    EXPECT_EQ(assign_shards(waits, weights, sticky, 4), owners);
    auto one = assign_shards(waits, weights, sticky, 1);
    EXPECT_TRUE(std::all_of(one.begin(), one.end(), [](unsigned o) { return o == 1; }));
}

TEST(Shard, SplitsATreeHeavierThanAShareAtItsRoot) {
    // One core task that 12 others need, each with a test after it: core goes to one job,
    // and the 12 pairs spread so that no job carries more than a pair beyond another.
    std::vector<std::vector<std::size_t>> waits{{}};
    for (std::size_t p = 0; p < 12; ++p) {
        waits.push_back({0});
        waits.push_back({waits.size() - 1});
    }
    std::vector<unsigned> weights(waits.size(), 1);
    auto owners = assign_shards(waits, weights, std::vector<char>(waits.size(), 0), 4);
    auto load = loads(owners, weights, 4);
    EXPECT_LE(*std::max_element(load.begin(), load.end()) - *std::min_element(load.begin(), load.end()), 2u);
    // A test stays with its build.
    for (std::size_t i = 2; i < waits.size(); i += 2) EXPECT_EQ(owners[i], owners[i - 1]) << i;
}

TEST(Shard, WeightsCountAndServersKeepWhatNeedsThem) {
    // Two chains, one of them five times heavier: they go to different jobs, the light
    // one with the third task.
    std::vector<std::vector<std::size_t>> waits{{}, {}, {}};
    std::vector<unsigned> weights{5, 1, 1};
    auto owners = assign_shards(waits, weights, std::vector<char>(3, 0), 2);
    EXPECT_EQ(owners, (std::vector<unsigned>{1, 2, 2}));
    // A server (sticky) and three heavy tasks that need it: all on its job, however heavy.
    std::vector<std::vector<std::size_t>> served{{}, {}, {0, 1}, {1, 0}, {1}};
    std::vector<unsigned> heavy{1, 1, 10, 10, 10};
    std::vector<char> sticky{0, 1, 0, 0, 0};
    auto placed = assign_shards(served, heavy, sticky, 3);
    for (std::size_t i : {2u, 3u, 4u}) EXPECT_EQ(placed[i], placed[1]) << i;
}

}  // namespace
}  // namespace trelvanic::plan
