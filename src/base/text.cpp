#include "base/text.hpp"

#include <fmt/format.h>

#include <charconv>

namespace trelvanic::text {

// `i` must be below s.size(), as the first byte is read unchecked. The lead byte gives the length,
// and after some leads the second byte has a narrower range than 80 to BF.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const std::size_t n = s.size();
    unsigned char c = b(i);
    if (c < 0x80) return 1;
    // C0 and C1 could only start overlong forms of ASCII, so they fall through to 0, like stray
    // continuation bytes.
    if (c >= 0xC2 && c <= 0xDF) {
        return (i + 1 < n && (b(i + 1) & 0xC0) == 0x80) ? 2 : 0;
    }
    if (c >= 0xE0 && c <= 0xEF) {
        if (i + 2 >= n) return 0;
        unsigned char c1 = b(i + 1);
        // E0 with a second byte below A0 would be overlong, and ED with one above 9F a surrogate:
        // ED A0 80 would be U+D800.
        if (c == 0xE0 && (c1 < 0xA0 || c1 > 0xBF)) return 0;
        if (c == 0xED && (c1 < 0x80 || c1 > 0x9F)) return 0;
        if ((c1 & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80) return 0;
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (i + 3 >= n) return 0;
        unsigned char c1 = b(i + 1);
        // F0 with a second byte below 90 would be overlong, F4 with one above 8F beyond U+10FFFF.
        if (c == 0xF0 && (c1 < 0x90 || c1 > 0xBF)) return 0;
        if (c == 0xF4 && (c1 < 0x80 || c1 > 0x8F)) return 0;
        if ((c1 & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80 || (b(i + 3) & 0xC0) != 0x80) return 0;
        return 4;
    }
    return 0;
}

bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = utf8_sequence_length(s, i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

namespace {
// Length of the longest prefix of an invalid sequence that could start a valid one
// (the "maximal subpart"), at least 1. Each such subpart becomes one U+FFFD.
std::size_t invalid_subpart_length(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF)
        need = 1;
    else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 1;
    }
    std::size_t k = 1;
    // E2 82 41 gives 2: 82 fits and 41 does not, so one U+FFFD stands for both bytes and the "A"
    // survives. ED A0 80 gives 1, as A0 is above the limit after ED; the other two bytes then
    // count singly, which makes three U+FFFD.
    for (; k <= need && i + k < s.size(); ++k) {
        unsigned char x = b(i + k);
        if (k == 1 ? (x < lo || x > hi) : ((x & 0xC0) != 0x80)) break;
    }
    return k;
}
}  // namespace

std::string decode_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            out.push_back(s[i++]);
            continue;
        }
        std::size_t len = utf8_sequence_length(s, i);
        if (len != 0) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            out.append("\xEF\xBF\xBD");
            i += invalid_subpart_length(s, i);
        }
    }
    return out;
}

namespace {

std::vector<std::string_view> split_at_line_feeds(std::string_view s, bool drop_cr) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < s.size()) {
        std::size_t nl = s.find('\n', start);
        if (nl == std::string_view::npos) {
            lines.push_back(s.substr(start));
            break;
        }
        std::size_t end = nl;
        // With drop_cr, "a\r\n\nb\r" gives "a", "" and "b\r": the "\r" of an unended last line
        // stays. `end > start` keeps the look back inside the current line.
        if (drop_cr && end > start && s[end - 1] == '\r') --end;
        lines.push_back(s.substr(start, end - start));
        start = nl + 1;
    }
    return lines;
}

}  // namespace

std::vector<std::string_view> split_lines(std::string_view s) {
    return split_at_line_feeds(s, true);
}

std::vector<std::string_view> split_output_lines(std::string_view s) {
    return split_at_line_feeds(s, false);
}

std::string to_lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        // Bytes above 7F stay as they are, so UTF-8 text remains intact.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Puts the code point's bits into a lead byte and groups of six: U+20AC becomes E2 82 AC. `cp` is
// not checked, so the caller has to keep out surrogates and values above U+10FFFF.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string escape_controls(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c == 0x1b && i + 1 < s.size() && s[i + 1] == '[') {
            std::size_t j = i + 2;
            while (j < s.size() && ((s[j] >= '0' && s[j] <= '9') || s[j] == ';')) ++j;
            if (j < s.size() && s[j] == 'm') {
                out.append(s.substr(i, j + 1 - i));
                i = j;
                continue;
            }
        }
        if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) {
            out += fmt::format("\\x{:02x}", c);
        } else if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned char>(s[i + 1]));  // C1 controls
            ++i;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

std::optional<std::pair<unsigned, unsigned>> parse_k_of_n(std::string_view text) {
    auto whole = [](std::string_view digits) -> std::optional<unsigned> {
        unsigned value = 0;
        auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (digits.empty() || error != std::errc() || end != digits.data() + digits.size())
            return std::nullopt;
        return value;
    };
    std::size_t slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto k = whole(text.substr(0, slash));
    auto n = whole(text.substr(slash + 1));
    if (!k || !n || *k < 1 || *k > *n) return std::nullopt;
    return std::pair{*k, *n};
}

}  // namespace trelvanic::text
