/*
 * Parses JSON by recursive descent, either into a Value or by skipping a value while checking its
 * syntax. The methods share one cursor, index_, and pass an error up with the line and column
 * where it was noticed. Containers are read by a loop around has_next_element or has_next_key and
 * closed by end_seq or end_map, which consume the bracket that the loop left unread. parse() runs
 * the whole path on a text and demands that nothing but whitespace follows the value.
 * describe_found and debug_quote put a found value into words for type errors.
 */
#include "json/reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/try.hpp"
#include "json/writer.hpp"

namespace trelvanic::json {

namespace {
// The descriptions carry no position; error() and peek_error() add it.
constexpr const char* EOF_LIST = "EOF while parsing a list";
constexpr const char* EOF_OBJECT = "EOF while parsing an object";
constexpr const char* EOF_STRING = "EOF while parsing a string";
constexpr const char* EOF_VALUE = "EOF while parsing a value";
constexpr const char* EXPECTED_COLON = "expected `:`";
constexpr const char* EXPECTED_LIST_COMMA = "expected `,` or `]`";
constexpr const char* EXPECTED_OBJECT_COMMA = "expected `,` or `}`";
constexpr const char* EXPECTED_IDENT = "expected ident";
constexpr const char* EXPECTED_VALUE = "expected value";
constexpr const char* INVALID_ESCAPE = "invalid escape";
constexpr const char* INVALID_NUMBER = "invalid number";
constexpr const char* OUT_OF_RANGE = "number out of range";
constexpr const char* INVALID_CODE_POINT = "invalid unicode code point";
constexpr const char* CONTROL_CHAR = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr const char* KEY_NOT_STRING = "key must be a string";
constexpr const char* LONE_SURROGATE = "lone leading surrogate in hex escape";
constexpr const char* TRAILING_COMMA = "trailing comma";
constexpr const char* TRAILING_CHARS = "trailing characters";
constexpr const char* END_OF_HEX = "unexpected end of hex escape";
constexpr const char* RECURSION = "recursion limit exceeded";

// End of input counts as no digit, so digit loops stop there without a check of their own.
bool is_digit(std::optional<unsigned char> c) {
    return c && *c >= '0' && *c <= '9';
}

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::string ParseError::message() const {
    return fmt::format("{} at line {} column {}", description, line, column);
}

// Keeps the three kinds apart in the Value: 1 is stored as unsigned, -1 as signed and 1.0 as
// floating point.
Value Number::to_value() const {
    switch (kind) {
        case Kind::Unsigned:
            return Value(u);
        case Kind::Signed:
            return Value(i);
        case Kind::Float:
            return Value(f);
    }
    return Value();
}

// Scalars are named with their value, as in "boolean `true`", containers by their kind alone, so
// the text does not grow with an array or a map.
std::string describe_found(const Value& v) {
    switch (v.type()) {
        case Value::value_t::null:
            return "null";
        case Value::value_t::boolean:
            return fmt::format("boolean `{}`", v.get<bool>());
        case Value::value_t::number_integer:
            return fmt::format("integer `{}`", v.get<std::int64_t>());
        case Value::value_t::number_unsigned:
            return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case Value::value_t::number_float:
            return fmt::format("floating point `{}`", format_double(v.get<double>(), true));
        case Value::value_t::string:
            return "string " + debug_quote(v.get_ref<const std::string&>());
        case Value::value_t::array:
            return "sequence";
        default:
            return "map";
    }
}

Reader::Position Reader::position_of(std::size_t i) const {
    std::string_view before = s_.substr(0, i);
    std::size_t nl = before.rfind('\n');
    std::size_t start_of_line = nl == std::string_view::npos ? 0 : nl + 1;
    std::size_t line = 1 + static_cast<std::size_t>(std::count(
                               before.begin(), before.begin() + static_cast<long>(start_of_line), '\n'));
    return {line, i - start_of_line};
}

// For a fault in a byte already consumed: index_ stands just past it, so the column is that byte's
// own, counted from 1.
ParseError Reader::error(std::string description) const {
    Position p = position_of(index_);
    return {std::move(description), p.line, p.column};
}

// For a fault in a byte seen but not consumed, which is counted as if it were. In "[1 2]" the
// cursor stands at 3 before the "2", and the error says column 4. At end of input the position is
// held at the size of the text.
ParseError Reader::peek_error(std::string description) const {
    Position p = position_of(std::min(s_.size(), index_ + 1));
    return {std::move(description), p.line, p.column};
}

ParseError Reader::fix(ParseError e) const {
    if (e.line == 0) {
        Position p = position_of(index_);
        e.line = p.line;
        e.column = p.column;
    }
    return e;
}

// The optional tells end of input from a NUL byte in the text, and the unsigned type keeps bytes
// from 0x80 up from comparing as negative.
std::optional<unsigned char> Reader::peek() const {
    if (index_ < s_.size()) return static_cast<unsigned char>(s_[index_]);
    return std::nullopt;
}

std::optional<unsigned char> Reader::next_char() {
    auto c = peek();
    if (c) ++index_;
    return c;
}

// Returns the first other byte without consuming it, so the caller can still choose between
// error() and peek_error().
std::optional<unsigned char> Reader::parse_whitespace() {
    while (auto c = peek()) {
        if (*c == ' ' || *c == '\n' || *c == '\t' || *c == '\r') {
            ++index_;
        } else {
            return c;
        }
    }
    return std::nullopt;
}

// The first letter was consumed by the caller, so `rest` is "ull" for null. "nul" at the end of
// the text fails as EOF_VALUE, "nulx" as EXPECTED_IDENT.
ParseResult<void> Reader::parse_ident(std::string_view rest) {
    for (char expected : rest) {
        auto c = next_char();
        if (!c) return std::unexpected(error(EOF_VALUE));
        if (*c != static_cast<unsigned char>(expected)) return std::unexpected(error(EXPECTED_IDENT));
    }
    return {};
}

// Bounds the recursion through parse_value, and with it the use of the call stack. The level that
// brings the counter to 0 is refused: starting from 3, two levels fit. A refused level puts its
// count back, because its caller returns without calling leave_nested.
ParseResult<void> Reader::enter_nested() {
    if (--remaining_depth_ == 0) {
        ++remaining_depth_;
        return std::unexpected(peek_error(RECURSION));
    }
    return {};
}

// Number grammar, consuming exactly as far as needed to notice each fault.
// `start` of the token is where the digits begin (after any '-').
ParseResult<Number> Reader::parse_number(bool positive) {
    std::size_t start = index_;
    auto c = next_char();
    if (!c) return std::unexpected(error(EOF_VALUE));
    std::uint64_t significand = 0;
    bool overflow = false;
    if (*c == '0') {
        // No leading zeros: "01" fails here, while "0" and "0.5" go on.
        if (is_digit(peek())) return std::unexpected(peek_error(INVALID_NUMBER));
    } else if (*c >= '1' && *c <= '9') {
        significand = *c - '0';
        while (is_digit(peek())) {
            unsigned digit = *peek() - '0';
            ++index_;
            // Tests before multiplying, so the significand cannot wrap. The maximum is
            // 18446744073709551615: with 1844674407370955161 read so far, a final 5 still fits and
            // a final 6 does not. After an overflow the remaining digits are consumed all the
            // same, as finish_float needs the whole token.
            if (significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
            if (!overflow) significand = significand * 10 + digit;
        }
    } else {
        return std::unexpected(error(INVALID_NUMBER));
    }
    auto p = peek();
    // A fraction or an exponent makes the number floating point even when its value is whole, as
    // in 1.0 or 1e2.
    if (p && (*p == '.' || *p == 'e' || *p == 'E')) return parse_float_tail(positive, start);
    // An integer beyond 64 bits is converted from its text, since the significand stopped growing
    // at the overflow.
    if (overflow) return finish_float(positive, start);
    Number n;
    if (positive) {
        n.kind = Number::Kind::Unsigned;
        n.u = significand;
    } else if (significand == 0) {
        n.kind = Number::Kind::Float;
        // An integer has no negative zero, so "-0" becomes a float to keep its sign.
        n.f = -0.0;
    } else if (significand <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
        n.kind = Number::Kind::Signed;
        // The unsigned subtraction wraps by definition: for 5 it gives 2^64 - 5, which the cast
        // turns into -5, and the lowest value needs no case of its own.
        n.i = static_cast<std::int64_t>(0 - significand);
    } else {
        n.kind = Number::Kind::Float;
        // Fits 64 bits without a sign but not with one, so it is rounded to the nearest double.
        n.f = -static_cast<double>(significand);
    }
    return n;
}

// Checks the grammar and moves the cursor to the end of the token; the value comes from
// finish_float. The next byte must be ".", "e" or "E", which parse_number has made sure of.
ParseResult<Number> Reader::parse_float_tail(bool positive, std::size_t start) {
    if (*peek() == '.') {
        ++index_;
        bool any = false;
        while (is_digit(peek())) {
            ++index_;
            any = true;
        }
        // At least one digit must follow the point: "1.x" is an invalid number, and "1." at the
        // end of the text is an unexpected end.
        if (!any) {
            if (peek()) return std::unexpected(peek_error(INVALID_NUMBER));
            return std::unexpected(peek_error(EOF_VALUE));
        }
    }
    auto p = peek();
    if (p && (*p == 'e' || *p == 'E')) {
        ++index_;
        auto sign = peek();
        if (sign && (*sign == '+' || *sign == '-')) ++index_;
        // The first exponent digit is required, so it is consumed and checked by itself; "1e+" at
        // the end of the text fails here.
        auto d = next_char();
        if (!d) return std::unexpected(error(EOF_VALUE));
        if (*d < '0' || *d > '9') return std::unexpected(error(INVALID_NUMBER));
        while (is_digit(peek())) ++index_;
    }
    return finish_float(positive, start);
}

ParseResult<Number> Reader::finish_float(bool positive, std::size_t start) {
    // strtod needs a terminated string, which a view into the text is not. The token holds only
    // what the grammar accepted, so forms such as hexadecimal or "inf" do not reach strtod.
    std::string token(s_.substr(start, index_ - start));
    errno = 0;
    double value = std::strtod(token.c_str(), nullptr);
    // 1e400 overflows to infinity and is refused; an underflow such as 1e-400 is not an error.
    if (std::isinf(value)) return std::unexpected(error(OUT_OF_RANGE));
    Number n;
    n.kind = Number::Kind::Float;
    // The token begins after the "-", so the sign is applied here; "-0.0" keeps its sign too.
    n.f = positive ? value : -value;
    return n;
}

ParseResult<std::uint16_t> Reader::decode_hex_escape() {
    if (s_.size() - index_ < 4) {
        // Moves to the end so that the error points there and not at the start of the escape.
        index_ = s_.size();
        return std::unexpected(error(EOF_STRING));
    }
    int value = 0;
    bool ok = true;
    for (int k = 0; k < 4; ++k) {
        int h = hex_value(static_cast<unsigned char>(s_[index_ + static_cast<std::size_t>(k)]));
        if (h < 0) ok = false;
        value = value * 16 + (h < 0 ? 0 : h);
    }
    // All four bytes are consumed before a bad digit is reported, so the error's column is that of
    // the fourth, whichever one was wrong.
    index_ += 4;
    if (!ok) return std::unexpected(error(INVALID_ESCAPE));
    return static_cast<std::uint16_t>(value);
}

// Called with the backslash already consumed; appends the decoded character to `out`.
ParseResult<void> Reader::parse_escape(std::string& out) {
    auto c = next_char();
    if (!c) return std::unexpected(error(EOF_STRING));
    switch (*c) {
        case '"':
            out.push_back('"');
            return {};
        case '\\':
            out.push_back('\\');
            return {};
        case '/':
            out.push_back('/');
            return {};
        case 'b':
            out.push_back('\b');
            return {};
        case 'f':
            out.push_back('\f');
            return {};
        case 'n':
            out.push_back('\n');
            return {};
        case 'r':
            out.push_back('\r');
            return {};
        case 't':
            out.push_back('\t');
            return {};
        case 'u':
            break;
        default:
            return std::unexpected(error(INVALID_ESCAPE));
    }
    TRY_ASSIGN(n, decode_hex_escape());
    // A trailing surrogate cannot come first.
    if (n >= 0xDC00 && n <= 0xDFFF) return std::unexpected(error(LONE_SURROGATE));
    // Outside the surrogate range the unit is the code point itself.
    if (n < 0xD800 || n > 0xDBFF) {
        text::append_utf8(out, n);
        return {};
    }
    // A leading surrogate must be followed by an escaped trailing one.
    for (char expected : {'\\', 'u'}) {
        auto p = peek();
        if (!p) return std::unexpected(error(EOF_STRING));
        ++index_;
        if (*p != static_cast<unsigned char>(expected)) return std::unexpected(error(END_OF_HEX));
    }
    TRY_ASSIGN(n2, decode_hex_escape());
    if (n2 < 0xDC00 || n2 > 0xDFFF) return std::unexpected(error(LONE_SURROGATE));
    // Each surrogate carries ten bits. For D83D and DE00 these are 0x3D and 0x200, which combine
    // to 0xF600, and adding 0x10000 gives U+1F600.
    char32_t cp = ((static_cast<char32_t>(n - 0xD800) << 10) | static_cast<char32_t>(n2 - 0xDC00)) + 0x10000;
    text::append_utf8(out, cp);
    return {};
}

// Starts after the opening quote and consumes the closing one. Serves for string values and for
// object keys.
ParseResult<std::string> Reader::parse_string_body() {
    std::string out;
    while (true) {
        std::size_t run = index_;
        while (index_ < s_.size()) {
            auto b = static_cast<unsigned char>(s_[index_]);
            if (b == '"' || b == '\\' || b < 0x20) break;
            ++index_;
        }
        // Ordinary bytes are copied a run at a time; a run ends at a quote, a backslash, a control
        // character or the end of the text.
        out.append(s_.substr(run, index_ - run));
        auto c = peek();
        if (!c) return std::unexpected(error(EOF_STRING));
        ++index_;
        if (*c == '"') break;
        if (*c == '\\') {
            TRY(parse_escape(out));
            continue;
        }
        return std::unexpected(error(CONTROL_CHAR));
    }
    // Checked once over the finished string, so an invalid byte is reported at the closing quote
    // and not where it stands.
    if (!text::is_valid_utf8(out)) return std::unexpected(error(INVALID_CODE_POINT));
    return out;
}

// Tells whether an element follows and consumes the comma before it, but leaves "]" to end_seq.
// `first` belongs to the caller's loop and starts as true, because the first element has no comma
// before it. For "[,1]" this returns true, and parse_value then rejects the comma.
ParseResult<bool> Reader::has_next_element(bool& first) {
    auto c = parse_whitespace();
    if (!c) return std::unexpected(peek_error(EOF_LIST));
    if (*c == ']') return false;
    if (first) {
        first = false;
        return true;
    }
    if (*c == ',') {
        eat();
        auto n = parse_whitespace();
        if (!n) return std::unexpected(peek_error(EOF_VALUE));
        // In "[1,]" the bracket after the comma gets an error of its own, ahead of the "expected
        // value" that parse_value would give.
        if (*n == ']') return std::unexpected(peek_error(TRAILING_COMMA));
        return true;
    }
    return std::unexpected(peek_error(EXPECTED_LIST_COMMA));
}

// Like has_next_element, for keys: true means that the cursor stands on the opening quote, which
// the caller consumes before parse_string_body.
ParseResult<bool> Reader::has_next_key(bool& first) {
    auto c = parse_whitespace();
    if (!c) return std::unexpected(peek_error(EOF_OBJECT));
    if (*c == '}') return false;
    if (first) {
        first = false;
        if (*c == '"') return true;
        return std::unexpected(peek_error(KEY_NOT_STRING));
    }
    if (*c == ',') {
        eat();
        auto n = parse_whitespace();
        if (!n) return std::unexpected(peek_error(EOF_VALUE));
        if (*n == '"') return true;
        if (*n == '}') return std::unexpected(peek_error(TRAILING_COMMA));
        return std::unexpected(peek_error(KEY_NOT_STRING));
    }
    return std::unexpected(peek_error(EXPECTED_OBJECT_COMMA));
}

ParseResult<void> Reader::parse_object_colon() {
    auto c = parse_whitespace();
    if (!c) return std::unexpected(peek_error(EOF_OBJECT));
    if (*c != ':') return std::unexpected(peek_error(EXPECTED_COLON));
    eat();
    return {};
}

// Consumes the "]" that has_next_element left. A caller that stops reading before the end of the
// list gets TRAILING_CHARS for the element it did not read.
ParseResult<void> Reader::end_seq() {
    auto c = parse_whitespace();
    if (!c) return std::unexpected(peek_error(EOF_LIST));
    if (*c == ']') {
        eat();
        return {};
    }
    // The comma is consumed to see what follows: directly before "]" it is a trailing comma,
    // otherwise more elements are left.
    if (*c == ',') {
        eat();
        auto n = parse_whitespace();
        if (n && *n == ']') return std::unexpected(peek_error(TRAILING_COMMA));
    }
    return std::unexpected(peek_error(TRAILING_CHARS));
}

ParseResult<void> Reader::end_map() {
    auto c = parse_whitespace();
    if (!c) return std::unexpected(peek_error(EOF_OBJECT));
    if (*c == '}') {
        eat();
        return {};
    }
    // Here the comma itself is the fault reported, whatever follows it.
    if (*c == ',') return std::unexpected(peek_error(TRAILING_COMMA));
    return std::unexpected(peek_error(TRAILING_CHARS));
}

ParseResult<void> Reader::end() {
    if (parse_whitespace()) return std::unexpected(peek_error(TRAILING_CHARS));
    return {};
}

ParseResult<Value> Reader::parse_array() {
    TRY(enter_nested());
    eat();
    Value arr = Value::array();
    // A failure is kept and not returned at once, so that the steps after the loop run on both
    // ways out.
    std::optional<ParseError> failure;
    bool first = true;
    while (true) {
        auto more = has_next_element(first);
        if (!more) {
            failure = more.error();
            break;
        }
        if (!*more) break;
        auto v = parse_value();
        if (!v) {
            failure = v.error();
            break;
        }
        arr.push_back(std::move(*v));
    }
    // Also after a failure, to balance the enter_nested above.
    leave_nested();
    auto closed = end_seq();
    // The first failure wins over whatever end_seq found after it.
    if (failure) return std::unexpected(fix(*failure));
    if (!closed) return std::unexpected(closed.error());
    return arr;
}

ParseResult<Value> Reader::parse_object() {
    TRY(enter_nested());
    eat();
    Value obj = Value::object();
    std::optional<ParseError> failure;
    bool first = true;
    while (true) {
        auto more = has_next_key(first);
        if (!more) {
            failure = more.error();
            break;
        }
        if (!*more) break;
        // Consumes the quote on which has_next_key stopped.
        eat();
        auto key = parse_string_body();
        if (!key) {
            failure = key.error();
            break;
        }
        if (auto colon = parse_object_colon(); !colon) {
            failure = colon.error();
            break;
        }
        auto v = parse_value();
        if (!v) {
            failure = v.error();
            break;
        }
        // A repeated key overwrites the earlier value: {"a":1,"a":2} gives 2.
        obj[*key] = std::move(*v);
    }
    leave_nested();
    auto closed = end_map();
    if (failure) return std::unexpected(fix(*failure));
    if (!closed) return std::unexpected(closed.error());
    return obj;
}

// The first byte after whitespace decides the kind of value. Letters, "-" and quotes are consumed
// here because the methods called start after them; a digit or an opening bracket is left for its
// method to read.
ParseResult<Value> Reader::parse_value() {
    auto c = parse_whitespace();
    if (!c) return std::unexpected(peek_error(EOF_VALUE));
    switch (*c) {
        case 'n':
            eat();
            TRY(parse_ident("ull"));
            return Value(nullptr);
        case 't':
            eat();
            TRY(parse_ident("rue"));
            return Value(true);
        case 'f':
            eat();
            TRY(parse_ident("alse"));
            return Value(false);
        case '-': {
            eat();
            TRY_ASSIGN(n, parse_number(false));
            return n.to_value();
        }
        case '"': {
            eat();
            TRY_ASSIGN(str, parse_string_body());
            return Value(std::move(str));
        }
        case '[':
            return parse_array();
        case '{':
            return parse_object();
        default:
            if (*c >= '0' && *c <= '9') {
                TRY_ASSIGN(n, parse_number(true));
                return n.to_value();
            }
            return std::unexpected(peek_error(EXPECTED_VALUE));
    }
}

// Skips a string body with the same stops as parse_string_body but builds nothing. It checks the
// form of the escapes, not the pairing of surrogates or the UTF-8.
ParseResult<void> Reader::ignore_string() {
    while (true) {
        while (index_ < s_.size()) {
            auto b = static_cast<unsigned char>(s_[index_]);
            if (b == '"' || b == '\\' || b < 0x20) break;
            ++index_;
        }
        if (index_ == s_.size()) return std::unexpected(error(EOF_STRING));
        auto c = static_cast<unsigned char>(s_[index_]);
        if (c == '"') {
            ++index_;
            return {};
        }
        if (c != '\\') return std::unexpected(error(CONTROL_CHAR));
        ++index_;
        auto e = next_char();
        if (!e) return std::unexpected(error(EOF_STRING));
        switch (*e) {
            case '"':
            case '\\':
            case '/':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't':
                break;
            case 'u':
                TRY(decode_hex_escape());
                break;
            default:
                return std::unexpected(error(INVALID_ESCAPE));
        }
    }
}

// Follows the grammar of parse_number without computing a value, so 1e400 passes here.
ParseResult<void> Reader::ignore_number() {
    // End of input becomes byte 0, which is not the digit "0" and ends in the invalid number
    // branch.
    auto c = next_char().value_or(0);
    if (c == '0') {
        if (is_digit(peek())) return std::unexpected(peek_error(INVALID_NUMBER));
    } else if (c >= '1' && c <= '9') {
        while (is_digit(peek())) ++index_;
    } else {
        return std::unexpected(error(INVALID_NUMBER));
    }
    auto p = peek();
    if (p && *p == '.') {
        ++index_;
        bool any = false;
        while (is_digit(peek())) {
            ++index_;
            any = true;
        }
        if (!any) return std::unexpected(peek_error(INVALID_NUMBER));
        p = peek();
    }
    if (p && (*p == 'e' || *p == 'E')) {
        ++index_;
        auto sign = peek();
        if (sign && (*sign == '+' || *sign == '-')) ++index_;
        auto d = next_char().value_or(0);
        if (d < '0' || d > '9') return std::unexpected(error(INVALID_NUMBER));
        while (is_digit(peek())) ++index_;
    }
    return {};
}

// Skips one value of any depth with a loop and the string `open` as its stack, so enter_nested and
// its limit are not involved. For [1,{"a":2}] the stack grows to "[{" and is empty again at the
// last bracket, where the method returns.
ParseResult<void> Reader::ignore_value() {
    // `open` holds the brackets of the containers being skipped.
    std::string open;
    while (true) {
        auto c = parse_whitespace();
        if (!c) return std::unexpected(peek_error(EOF_VALUE));
        bool opened = false;
        switch (*c) {
            case 'n':
            case 't':
            case 'f': {
                eat();
                std::string_view rest = *c == 'n' ? "ull" : *c == 't' ? "rue" : "alse";
                TRY(parse_ident(rest));
                break;
            }
            case '-':
                eat();
                TRY(ignore_number());
                break;
            case '"':
                eat();
                TRY(ignore_string());
                break;
            case '[':
            case '{':
                eat();
                open.push_back(static_cast<char>(*c));
                opened = true;
                break;
            default:
                if (*c >= '0' && *c <= '9') {
                    TRY(ignore_number());
                    break;
                }
                return std::unexpected(peek_error(EXPECTED_VALUE));
        }
        // A scalar outside of any container is the whole value.
        if (open.empty()) return {};
        // After a value (or an opening bracket): a comma, or closing brackets.
        bool accept_comma = !opened;
        while (true) {
            // Looked up on each round, since a closing bracket uncovers the container around it.
            char frame = open.back();
            auto n = parse_whitespace();
            if (!n) return std::unexpected(peek_error(frame == '[' ? EOF_LIST : EOF_OBJECT));
            if (*n == ',' && accept_comma) {
                eat();
                break;
            }
            if ((*n == ']' && frame == '[') || (*n == '}' && frame == '{')) {
                eat();
                open.pop_back();
                if (open.empty()) return {};
                // The container just closed is itself a value in the one around it, so a comma may
                // follow.
                accept_comma = true;
                continue;
            }
            if (accept_comma) {
                return std::unexpected(
                    peek_error(frame == '[' ? EXPECTED_LIST_COMMA : EXPECTED_OBJECT_COMMA));
            }
            // Directly after an opening bracket the next byte starts the first element or key,
            // which is left unread. A comma there is then refused as a value or as a key.
            break;
        }
        // In an object the key and the colon are skipped here, so the next round of the outer loop
        // starts at a value in both kinds of container.
        if (open.back() == '{') {
            auto k = parse_whitespace();
            if (!k) return std::unexpected(peek_error(EOF_OBJECT));
            if (*k != '"') return std::unexpected(peek_error(KEY_NOT_STRING));
            eat();
            TRY(ignore_string());
            TRY(parse_object_colon());
        }
    }
}

// Builds the error for a value of the wrong type; the cursor must already stand on the value, as
// whitespace is not skipped. For the text 5 and "a string" it reads "invalid type: integer `5`,
// expected a string".
ParseError Reader::peek_invalid_type(std::string_view expected) {
    // Scalars are read (their syntax errors win); containers are named unread.
    std::string found;
    auto c = peek().value_or(0);
    if (c == '[') {
        found = "sequence";
    } else if (c == '{') {
        found = "map";
    } else if (c == 'n' || c == 't' || c == 'f' || c == '-' || c == '"' || (c >= '0' && c <= '9')) {
        auto v = parse_value();
        if (!v) return v.error();
        found = describe_found(*v);
    } else {
        return peek_error(EXPECTED_VALUE);
    }
    // The error has no position yet, so fix() takes the cursor's: past a scalar that was read, but
    // still before the bracket of a container.
    return fix(ParseError{fmt::format("invalid type: {}, expected {}", found, expected)});
}

// A second value is refused: "1 2" fails in end() with TRAILING_CHARS.
ParseResult<Value> parse(std::string_view text) {
    Reader reader(text);
    auto v = reader.parse_value();
    if (!v) return v;
    TRY(reader.end());
    return v;
}

namespace {
// Characters a debug rendering shows as \u{..}: C0 and C1 controls, DEL and the
// common invisible format characters.
bool is_unprintable(char32_t cp) {
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
    return cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
           (cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB);
}

// Joins the payload bits of a sequence whose length the caller has already determined; nothing is
// checked here. For the bytes C3 A9 the lead gives 3 and the second byte 0x29, so the result is 3
// * 64 + 41 = 0xE9.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t len) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]) & 0x3Fu; };
    auto lead = static_cast<unsigned char>(s[i]);
    switch (len) {
        case 1:
            return lead;
        case 2:
            return ((lead & 0x1Fu) << 6) | b(1);
        case 3:
            return ((lead & 0x0Fu) << 12) | (b(1) << 6) | b(2);
        default:
            return ((lead & 0x07u) << 18) | (b(1) << 12) | (b(2) << 6) | b(3);
    }
}
}  // namespace

// Quotes text for messages, with escapes for quotes, backslashes and characters that would not
// show.
std::string debug_quote(std::string_view s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        std::size_t len = text::utf8_sequence_length(s, i);
        if (len == 0) {
            out.append("\\u{fffd}");
            // Advances by a single byte, so a valid character right after a bad byte is still
            // found.
            ++i;
            continue;
        }
        char32_t cp = decode_at(s, i, len);
        switch (cp) {
            case '"':
                out.append("\\\"");
                break;
            case '\\':
                out.append("\\\\");
                break;
            case '\n':
                out.append("\\n");
                break;
            case '\r':
                out.append("\\r");
                break;
            case '\t':
                out.append("\\t");
                break;
            case 0:
                out.append("\\0");
                break;
            default:
                if (is_unprintable(cp)) {
                    out.append(fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp)));
                } else {
                    out.append(s.substr(i, len));
                }
        }
        i += len;
    }
    out.push_back('"');
    return out;
}

}  // namespace trelvanic::json
