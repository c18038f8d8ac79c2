#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Byte-level text helpers: UTF-8 checks and lossy decoding, line splitting.
namespace trelvanic::text {

// True when `bytes` is well-formed UTF-8 (no overlongs, no surrogates, <= U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Length of the valid UTF-8 sequence starting at `bytes[i]`, or 0 when it is invalid.
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t i);

// `bytes` with every maximal invalid UTF-8 subpart replaced by U+FFFD.
std::string decode_lossy(std::string_view bytes);

// Cuts a text into lines at "\n"; a "\r" just before it goes with it; a final "\n"
// starts no extra line; an empty text yields no lines.
std::vector<std::string_view> split_lines(std::string_view text);
// The same, cutting at "\n" alone: for task output, whose lines arrive with "\r\n"
// already made "\n", so that a "\r" left at the end of a last unended line is kept.
std::vector<std::string_view> split_output_lines(std::string_view text);

// ASCII lower-casing (sufficient for comparisons against ASCII words).
std::string to_lower_ascii(std::string_view s);

// Text for a terminal from what repository content or a user wrote (names, file names,
// keys, messages): control characters shown escaped ("\x1b", "\u009b"), so that no name
// can set the clipboard, clear the screen or move the cursor. Line feeds and tabs stay,
// and so do colour sequences (ESC [ digits m), which trelv's own styling writes.
std::string escape_controls(std::string_view s);

// "2/4": two whole numbers K and N with 1 <= K <= N (digits only); nullopt otherwise.
std::optional<std::pair<unsigned, unsigned>> parse_k_of_n(std::string_view text);

// Appends the UTF-8 encoding of `cp` to `out`.
void append_utf8(std::string& out, char32_t cp);

}  // namespace trelvanic::text
