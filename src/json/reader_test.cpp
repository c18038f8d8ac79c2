/*
 * Exercises the reader mainly through whole-document parses and compares the outcome as text. A
 * failed parse is compared by its full message, position included, and a successful one by its
 * compact rendering, so the accepted cases depend on the writer as well. The corpus test needs a
 * directory of sample files and judges each by its name prefix. Debug quoting is checked on its
 * own, without parsing.
 */
#include "json/reader.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "json/writer.hpp"
#include "support/fixture.hpp"

namespace trelvanic::json {
namespace {

// Folds both outcomes into one string. The "OK " prefix keeps a success distinct from an error
// message, so a case that wrongly parses shows the value it produced.
std::string error_of(std::string_view text) {
    auto v = parse(text);
    return v ? std::string("OK ") + to_compact(*v) : v.error().message();
}

// Columns count bytes from 1. At end of input the position is the last byte read, so the five
// bytes of {"a": give column 5. Bad UTF-8 is noticed only at the closing quote: the 0xFF byte sits
// in column 7 but the error says 8.
TEST(JsonReader, ReportsDescriptionAndPosition) {
    struct Case {
        std::string input;
        std::string expected;
    } cases[] = {
        {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
        {"{} x", "trailing characters at line 1 column 4"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {R"({"a":1,})", "trailing comma at line 1 column 8"},
        {R"({"a" 1})", "expected `:` at line 1 column 6"},
        {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"tru}", "expected ident at line 1 column 4"},
        {"hello", "expected value at line 1 column 1"},
        {"01", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"[1.]", "invalid number at line 1 column 4"},
        {"[1e]", "invalid number at line 1 column 4"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"1e999", "number out of range at line 1 column 5"},
        {R"("\q")", "invalid escape at line 1 column 3"},
        {R"(["\u12"])", "invalid escape at line 1 column 8"},
        {R"("\u12")", "EOF while parsing a string at line 1 column 6"},
        {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
        {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
        {R"("\ud800x")", "unexpected end of hex escape at line 1 column 8"},
        {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"{\n  \"a\": 1,\n  \"b\" 2\n}", "expected `:` at line 3 column 7"},
        {"{\"a\":\"\xff\"}", "invalid unicode code point at line 1 column 8"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.input), c.expected) << c.input;
}

// Object keys come out sorted, hence "a" before "b". The integer 18446744073709551616 is one past
// the unsigned 64-bit maximum and falls back to floating point, as does -0, which keeps its sign
// that way.
TEST(JsonReader, ReadsValuesWithLastRepeatedKeyWinning) {
    EXPECT_EQ(error_of(R"({"b":1,"a":[true,null,"x"],"b":2})"), R"(OK {"a":[true,null,"x"],"b":2})");
    EXPECT_EQ(error_of(R"("\ud83d\ude00 \u00e9\n")"), "OK \"\xF0\x9F\x98\x80 \xC3\xA9\\n\"");
    EXPECT_EQ(error_of("[18446744073709551615,-9223372036854775808,18446744073709551616,-0,1.50]"),
              "OK [18446744073709551615,-9223372036854775808,1.8446744073709552e19,-0.0,1.5]");
}

// The 128th bracket is the one refused, so 127 levels is the deepest input that parses.
TEST(JsonReader, BoundsNesting) {
    std::string ok = std::string(127, '[') + std::string(127, ']');
    EXPECT_TRUE(parse(ok).has_value());
    std::string deep = std::string(128, '[') + std::string(128, ']');
    EXPECT_EQ(error_of(deep), "recursion limit exceeded at line 1 column 128");
    // Far deeper input fails the same way instead of exhausting the stack.
    EXPECT_EQ(error_of(std::string(100000, '[')), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonReader, ConformanceCorpus) {
    std::filesystem::path dir(JSON_CORPUS_DIR);
    SKIP_UNLESS_PRESENT(std::filesystem::exists(dir), "the JSON corpus " + dir.string());
    int checked = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::string name = entry.path().filename().string();
        // Binary mode keeps line endings and control bytes exactly as stored.
        std::ifstream f(entry.path(), std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        auto result = parse(ss.str());  // every file, i_ included, must not crash
        if (name.starts_with("y_")) {
            // The streamed operands are evaluated only when the expectation fails, so error() is
            // not called on a result that holds a value.
            EXPECT_TRUE(result.has_value()) << name << ": " << result.error().message();
        }
        if (name.starts_with("n_")) {
            EXPECT_FALSE(result.has_value()) << name;
        }
        ++checked;
    }
    // Without this floor, an empty directory would pass with nothing checked.
    EXPECT_GT(checked, 300);
}

TEST(JsonReader, DebugQuoteEscapesLikeADiagnostic) {
    EXPECT_EQ(debug_quote("a\"b\n"), R"("a\"b\n")");
    // The explicit length keeps the trailing NUL, which a plain C string conversion would drop.
    EXPECT_EQ(debug_quote(std::string("\x01\x1f\x7f\t\0", 5)), R"("\u{1}\u{1f}\u{7f}\t\0")");
    EXPECT_EQ(debug_quote("line\nand\ttab, \xC3\xA9"), "\"line\\nand\\ttab, \xC3\xA9\"");
}

}  // namespace
}  // namespace trelvanic::json
