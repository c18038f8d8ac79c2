/*
 * Tests check how display_line cleans and shortens a line, and which notifications a
 * ProgressReporter sends for a short run. Callbacks collect the notifications in a vector for
 * comparison.
 */
#include "mcp/progress.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace trelvanic::mcp {
namespace {

TEST(ProgressLine, ShowsWhatATerminalWouldPrintWithinTheLimit) {
    struct Case {
        std::string line;
        std::size_t limit;
        std::string shown;
    };
    // In the last two rows each accented letter takes two bytes. Limit 6 puts the cut at byte 3,
    // inside the first one, so it moves back to 2; limit 7 puts it at byte 4, between two letters,
    // and one is kept.
    for (const Case& c : std::vector<Case>{
             {"\x1b[1;32mok\x1b[0m  compiled", 200, "ok  compiled"},
             {"\tindented\r", 200, "indented"},
             {"bell\x07 and\x1b(B charset", 200, "bell and charset"},
             {"caf\xc3\xa9 \xff", 200, "caf\xc3\xa9 \xef\xbf\xbd"},
             {std::string(300, 'x'), 10, "xxxxxxx..."},
             // Cut before a character that would not fit whole.
             {"ab\xc3\xa9\xc3\xa9\xc3\xa9xyz", 6, "ab..."},
             {"ab\xc3\xa9\xc3\xa9\xc3\xa9xyz", 7, "ab\xc3\xa9..."},
         }) {
        EXPECT_EQ(display_line(c.line, c.limit), c.shown) << c.line;
    }
}

TEST(ProgressReporter, StartsAndEndsWithIncreasingProgress) {
    std::vector<Value> sent;
    {
        ProgressReporter progress("tok", true, [&](const Value& params) { sent.push_back(params); });
        progress.begin("Running a:build");
        progress.started("a:build");
        // Recorded output is not sent at once. The run ends well before the first one-second tick,
        // so just the begin and end messages are expected.
        progress.output("a:build", "first\nsecond ");
        progress.end("a:build succeeded in 5 ms");
    }
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].dump(), R"({"message":"Running a:build","progress":0.0,"progressToken":"tok"})");
    EXPECT_EQ(sent[1]["message"], "a:build succeeded in 5 ms");
    // Holds even if both sends fall in the same millisecond, because progress grows by at least
    // 0.001.
    EXPECT_GT(sent[1]["progress"].get<double>(), 0);

    // 2024-11-05 progress notifications have no message.
    sent.clear();
    ProgressReporter plain(7, false, [&](const Value& params) { sent.push_back(params); });
    plain.begin("Running a:build");
    plain.end("done");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_FALSE(sent[1].contains("message"));
    // The token comes back as the integer it was given, not as text.
    EXPECT_EQ(sent[1]["progressToken"], 7);
}

}  // namespace
}  // namespace trelvanic::mcp
