#include "base/suggest.hpp"

#include <gtest/gtest.h>

namespace trelvanic::suggest {
namespace {

TEST(Suggest, DistanceCountsSwapsAndIgnoresCase) {
    const struct {
        const char* a;
        const char* b;
        std::size_t d;
    } cases[] = {
        {"build", "build", 0}, {"biuld", "build", 1}, {"BUILD", "build", 0}, {"utill", "util", 1},
        {"", "abc", 3},        {"test", "tset", 1},   {"lint", "build", 4},  {"ca", "abc", 3},
    };
    for (const auto& c : cases) EXPECT_EQ(distance(c.a, c.b), c.d) << c.a << " " << c.b;
}

TEST(Suggest, CloseNamesAreFewNearAndOrdered) {
    std::vector<std::string> names = {"build", "bundle", "guild", "test", "Build", "build", "lint"};
    EXPECT_EQ(close_names("biuld", names), (std::vector<std::string>{"Build", "build"}));
    EXPECT_EQ(close_names("build", names), (std::vector<std::string>{"Build", "guild"}));
    EXPECT_EQ(close_names("deploy", names), std::vector<std::string>{});
    EXPECT_EQ(close_names("tset", names, 1), std::vector<std::string>{"test"});
    EXPECT_EQ(did_you_mean({"a"}), "did you mean 'a'?");
    EXPECT_EQ(did_you_mean({"a", "b"}), "did you mean 'a' or 'b'?");
    EXPECT_EQ(did_you_mean({"a", "b", "c"}), "did you mean 'a', 'b' or 'c'?");
    EXPECT_EQ(did_you_mean({}), "");
}

}  // namespace
}  // namespace trelvanic::suggest
