/*
 * Renders JSON values as text, either compact or indented by two spaces per level. The public
 * entry points create one output string, and recursive writers append to it in document order,
 * handing anything that is not an array or object to a shared scalar writer. The writers are
 * templates so that sorted and insertion-ordered values share the same code. Member order is
 * whatever order the value iterates in.
 */
#include "json/writer.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

namespace trelvanic::json {

// Takes the shortest round-trip digits and places the decimal point itself. Plain notation always
// keeps a fraction, so 100 becomes "100.0" and still reads back as floating point. plus_sign
// affects only non-negative exponents.
std::string format_double(double value, bool plus_sign) {
    // JSON has no spelling for NaN or infinity.
    if (std::isnan(value) || std::isinf(value)) return "null";
    std::string out;
    // signbit also catches negative zero, which a comparison with 0 would miss, so -0.0 keeps its
    // sign.
    if (std::signbit(value)) {
        out.push_back('-');
        value = -value;
    }
    char buf[64];
    // With no precision given, to_chars emits the fewest digits that read back to the same double.
    // That is at most 17 digits plus point and exponent, well within the buffer.
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    std::size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e)) {
        if (c != '.') digits.push_back(c);
    }
    int exp10 = std::stoi(std::string(sci.substr(e + 1)));
    int length = static_cast<int>(digits.size());
    // For 1.5 the digits are "15" and exp10 is 0, giving k = -1 and kk = 1: the point goes after
    // the first digit.
    int k = exp10 - (length - 1);  // value = digits * 10^k
    int kk = length + k;           // position of the decimal point
    // Whole numbers: 1e15 has kk = 16 and is written out in full, while 1e16 has kk = 17 and falls
    // through to exponent form.
    if (k >= 0 && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out.push_back('.');
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        // Small fractions: 0.00001 has kk = -4 and gets four zeros after the point, while 0.000001
        // has kk = -5 and becomes "1e-6".
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        out.push_back(digits[0]);
        if (length > 1) {
            out.push_back('.');
            out += digits.substr(1);
        }
        out.push_back('e');
        int shown = kk - 1;
        if (shown >= 0 && plus_sign) out.push_back('+');
        out += std::to_string(shown);
    }
    return out;
}

// Appends to out without clearing it. Bytes from 0x80 up pass through unchanged, so UTF-8 text
// stays as it is and is not validated here.
void append_quoted(std::string& out, std::string_view s) {
    out.push_back('"');
    // Runs of characters that need no escape are copied whole.
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Where char is signed, bytes from 0x80 up would compare below 0x20 and be escaped as
        // controls without this cast.
        auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        // Flush the pending run before writing the escape, then restart just past the escaped
        // byte. Two adjacent escapes simply flush an empty run.
        out.append(s.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += fmt::format("\\u{:04x}", c);
        }
    }
    // The tail after the last escape, or the whole string if nothing needed escaping.
    out.append(s.data() + run, s.size() - run);
    out.push_back('"');
}

namespace {

// Arrays and objects do not reach this function, because both writers branch on them first.
template <class J>
void append_scalar(std::string& out, const J& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null:
            out += "null";
            break;
        case nlohmann::json::value_t::boolean:
            out += v.template get<bool>() ? "true" : "false";
            break;
        case nlohmann::json::value_t::number_integer:
            out += std::to_string(v.template get<std::int64_t>());
            break;
        case nlohmann::json::value_t::number_unsigned:
            out += std::to_string(v.template get<std::uint64_t>());
            break;
        case nlohmann::json::value_t::number_float:
            out += format_double(v.template get<double>());
            break;
        case nlohmann::json::value_t::string:
            append_quoted(out, v.template get_ref<const std::string&>());
            break;
        // Binary values have no JSON form.
        case nlohmann::json::value_t::binary:
            out += "null";
            break;
        default:
            break;
    }
}

template <class J>
void write_compact(std::string& out, const J& v) {
    if (v.is_array()) {
        out.push_back('[');
        bool first = true;
        for (const auto& e : v) {
            if (!first) out.push_back(',');
            first = false;
            write_compact(out, e);
        }
        out.push_back(']');
    } else if (v.is_object()) {
        out.push_back('{');
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!first) out.push_back(',');
            first = false;
            append_quoted(out, it.key());
            out.push_back(':');
            write_compact(out, it.value());
        }
        out.push_back('}');
    } else {
        append_scalar(out, v);
    }
}

// indent is a nesting level, not a count of spaces. The caller has already positioned the line, so
// a value writes its opening bracket right where it stands.
template <class J>
void write_pretty(std::string& out, const J& v, std::size_t indent) {
    auto newline = [&](std::size_t level) {
        out.push_back('\n');
        out.append(level * 2, ' ');
    };
    if (v.is_array()) {
        // An empty container stays on one line; the general path would put a line break between
        // its brackets.
        if (v.empty()) {
            out += "[]";
            return;
        }
        out.push_back('[');
        bool first = true;
        for (const auto& e : v) {
            if (!first) out.push_back(',');
            first = false;
            newline(indent + 1);
            write_pretty(out, e, indent + 1);
        }
        // The closing bracket returns to the container's own level, one less than its elements.
        newline(indent);
        out.push_back(']');
    } else if (v.is_object()) {
        if (v.empty()) {
            out += "{}";
            return;
        }
        out.push_back('{');
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!first) out.push_back(',');
            first = false;
            newline(indent + 1);
            append_quoted(out, it.key());
            out += ": ";
            write_pretty(out, it.value(), indent + 1);
        }
        newline(indent);
        out.push_back('}');
    } else {
        append_scalar(out, v);
    }
}

}  // namespace

std::string to_compact(const nlohmann::json& value) {
    std::string out;
    out.reserve(128);
    write_compact(out, value);
    return out;
}

std::string to_pretty(const nlohmann::json& value) {
    std::string out;
    write_pretty(out, value, 0);
    return out;
}

// Keeps members in insertion order, where the nlohmann::json overload writes them sorted by key.
std::string to_pretty(const nlohmann::ordered_json& value) {
    std::string out;
    write_pretty(out, value, 0);
    return out;
}

}  // namespace trelvanic::json
