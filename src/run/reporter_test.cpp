#include "run/reporter.hpp"

#include <gtest/gtest.h>

namespace trelvanic {
namespace {

TEST(Reporter, FormatsDurations) {
    struct Case {
        std::uint64_t ms;
        const char* text;
    } cases[] = {{0, "0ms"},       {45, "45ms"},    {999, "999ms"},  {1000, "1.0s"}, {1234, "1.2s"},
                 {1250, "1.2s"},   {1050, "1.1s"},  {1350, "1.4s"},  {1450, "1.4s"}, {1500, "1.5s"},
                 {59999, "60.0s"}, {60000, "1.0m"}, {90000, "1.5m"}, {2500, "2.5s"}};
    for (const auto& c : cases) EXPECT_EQ(format_duration(c.ms), c.text) << c.ms;
}

TEST(Reporter, ChoosesSymbolSetFromLang) {
    EXPECT_TRUE(lang_selects_unicode("en_US.UTF-8"));
    EXPECT_TRUE(lang_selects_unicode("C.utf8"));
    EXPECT_FALSE(lang_selects_unicode("en_US.utf-8"));
    EXPECT_FALSE(lang_selects_unicode("UTF8"));
    EXPECT_FALSE(lang_selects_unicode(nullptr));
    EXPECT_FALSE(
        lang_selects_unicode("\xff"
                             "UTF-8"));
}

TEST(Reporter, ColourGate) {
    // CLICOLOR_FORCE, NO_COLOR, CLICOLOR, stdout is a terminal
    EXPECT_TRUE(styling_allowed_for("1", "", nullptr, false));
    EXPECT_FALSE(styling_allowed_for("0", nullptr, nullptr, false));
    EXPECT_FALSE(styling_allowed_for(nullptr, "", nullptr, true));
    EXPECT_FALSE(styling_allowed_for(nullptr, nullptr, "0", true));
    EXPECT_TRUE(styling_allowed_for(nullptr, nullptr, "1", true));
    EXPECT_TRUE(styling_allowed_for(nullptr, nullptr, nullptr, true));
    EXPECT_FALSE(styling_allowed_for(nullptr, nullptr, nullptr, false));
}

TEST(Reporter, PaintsOneSequencePerPiece) {
    EXPECT_EQ(style::paint("Title", style::BOLD_UNDERLINE, ""), "\x1b[1;4mTitle\x1b[0m");
    EXPECT_EQ(style::paint("x", style::BOLD, style::RED), "\x1b[1;31mx\x1b[0m");
    EXPECT_EQ(style::paint("[OK]", "", style::GREEN), "\x1b[32m[OK]\x1b[0m");
}

}  // namespace
}  // namespace trelvanic
