/*
 * Checks how LineFramer cuts a byte stream into lines, wherever the chunk borders fall, and how it
 * reports lines above a length limit. A table of chunk lists runs through one helper, which takes
 * lines out after each feed and once more after the end of the stream. A second test drives the
 * framer directly with one very long line.
 */
#include "base/line_framer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trelvanic {
namespace {

// Feeds the chunks, then ends the stream; each line as its text, "<long>" for an
// overlong one.
std::vector<std::string> frame(const std::vector<std::string>& chunks, std::size_t max_line) {
    LineFramer framer(max_line);
    std::vector<std::string> lines;
    auto drain = [&] {
        while (auto line = framer.next())
            lines.push_back(line->overlong ? "<long>" : std::string(line->text));
    };
    for (const auto& chunk : chunks) {
        framer.feed(chunk);
        drain();
    }
    // A last line without "\n" comes out only after this call, hence the second drain.
    framer.finish();
    drain();
    return lines;
}

TEST(LineFramer, CutsLinesAcrossReadsAndBoundsLongOnes) {
    using V = std::vector<std::string>;
    const std::size_t none = LineFramer::UNLIMITED;
    struct Case {
        V chunks;
        std::size_t max;
        V lines;
    };
    // The limit does not count the "\n": with 4, "1234\n" passes and "12345" is overlong.
    const Case cases[] = {
        {{"a\nb\n"}, none, {"a", "b"}},
        {{"a", "b", "\nc"}, none, {"ab", "c"}},  // a last line without "\n" still counts
        {{"\n\n"}, none, {"", ""}},
        {{""}, none, {}},
        {{"12345\nab\n"}, 4, {"<long>", "ab"}},
        {{"123", "45", "678\nok\n"}, 4, {"<long>", "ok"}},  // dropped while it arrives
        {{"1234"}, 4, {"1234"}},
        {{"123456"}, 4, {"<long>"}},
        {{"1234\n", "12345"}, 4, {"1234", "<long>"}},
    };
    for (const auto& c : cases) EXPECT_EQ(frame(c.chunks, c.max), c.lines);
}

TEST(LineFramer, HoldsNoMoreThanOneLine) {
    LineFramer framer(1000);
    std::string chunk(4096, 'x');
    // 4,096,000 bytes without a "\n" go past a limit of 1000, and still no line may come out
    // before the "\n" arrives.
    for (int i = 0; i < 1000; ++i) {
        framer.feed(chunk);
        EXPECT_FALSE(framer.next().has_value());
    }
    framer.feed("\nnext\n");
    auto first = framer.next();
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(first->overlong);
    EXPECT_EQ(framer.next()->text, "next");
    EXPECT_FALSE(framer.has_partial());
}

}  // namespace
}  // namespace trelvanic
