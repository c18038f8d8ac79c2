/*
 * Checks request parsing, response lines, the payload records and the debug rendering against
 * fixed texts. Request cases go through outcome, which turns a parse result, good or bad, into one
 * string, so a case is just an input and its expected text. Many come from a reference table read
 * at run time, whose cells strip_ticks and unmark turn back into raw input. The payload and
 * response cases compare compact JSON text, which also pins the order of the members.
 */
#include "mcp/protocol.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/text.hpp"
#include "json/writer.hpp"
#include "support/fixture.hpp"

namespace trelvanic::mcp {
namespace {

std::string outcome(std::string_view line) {
    auto r = parse_request(line);
    if (!r) {
        EXPECT_EQ(r.error().code, -32600);
        const std::string prefix = "Invalid JSON: ";
        // A search from the right that starts at position 0 can match nowhere but at the start, so
        // this is a prefix test.
        EXPECT_EQ(r.error().message.rfind(prefix, 0), 0u);
        return r.error().message.substr(prefix.size());
    }
    return "OK jsonrpc=\"" + r->jsonrpc + "\" method=\"" + r->method +
           "\" id=" + (r->id ? json::to_compact(*r->id) : "(none)") +
           " params=" + (r->params ? json::to_compact(*r->params) : "(none)");
}

// Replaces the ⟨U+XXXX⟩ markers of the reference table with the characters.
std::string unmark(std::string s) {
    // The opening bracket U+27E8 and the closing U+27E9 take three bytes each in UTF-8, hence the
    // end + 3 below. A cell holding ⟨U+0041⟩ becomes A. The text between the brackets is read as
    // hexadecimal.
    const std::string open = "\xE2\x9F\xA8U+";
    for (std::size_t at; (at = s.find(open)) != std::string::npos;) {
        std::size_t end = s.find("\xE2\x9F\xA9", at);
        auto cp = static_cast<char32_t>(
            std::stoul(s.substr(at + open.size(), end - at - open.size()), nullptr, 16));
        std::string ch;
        if (cp == 0)
            ch.push_back('\0');
        else
            text::append_utf8(ch, cp);
        s.replace(at, end + 3 - at, ch);
    }
    return s;
}

std::string strip_ticks(std::string cell) {
    // The double form must be tried first, since such a cell also starts and ends with a single
    // backtick. It lets a cell hold a backtick itself: "`` a`b ``" is 9 bytes long and yields the
    // 3 bytes "a`b".
    if (cell.starts_with("`` ") && cell.ends_with(" ``")) return cell.substr(3, cell.size() - 6);
    if (cell.starts_with('`') && cell.ends_with('`')) return cell.substr(1, cell.size() - 2);
    return cell;
}

TEST(JsonRequest, ReferenceTable) {
    std::ifstream f(REQUEST_REFERENCE_TABLE);
    SKIP_UNLESS_PRESENT(f.good(), std::string("the reference table ") + REQUEST_REFERENCE_TABLE);
    int rows = 0;
    for (std::string row; std::getline(f, row);) {
        if (!row.starts_with("| `")) continue;
        // Drops the leading "| " and the trailing " |". The first " | " that remains then parts
        // input from expectation, so an input cell can't contain that sequence.
        std::string body = row.substr(2, row.size() - 4);
        std::size_t sep = body.find(" | ");
        std::string input_cell = body.substr(0, sep);
        std::string expected = strip_ticks(body.substr(sep + 3));
        std::string input;
        // A multiplication sign marks a cell that describes its input instead of quoting it. The
        // count follows the first "+ ", and stoi stops at the sign: "+ 128×" gives 128, so 128
        // opening and 128 closing brackets.
        if (input_cell.find("\xC3\x97") != std::string::npos) {
            // "`prefix` + N×`[` + N×`]` + `}`"
            int n = std::stoi(input_cell.substr(input_cell.find("+ ") + 2));
            input = R"({"jsonrpc":"2.0","method":"ping","params":)" +
                    std::string(static_cast<std::size_t>(n), '[') +
                    std::string(static_cast<std::size_t>(n), ']') + "}";
        } else {
            input = unmark(strip_ticks(input_cell));
        }
        std::string got = outcome(input);
        // The ellipsis is three bytes in UTF-8. Without it the expected text is a prefix, so the
        // actual text is cut to the same length before the two are compared.
        if (expected.ends_with("\xE2\x80\xA6")) {  // a long value shown cut short
            expected = expected.substr(0, expected.size() - 3);
            got = got.substr(0, expected.size());
        }
        EXPECT_EQ(got, expected) << "input: " << input;
        ++rows;
    }
    // A table whose rows no longer match the pattern above would compare nothing and pass, so a
    // minimum number of rows is required.
    EXPECT_GT(rows, 90);
}

TEST(JsonRequest, IssueExamples) {
    // A missing member is reported where the object closes: the brace is the 24th character. A
    // wrong type is reported at the value, here the 5 in column 12.
    EXPECT_EQ(outcome(R"({"jsonrpc":"2.0","id":1})"), "missing field `method` at line 1 column 24");
    EXPECT_EQ(outcome(R"({"jsonrpc":5,"method":"ping"})"),
              "invalid type: integer `5`, expected a string at line 1 column 12");
    // The array form takes its elements in the order jsonrpc, id, method, params.
    EXPECT_EQ(outcome(R"(["2.0",3,"ping",null])"), R"(OK jsonrpc="2.0" method="ping" id=3 params=(none))");
    EXPECT_EQ(outcome(R"({"jsonrpc":"2.0","method":"x","extra":[1,{"a":2}],"params":{"b":1,"a":2}})"),
              R"(OK jsonrpc="2.0" method="x" id=(none) params={"a":2,"b":1})");
}

TEST(JsonRequest, UnknownMembersAreSkippedNotRead) {
    const std::string tail = R"("jsonrpc":"2.0","method":"ping"})";
    const std::string ok = R"(OK jsonrpc="2.0" method="ping" id=(none) params=(none))";
    // Values of unknown members are checked for grammar but not converted, so a number beyond the
    // range of a double, a lone surrogate and 300 nested arrays all pass.
    EXPECT_EQ(outcome(R"({"x":1e999,)" + tail), ok);
    EXPECT_EQ(outcome(R"({"x":"\udc00",)" + tail), ok);
    EXPECT_EQ(outcome("{\"x\":" + std::string(300, '[') + std::string(300, ']') + "," + tail), ok);
    // Broken grammar still fails inside a skipped value, at the offending character: the bracket
    // after the stray comma is the 9th.
    EXPECT_EQ(outcome(R"({"x":[1,],)" + tail), "expected value at line 1 column 9");
    EXPECT_EQ(outcome(R"({"x":{"a":1,},)" + tail), "key must be a string at line 1 column 13");
    EXPECT_EQ(outcome(R"({"x":[1 2],)" + tail), "expected `,` or `]` at line 1 column 9");
    EXPECT_EQ(outcome(R"({"x":1.,)" + tail), "invalid number at line 1 column 8");
    EXPECT_EQ(outcome(R"({"x":"\q",)" + tail), "invalid escape at line 1 column 8");
}

TEST(JsonResponse, Lines) {
    EXPECT_EQ(JsonResponse::success(Value(1), Value::object()).to_line(),
              R"({"jsonrpc":"2.0","id":1,"result":{}})");
    EXPECT_EQ(JsonResponse::success(std::nullopt, Value::object()).to_line(),
              R"({"jsonrpc":"2.0","result":{}})");
    EXPECT_EQ(JsonResponse::failure(std::nullopt, JsonError::method_not_found("x")).to_line(),
              R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found: x"}})");
    // The line feed inside the string leaves as an escape, which keeps the response on one line.
    EXPECT_EQ(JsonResponse::success(Value("s"), Value{{"t", "a\nb"}}).to_line(),
              R"({"jsonrpc":"2.0","id":"s","result":{"t":"a\nb"}})");
    EXPECT_EQ(FALLBACK_LINE.size(), 92u);
}

TEST(Payload, RecordsAsJson) {
    EXPECT_EQ(json::to_compact(Resource::make("u", "n").to_json()), R"({"name":"n","uri":"u"})");
    // Capital T sorts before the underscore in byte order, so mimeType precedes mime_type;
    // inputSchema precedes input_schema for the same reason.
    EXPECT_EQ(json::to_compact(Resource::make("u", "n").with_description("d").with_mime_type("m").to_json()),
              R"({"description":"d","mimeType":"m","mime_type":"m","name":"n","uri":"u"})");
    // A resource without text has no "text" member at all, rather than an empty one.
    EXPECT_EQ(json::to_compact(Content::make_resource("u", std::nullopt).to_json()),
              R"({"type":"resource","uri":"u"})");
    EXPECT_EQ(json::to_compact(Content::make_text("x").to_json()), R"({"text":"x","type":"text"})");
    EXPECT_EQ(json::to_compact(capabilities_json()), R"({"resources":{},"tools":{}})");
    // The version is spelled out here, so this expectation has to change together with the one
    // ServerInfo reports.
    EXPECT_EQ(
        json::to_compact(ServerInfo::current().to_json()),
        R"({"instructions":"Monorepo task runner for AI assistants","name":"trelvanic","version":"2026.3.1"})");
    EXPECT_EQ(json::to_compact(Tool::make("t", "d", Value::object()).to_json()),
              R"({"description":"d","inputSchema":{},"input_schema":{},"name":"t"})");
}

TEST(DebugRender, MatchesDiagnosticForm) {
    struct Case {
        Value value;
        std::string text;
    } cases[] = {
        {Value("x"), R"(String("x"))"},
        {Value::parse(R"([1,null])"), "Array [Number(1), Null]"},
        {Value::parse(R"({"b":1,"a":"q\"\\"})"), R"(Object {"a": String("q\"\\"), "b": Number(1)})"},
        {Value(true), "Bool(true)"},
        {Value(1.5), "Number(1.5)"},
        {Value(-3), "Number(-3)"},
        {Value::object(), "Object {}"},
        {Value::array(), "Array []"},
        {Value(nullptr), "Null"},
        {Value("line\nand\ttab, \xC3\xA9"), "String(\"line\\nand\\ttab, \xC3\xA9\")"},
    };
    // Control characters and quotes come out escaped, while the two-byte é passes through
    // unchanged.
    for (const auto& c : cases) EXPECT_EQ(debug_render(c.value), c.text);
}

}  // namespace
}  // namespace trelvanic::mcp
