#include "base/glob.hpp"

#include <gtest/gtest.h>

namespace trelvanic::globs {
namespace {

TEST(Glob, MatchesSegmentsStarsAndClasses) {
    struct Case {
        const char* pattern;
        const char* path;
        bool matches;
    };
    const Case cases[] = {
        {"dist/**", "dist/app.js", true},
        {"dist/**", "dist/a/b/c.js", true},
        {"dist/**", "dist", true},  // ** may stand for no segment
        {"dist/**", "distx/a", false},
        {"src/**/*.ts", "src/a.ts", true},
        {"src/**/*.ts", "src/a/b/c.ts", true},
        {"src/**/*.ts", "src/a/b/c.js", false},
        {"*.js", "a.js", true},
        {"*.js", "a/b.js", false},  // * stays in its segment
        {"**/*.js", "a/b.js", true},
        {"a?c", "abc", true},
        {"a?c", "a/c", false},
        {"[ab]x", "bx", true},
        {"[!ab]x", "bx", false},
        {"[a-c]x", "cx", true},
        {"[a-c]x", "dx", false},
        {"*a*b*", "xxaxxbxx", true},
        {"*a*b*", "xxbxxaxx", false},
        {"lockfile", "lockfile", true},
        {"lockfile", "lockfile2", false},
        {"**/**/a", "a", true},
        {"**/x/**/y", "x/y", true},
        {"**/x/**/y", "p/x/q/r/y", true},
        {"**/x/**/y", "p/q/y", false},
        {"a/**/**/b/**", "a/b", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(glob_matches(c.pattern, c.path), c.matches) << c.pattern << " ~ " << c.path;
    }
}

// Runs of "**" cannot make matching explode: twelve of them against a path 60 deep that
// they do not match (before, each "**" tried every split of the rest: minutes).
TEST(Glob, ManyDoubleStarsAgainstADeepPathEnd) {
    std::string pattern, path;
    for (int i = 0; i < 12; ++i) pattern += "**/a/";
    pattern += "zz";
    for (int i = 0; i < 60; ++i) path += "a/";
    path += "b";
    EXPECT_FALSE(glob_matches(pattern, path));
    EXPECT_TRUE(glob_matches(pattern, path.substr(0, path.size() - 1) + "zz"));
}

TEST(Glob, SetsExcludeAndBadPatternsAreNamed) {
    std::string error;
    auto set = GlobSet::make({"src/**", "test/**", "!**/*.snap"}, &error);
    // ASSERT rather than EXPECT, as the lines below dereference `set`.
    ASSERT_TRUE(set) << error;
    EXPECT_TRUE(set->matches("src/a.ts"));
    EXPECT_TRUE(set->matches("test/a.test.ts"));
    EXPECT_FALSE(set->matches("test/__snapshots__/a.snap"));
    EXPECT_FALSE(set->matches("README.md"));

    const std::pair<const char*, const char*> bad[] = {
        {"", "an empty pattern"},
        {"src//a", "'src//a' has an empty path segment"},
        {"../x", "'../x' may not hold '.' or '..'"},
        {"src/a**", "'src/a**': '**' must be a whole path segment"},
        {"[ab", "'[ab' has an unclosed '['"},
    };
    for (const auto& [pattern, why] : bad) {
        EXPECT_FALSE(GlobSet::make({"ok/**", pattern}, &error)) << pattern;
        EXPECT_EQ(error, why);
    }
}

}  // namespace
}  // namespace trelvanic::globs
