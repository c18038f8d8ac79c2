#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace trelvanic {

// Helpers for the binary files trelv writes (its state, indexes and records): variable-length integers
// (seven bits a byte, low first), fixed little-endian ones and length-prefixed
// strings; a reader flags a short or malformed input.
namespace codec {
void put_u64(std::string& out, std::uint64_t v);
void put_fixed64(std::string& out, std::uint64_t v);
void put_string(std::string& out, std::string_view s);
bool get_u64(std::string_view& in, std::uint64_t& v);
bool get_fixed64(std::string_view& in, std::uint64_t& v);
bool get_string(std::string_view& in, std::string& s);
bool get_view(std::string_view& in, std::string_view& s);  // a view into `in`
std::uint64_t checksum(std::string_view bytes);            // 64 bits, against damage (not against forgery)
// A 64-bit hash of `bytes` under `seed`, well mixed (not against forgery): for sums
// that must not depend on the order of what they add up.
std::uint64_t hash64(std::string_view bytes, std::uint64_t seed);
// A framed piece of a file that is appended to: its length, its bytes and their checksum.
void put_frame(std::string& out, std::string_view body);
// The next frame's bytes (a view into `in`); nullopt, `in` as it was, when it is cut
// short or damaged.
std::optional<std::string_view> get_frame(std::string_view& in);
}  // namespace codec

}  // namespace trelvanic
