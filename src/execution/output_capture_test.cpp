/*
 * Runs a table of streams through a capture of 4 bytes per end, comparing the joined text and its
 * count of dropped bytes, with cuts inside characters at either side.
 */
#include "execution/output_capture.hpp"

#include <gtest/gtest.h>

namespace trelvanic::execution {
namespace {

TEST(OutputCapture, KeepsHeadAndTailAndCountsTheRest) {
    struct Case {
        const char* what;
        std::vector<std::string> pieces;
        std::string kept;
    };
    // keep = 4 bytes at each end; "é" is two bytes (C3 A9), "€" three (E2 82 AC).
    const Case cases[] = {
        {"fits", {"ab", "cd", "ef"}, "abcdef"},
        {"exactly twice the limit", {"abcdefgh"}, "abcdefgh"},
        {"one byte over", {"abcd", "efghi"}, "abcd\n[... 1 bytes left out ...]\nfghi"},
        {"many small pieces",
         {"ab", "cd", "ef", "gh", "ij", "kl", "mn"},
         "abcd\n[... 6 bytes left out ...]\nklmn"},
        {"a character cut at the head's end",
         {"abc\xC3\xA9", "0123456789"},
         "abc\n[... 8 bytes left out ...]\n6789"},
        {"a character cut at the tail's start",
         {"abcd", "0123456\xE2\x82\xAC\x7A\x7A"},
         "abcd\n[... 10 bytes left out ...]\n\x7A\x7A"},
    };
    // In the last case the 12 tail bytes are trimmed to 82 AC 7A 7A, dropping 8; the two orphaned
    // continuation bytes go as well, which makes 10.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        OutputCapture capture(4);
        for (const auto& piece : c.pieces) capture.append(piece);
        EXPECT_EQ(capture.take(), c.kept);
    }
}

}  // namespace
}  // namespace trelvanic::execution
