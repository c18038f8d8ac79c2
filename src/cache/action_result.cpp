#include "cache/action_result.hpp"

namespace trelvanic::cache {

namespace {

enum Wire : std::uint32_t { VARINT = 0, FIXED64 = 1, LENGTH = 2, FIXED32 = 5 };

void put_varint(std::string& out, std::uint64_t v) {
    // Seven bits a byte, lowest first, with the top bit set on each byte but the last: 300 becomes
    // AC 02.
    while (v >= 0x80) {
        out.push_back(static_cast<char>((v & 0x7f) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
}

void put_tag(std::string& out, std::uint32_t field, Wire wire) {
    // Field 2 with LENGTH gives (2 << 3) | 2 = 0x12, a single byte; field numbers from 16 up need
    // more than one.
    put_varint(out, (static_cast<std::uint64_t>(field) << 3) | wire);
}

void put_bytes(std::string& out, std::uint32_t field, std::string_view bytes) {
    put_tag(out, field, LENGTH);
    put_varint(out, bytes.size());
    out.append(bytes);
}

std::string encode(const Digest& d) {
    std::string out;
    // Empty and zero values are left out, as proto3 does; a reader takes a missing field as the
    // default.
    if (!d.hash.empty()) put_bytes(out, 1, d.hash);
    if (d.size_bytes != 0) {
        put_tag(out, 2, VARINT);
        put_varint(out, static_cast<std::uint64_t>(d.size_bytes));
    }
    return out;
}

std::string encode(const OutputFile& f) {
    std::string out;
    if (!f.path.empty()) put_bytes(out, 1, f.path);
    put_bytes(out, 2, encode(f.digest));
    if (f.is_executable) {
        put_tag(out, 4, VARINT);
        put_varint(out, 1);
    }
    if (f.contents) put_bytes(out, 5, *f.contents);
    if (f.unix_mode) {
        std::string value;  // UInt32Value
        if (*f.unix_mode != 0) {
            put_tag(value, 1, VARINT);
            put_varint(value, *f.unix_mode);
        }
        std::string properties;  // NodeProperties
        put_bytes(properties, 3, value);
        put_bytes(out, 7, properties);
    }
    return out;
}

// Reads fields one at a time; false at the end or on a malformed field (see ok).
struct Reader {
    std::string_view in;
    bool ok = true;

    bool varint(std::uint64_t& v) {
        v = 0;
        // Ten bytes at most, with shifts 0 to 63; if the tenth still has its top bit set, the
        // number is malformed.
        for (unsigned shift = 0; shift < 64; shift += 7) {
            if (in.empty()) return ok = false;
            auto byte = static_cast<unsigned char>(in.front());
            in.remove_prefix(1);
            v |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
            if ((byte & 0x80) == 0) return true;
        }
        return ok = false;
    }

    // The next field's number and wire type, with its payload: `value` for VARINT,
    // `bytes` for LENGTH; other wire types are skipped by the caller.
    bool next(std::uint32_t& field, Wire& wire, std::uint64_t& value, std::string_view& bytes) {
        // The end of the input: false with `ok` still true, which is how each_field() tells it
        // from an error.
        if (in.empty()) return false;
        std::uint64_t tag = 0;
        // Field numbers run from 1 to 2^29 - 1.
        if (!varint(tag) || (tag >> 3) == 0 || (tag >> 3) > 0x1fffffff) return ok = false;
        field = static_cast<std::uint32_t>(tag >> 3);
        wire = static_cast<Wire>(tag & 7);
        switch (wire) {
            case VARINT:
                return varint(value);
            case FIXED64:
            case FIXED32: {
                std::size_t n = wire == FIXED64 ? 8 : 4;
                if (in.size() < n) return ok = false;
                // Consumed here without being handed out, so that the next call starts at a tag.
                in.remove_prefix(n);
                return true;
            }
            case LENGTH: {
                std::uint64_t n = 0;
                // Checked before the cut, since substr would silently shorten the payload and
                // remove_prefix must not go beyond the end.
                if (!varint(n) || n > in.size()) return ok = false;
                bytes = in.substr(0, n);
                in.remove_prefix(n);
                return true;
            }
        }
        return ok = false;  // groups and unknown wire types
    }
};

// A field as read: its number, wire type and payload.
struct Field {
    std::uint32_t number = 0;
    Wire wire{};
    std::uint64_t value = 0;  // VARINT
    std::string_view bytes;   // LENGTH
};

// Calls `take` with each field of a message; false when the bytes are malformed or
// `take` refuses a field (a known field number with a wrong wire type or payload).
template <class Take>
bool each_field(std::string_view message, Take&& take) {
    Reader r{message};
    // Reused for all fields: `value` and `bytes` may still hold an earlier field's payload, so
    // `take` has to look at the wire type first.
    Field f;
    while (r.next(f.number, f.wire, f.value, f.bytes)) {
        if (!take(f)) return false;
    }
    return r.ok;
}

std::optional<Digest> decode_digest(std::string_view bytes) {
    Digest d;
    bool ok = each_field(bytes, [&](const Field& f) {
        if (f.number == 1 && f.wire == LENGTH) {
            // A repeated field overwrites the earlier one, so the last one counts.
            d.hash = std::string(f.bytes);
        } else if (f.number == 2 && f.wire == VARINT) {
            d.size_bytes = static_cast<std::int64_t>(f.value);
        } else if (f.number == 1 || f.number == 2) {
            return false;
        }
        return true;
    });
    return ok ? std::optional<Digest>(std::move(d)) : std::nullopt;
}

std::optional<OutputFile> decode_output_file(std::string_view bytes) {
    OutputFile file;
    bool ok = each_field(bytes, [&](const Field& f) {
        if (f.number == 1 && f.wire == LENGTH) {
            file.path = std::string(f.bytes);
        } else if (f.number == 2 && f.wire == LENGTH) {
            auto digest = decode_digest(f.bytes);
            if (!digest) return false;
            file.digest = std::move(*digest);
        } else if (f.number == 4 && f.wire == VARINT) {
            file.is_executable = f.value != 0;
        } else if (f.number == 5 && f.wire == LENGTH) {
            file.contents = std::string(f.bytes);
        } else if (f.number == 7 && f.wire == LENGTH) {
            return each_field(f.bytes, [&](const Field& p) {
                if (p.number != 3) return true;
                if (p.wire != LENGTH) return false;
                std::uint32_t mode = 0;
                bool fits = each_field(p.bytes, [&](const Field& v) {
                    if (v.number != 1) return true;
                    if (v.wire != VARINT || v.value > 0xffffffffu) return false;
                    mode = static_cast<std::uint32_t>(v.value);
                    return true;
                });
                file.unix_mode = mode;
                return fits;
            });
        } else if (f.number == 1 || f.number == 2 || f.number == 4 || f.number == 5 || f.number == 7) {
            return false;
        }
        return true;
    });
    return ok ? std::optional<OutputFile>(std::move(file)) : std::nullopt;
}

}  // namespace

std::string encode(const ActionResult& result) {
    std::string out;
    for (const auto& file : result.output_files) put_bytes(out, 2, encode(file));
    if (result.exit_code != 0) {
        put_tag(out, 4, VARINT);
        // int32: a negative value goes out sign-extended to 64 bits.
        put_varint(out, static_cast<std::uint64_t>(static_cast<std::int64_t>(result.exit_code)));
    }
    if (result.stdout_raw) put_bytes(out, 5, *result.stdout_raw);
    if (result.stdout_digest) put_bytes(out, 6, encode(*result.stdout_digest));
    if (result.stderr_raw) put_bytes(out, 7, *result.stderr_raw);
    if (result.stderr_digest) put_bytes(out, 8, encode(*result.stderr_digest));
    if (result.outputs_matched_nothing) {
        std::string metadata;
        put_bytes(metadata, 1, NO_OUTPUTS_WORKER);
        put_bytes(out, 9, metadata);
    }
    return out;
}

std::optional<ActionResult> decode_action_result(std::string_view bytes) {
    ActionResult result;
    bool ok = each_field(bytes, [&](const Field& f) {
        if (f.number == 2 && f.wire == LENGTH) {
            auto file = decode_output_file(f.bytes);
            if (!file) return false;
            result.output_files.push_back(std::move(*file));
        } else if (f.number == 4 && f.wire == VARINT) {
            result.exit_code = static_cast<std::int32_t>(static_cast<std::uint32_t>(f.value));
        } else if ((f.number == 5 || f.number == 7) && f.wire == LENGTH) {
            (f.number == 5 ? result.stdout_raw : result.stderr_raw) = std::string(f.bytes);
        } else if ((f.number == 6 || f.number == 8) && f.wire == LENGTH) {
            auto digest = decode_digest(f.bytes);
            if (!digest) return false;
            (f.number == 6 ? result.stdout_digest : result.stderr_digest) = std::move(*digest);
        } else if ((f.number == 3 || f.number == 10 || f.number == 11 || f.number == 12) &&
                   f.wire == LENGTH) {
            result.other_outputs = true;
        } else if (f.number == 9 && f.wire == LENGTH) {
            // Other metadata (a build farm's timings) is read past.
            return each_field(f.bytes, [&](const Field& m) {
                if (m.number == 1 && m.wire == LENGTH && m.bytes == NO_OUTPUTS_WORKER)
                    result.outputs_matched_nothing = true;
                return true;
            });
        } else if (f.number == 2 || f.number == 4 || f.number == 5 || f.number == 6 || f.number == 7 ||
                   f.number == 8) {
            return false;
        }
        return true;
    });
    return ok ? std::optional<ActionResult>(std::move(result)) : std::nullopt;
}

std::vector<Digest> blobs_of(const ActionResult& result) {
    std::vector<Digest> blobs;
    for (const auto& file : result.output_files) blobs.push_back(file.digest);
    for (const auto* d : {&result.stdout_digest, &result.stderr_digest})
        if (*d) blobs.push_back(**d);
    return blobs;
}

ActionResult without_inlined(ActionResult result) {
    for (auto& file : result.output_files) file.contents.reset();
    result.stdout_raw.reset();
    result.stderr_raw.reset();
    return result;
}

}  // namespace trelvanic::cache
