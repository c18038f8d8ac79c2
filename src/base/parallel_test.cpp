#include "base/parallel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace trelvanic::parallel {
namespace {

TEST(Parallel, CpusFollowTheMaskAndTheQuota) {
    struct Case {
        unsigned in_mask;
        std::uint64_t quota, period;
        unsigned expected;
    } cases[] = {
        {2, 0, 0, 2},             // pinned to two cores, no quota
        {15, 200000, 100000, 2},  // a container's "cpu.max 200000 100000"
        {15, 150000, 100000, 2},  // 1.5 CPUs: rounded up
        {15, 50000, 100000, 1},   // half a CPU: one thread
        {2, 800000, 100000, 2},   // a quota larger than the mask
        {1, 0, 100000, 1},        // no quota ("max")
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cpus_allowed(c.in_mask, c.quota, c.period), c.expected)
            << c.in_mask << " " << c.quota << "/" << c.period;
    }
    EXPECT_GE(available_cpus(), 1u);
    EXPECT_LE(default_threads(), 8u);
}

TEST(Parallel, EveryIndexIsVisitedOnce) {
    for (std::size_t count : {0, 1, 255, 10000}) {
        std::vector<std::atomic<int>> seen(count);
        for_each_index(
            count, [&](std::size_t i) { seen[i].fetch_add(1); }, 4, 16);
        for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(seen[i].load(), 1) << count << " " << i;
    }
}

}  // namespace
}  // namespace trelvanic::parallel
