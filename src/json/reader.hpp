#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

// Strict RFC 8259 reader. It produces nlohmann::json values (objects keep the last
// of repeated keys) and reports failures as a description plus the line and column
// at which it noticed them. Its primitives are public so that typed decoders (the
// request decoder, the state file decoder) walk the same text with the same error
// positions.
namespace trelvanic::json {

using Value = nlohmann::json;

struct ParseError {
    std::string description;
    // Line 0 means "no position yet"; Reader::fix fills it in.
    std::size_t line = 0;
    std::size_t column = 0;

    // "{description} at line {line} column {column}"
    std::string message() const;
};

template <class T>
using ParseResult = std::expected<T, ParseError>;

// A number as read: unsigned when non-negative integral and within 64 bits, signed
// when negative integral and within 64 bits, floating point otherwise.
struct Number {
    enum class Kind { Unsigned, Signed, Float } kind = Kind::Unsigned;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;

    Value to_value() const;
};

// How a type mismatch names the value it found: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe_found(const Value& value);

// Nesting limit: arrays and objects nested this deep (the outermost counting as 1) fail.
inline constexpr int MAX_DEPTH = 128;

class Reader {
  public:
    explicit Reader(std::string_view input) : s_(input) {}

    // Skips whitespace and returns the next byte without consuming it.
    std::optional<unsigned char> parse_whitespace();
    std::optional<unsigned char> peek() const;
    void eat() { ++index_; }

    // Errors positioned at the last consumed byte, or at the next byte.
    ParseError error(std::string description) const;
    ParseError peek_error(std::string description) const;
    // Gives a position-less error the position of the last consumed byte.
    ParseError fix(ParseError e) const;

    // One whole value of any kind.
    ParseResult<Value> parse_value();
    // Skips one value as a typed decoder skips an unknown member: syntax is checked,
    // but numbers are not range-checked, escapes are not decoded, and nesting is
    // tracked without recursion.
    ParseResult<void> ignore_value();
    // The body of a string whose opening quote was consumed; consumes the closing quote.
    ParseResult<std::string> parse_string_body();
    // "invalid type: {found}, expected {expected}" for the value at the cursor (which
    // it consumes when it is a scalar), or the syntax error met while reading it.
    ParseError peek_invalid_type(std::string_view expected);

    // Sequence and map access after the opening bracket was consumed. `first` is the
    // caller's flag, initially true.
    ParseResult<bool> has_next_element(bool& first);
    ParseResult<bool> has_next_key(bool& first);
    ParseResult<void> parse_object_colon();
    ParseResult<void> end_seq();
    ParseResult<void> end_map();
    // Only whitespace may remain.
    ParseResult<void> end();

    // Nesting bookkeeping around an array or object; enter fails at the limit.
    ParseResult<void> enter_nested();
    void leave_nested() { ++remaining_depth_; }

  private:
    struct Position {
        std::size_t line;
        std::size_t column;
    };
    Position position_of(std::size_t i) const;
    std::optional<unsigned char> next_char();
    ParseResult<void> parse_ident(std::string_view rest);
    ParseResult<Number> parse_number(bool positive);
    ParseResult<Number> parse_float_tail(bool positive, std::size_t start);
    ParseResult<Number> finish_float(bool positive, std::size_t start);
    ParseResult<void> parse_escape(std::string& out);
    ParseResult<std::uint16_t> decode_hex_escape();
    ParseResult<void> ignore_string();
    ParseResult<void> ignore_number();
    ParseResult<Value> parse_array();
    ParseResult<Value> parse_object();

    std::string_view s_;
    std::size_t index_ = 0;
    int remaining_depth_ = MAX_DEPTH;
};

// Parses a whole document: one value, then only whitespace.
ParseResult<Value> parse(std::string_view text);

// Debug quoting of a text, as diagnostics show it: "a\"b\n", with \u{1} for other controls.
std::string debug_quote(std::string_view s);

}  // namespace trelvanic::json
