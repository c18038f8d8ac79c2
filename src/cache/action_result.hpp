#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What a cached task left behind, in the messages of the remote execution API
// (build.bazel.remote.execution.v2): a Bazel remote cache and its tools read the bytes
// as they read their own. Only the fields trelv uses are written; a message read may
// hold others, which are skipped.
namespace trelvanic::cache {

// A blob by content: SHA-256 in lowercase hex and its size.
struct Digest {
    std::string hash;             // field 1
    std::int64_t size_bytes = 0;  // field 2

    bool operator==(const Digest&) const = default;
};

struct OutputFile {
    std::string path;            // field 1: relative to the package, "/"-separated
    Digest digest;               // field 2
    bool is_executable = false;  // field 4
    // Field 7 (NodeProperties), its field 3 (a UInt32Value): the file's permission bits.
    std::optional<std::uint32_t> unix_mode = {};
    // Field 5: the file's bytes inlined, so that a reader needs no request of its own
    // for a small file (the blob is in the CAS all the same). Checked against `digest`.
    std::optional<std::string> contents = {};

    bool operator==(const OutputFile&) const = default;
};

inline constexpr std::string_view NO_OUTPUTS_WORKER = "trelv: the task's outputs matched no file";

struct ActionResult {
    std::vector<OutputFile> output_files;  // field 2
    std::int32_t exit_code = 0;            // field 4
    std::optional<Digest> stdout_digest;   // field 6: the task's captured output
    std::optional<Digest> stderr_digest;   // field 8
    // Fields 5 and 7: the captured output inlined, as `contents` is for files.
    std::optional<std::string> stdout_raw = {};
    std::optional<std::string> stderr_raw = {};
    // Whether the message names directories or symbolic links among the outputs
    // (fields 3, 10, 11, 12), which trelv never stores; only ever read, never written.
    bool other_outputs = false;
    // Field 9 (ExecutedActionMetadata), its field 1 (worker) set to NO_OUTPUTS_WORKER:
    // the task's output globs matched no file when the entry was stored, so that it
    // rightly names none.
    bool outputs_matched_nothing = false;

    bool operator==(const ActionResult&) const = default;
};

// The message's bytes (proto3 wire format; fields in number order, defaults left out).
std::string encode(const ActionResult& result);

// Every blob the entry names: its files', then its captured output's, in that order.
std::vector<Digest> blobs_of(const ActionResult& result);

// The same message without inlined bytes (what the local store keeps).
ActionResult without_inlined(ActionResult result);

// At most this many bytes of one entry are inlined, none of a file larger than
// MAX_INLINED_FILE_BYTES.
inline constexpr std::size_t MAX_INLINED_BYTES = 1 << 20;
inline constexpr std::size_t MAX_INLINED_FILE_BYTES = 64 << 10;

// The message read back; nullopt when the bytes are not one (truncated, a malformed
// field, a wrong wire type for a known field).
std::optional<ActionResult> decode_action_result(std::string_view bytes);

}  // namespace trelvanic::cache
