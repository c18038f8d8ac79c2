/*
 * Tests check format_double, to_compact and to_pretty against exact expected text, so a change in
 * digits, escapes, spacing or member order fails here.
 */
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "json/reader.hpp"

namespace trelvanic::json {
namespace {

TEST(JsonWriter, FormatsDoublesInShortestForm) {
    struct Case {
        double value;
        const char* text;
    } cases[] = {
        {1.5, "1.5"},         {100.0, "100.0"},
        {0.00001, "0.00001"}, {1e15, "1000000000000000.0"},
        {1e16, "1e16"},       {1e-6, "1e-6"},
        {1.5e300, "1.5e300"}, {-2.5e-7, "-2.5e-7"},
        {-0.0, "-0.0"},       {0.1, "0.1"},
        {123.456, "123.456"}, {1.8446744073709552e19, "1.8446744073709552e19"},
    };
    // The expected text is streamed too, so a failure names its row of the table.
    for (const auto& c : cases) EXPECT_EQ(format_double(c.value), c.text) << c.text;
    EXPECT_EQ(format_double(1e20, true), "1e+20");
    EXPECT_EQ(format_double(1e-7, true), "1e-7");
}

TEST(JsonWriter, CompactEscapesOnlyWhatItMust) {
    // The explicit length 13 covers the whole input, counting the two UTF-8 bytes of one letter
    // separately.
    nlohmann::json v = {{"s", std::string("q\"\\/\xC3\xA9\b\f\n\r\t\x01\x1f", 13)}, {"n", nullptr}};
    EXPECT_EQ(to_compact(v), R"({"n":null,"s":"q\"\\/)"
                             "\xC3\xA9"
                             R"(\b\f\n\r\t\u0001\u001f"})");
    // Number kinds survive a read and write: 1.50 drops its spare zero, -0 stays a negative
    // double, and 18446744073709551615 (2^64 - 1) keeps digits a double would round.
    auto parsed = parse(R"([1.50,-0,1e2,-7,18446744073709551615])");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(to_compact(*parsed), "[1.5,-0.0,100.0,-7,18446744073709551615]");
}

TEST(JsonWriter, PrettyUsesTwoSpacesAndNoFinalNewline) {
    nlohmann::json v = {
        {"a", nlohmann::json::array()}, {"b", {{"c", 1}}}, {"d", nlohmann::json::object()}, {"e", {1, "x"}}};
    EXPECT_EQ(to_pretty(v),
              "{\n  \"a\": [],\n  \"b\": {\n    \"c\": 1\n  },\n  \"d\": {},\n  \"e\": [\n    1,\n    "
              "\"x\"\n  ]\n}");
    // Inserting z before a tells insertion order from sorted order.
    nlohmann::ordered_json o;
    o["z"] = 1;
    o["a"] = 2;
    EXPECT_EQ(to_pretty(o), "{\n  \"z\": 1,\n  \"a\": 2\n}");
}

}  // namespace
}  // namespace trelvanic::json
