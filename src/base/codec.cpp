#include "base/codec.hpp"

#include <cstring>

namespace trelvanic::codec {

// The top bit is set while more bytes follow: 300 becomes 0xac 0x02, and 0 still takes one byte.
void put_u64(std::string& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<char>((v & 0x7f) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
}

void put_fixed64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void put_string(std::string& out, std::string_view s) {
    put_u64(out, s.size());
    out.append(s);
}

bool get_u64(std::string_view& in, std::uint64_t& v) {
    v = 0;
    // Ten bytes at most (shifts 0 to 63); if the tenth still announces another, the input is
    // malformed.
    for (unsigned shift = 0; shift < 64; shift += 7) {
        if (in.empty()) return false;
        auto byte = static_cast<unsigned char>(in.front());
        in.remove_prefix(1);
        v |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
        if ((byte & 0x80) == 0) return true;
    }
    return false;
}

bool get_fixed64(std::string_view& in, std::uint64_t& v) {
    if (in.size() < 8) return false;
    v = 0;
    for (std::size_t i = 0; i < 8; ++i)
        v |= static_cast<std::uint64_t>(static_cast<unsigned char>(in[i])) << (8 * i);
    in.remove_prefix(8);
    return true;
}

bool get_view(std::string_view& in, std::string_view& s) {
    std::uint64_t size = 0;
    // Compared before cutting, so a damaged length cannot reach past the input. On failure the
    // length itself may already be consumed.
    if (!get_u64(in, size) || size > in.size()) return false;
    s = in.substr(0, size);
    in.remove_prefix(size);
    return true;
}

bool get_string(std::string_view& in, std::string& s) {
    std::string_view view;
    if (!get_view(in, view)) return false;
    s.assign(view);
    return true;
}

std::uint64_t checksum(std::string_view bytes) {
    // Eight bytes a step (a byte-wise hash costs a millisecond on a large cache).
    auto mix = [](std::uint64_t hash, std::uint64_t word) {
        hash = (hash ^ word) * 0x9e3779b97f4a7c15ULL;
        return hash ^ (hash >> 29);
    };
    // Seeding with the size tells apart inputs that differ just in trailing zero bytes, which the
    // zero-padded tail below would hide.
    std::uint64_t hash = mix(0xcbf29ce484222325ULL, bytes.size());
    std::size_t at = 0;
    for (; at + 8 <= bytes.size(); at += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, bytes.data() + at, 8);
        hash = mix(hash, word);
    }
    std::uint64_t tail = 0;
    std::memcpy(&tail, bytes.data() + at, bytes.size() - at);
    return mix(mix(hash, tail), 0);
}

std::uint64_t hash64(std::string_view bytes, std::uint64_t seed) {
    auto finish = [](std::uint64_t k) {
        k ^= k >> 33;
        k *= 0xff51afd7ed558ccdULL;
        k ^= k >> 33;
        k *= 0xc4ceb9fe1a85ec53ULL;
        return k ^ (k >> 33);
    };
    std::uint64_t h = finish(seed ^ (bytes.size() * 0x9e3779b97f4a7c15ULL));
    std::size_t at = 0;
    for (; at + 8 <= bytes.size(); at += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, bytes.data() + at, 8);
        h = (h ^ (word * 0x87c37b91114253d5ULL)) * 0x4cf5ad432745937fULL;
        h = (h << 31) | (h >> 33);
    }
    std::uint64_t last = 0;
    std::memcpy(&last, bytes.data() + at, bytes.size() - at);
    return finish(h ^ (last * 0x87c37b91114253d5ULL));
}

void put_frame(std::string& out, std::string_view body) {
    put_fixed64(out, body.size());
    out += body;
    put_fixed64(out, checksum(body));
}

std::optional<std::string_view> get_frame(std::string_view& in) {
    std::uint64_t size = 0, sum = 0;
    std::string_view rest = in;
    if (!get_fixed64(rest, size) || size > rest.size() || rest.size() - size < 8) return std::nullopt;
    std::string_view body = rest.substr(0, size);
    rest.remove_prefix(size);
    if (!get_fixed64(rest, sum) || sum != checksum(body)) return std::nullopt;
    in = rest;
    return body;
}

}  // namespace trelvanic::codec
