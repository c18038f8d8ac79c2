#include "fs/spill_buffer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trelvanic::fs {
namespace {

std::string replayed(const SpillBuffer& buffer, std::vector<std::size_t>* sizes = nullptr) {
    std::string all;
    buffer.for_each_piece([&](std::string_view piece) {
        if (sizes != nullptr) sizes->push_back(piece.size());
        all.append(piece);
        return true;
    });
    return all;
}

// Whatever was appended comes back whole and in order, in memory or past the limit,
// in pieces that end at a line's end when the text has lines.
TEST(SpillBuffer, GivesBackWhatItWasGivenInPiecesOfLines) {
    struct Case {
        const char* name;
        std::size_t limit;
        std::vector<std::string> appends;
    } cases[] = {
        {"nothing", 16, {}},
        {"small, in memory", 16, {"one\n", "two\n"}},
        {"past the limit", 16, {"line one\n", "line two\n", "line three\n", "four\n", "tail without end"}},
        {"one long line", 8, {std::string(100, 'x') + "\n", "y\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SpillBuffer buffer(c.limit);
        std::string expected;
        for (const auto& a : c.appends) {
            buffer.append(a);
            expected += a;
        }
        EXPECT_EQ(buffer.size(), expected.size());
        std::vector<std::size_t> sizes;
        EXPECT_EQ(replayed(buffer, &sizes), expected);
        std::size_t at = 0;
        for (std::size_t k = 0; k + 1 < sizes.size(); ++k) {
            at += sizes[k];
            bool has_lines = expected.find('\n') != std::string::npos;
            if (has_lines && sizes[k] <= c.limit) {
                EXPECT_EQ(expected[at - 1], '\n') << "piece " << k;
            }
        }
        EXPECT_EQ(replayed(buffer), expected);  // a replay leaves the text as it was
        SpillBuffer moved = std::move(buffer);
        EXPECT_EQ(replayed(moved), expected);
        moved.clear();
        EXPECT_TRUE(moved.empty());
        EXPECT_EQ(replayed(moved), "");
    }
}

}  // namespace
}  // namespace trelvanic::fs
