#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "fs/walker.hpp"

// Reads a repository's directory tree into memory with a small pool of threads. Each
// directory is opened, read whole and closed before its subdirectories are queued,
// so the number of open directories stays bounded whatever the depth. The caller
// walks the result depth-first (entries in file-system order) to get exactly what a
// single-threaded walk would meet, in the same order.
namespace trelvanic::discovery {

enum class DirKind : std::uint8_t {
    Normal,    // walked for packages and files
    Excluded,  // a skip-listed directory or below one: only modification times and counts
    State,     // the state directory under the root or below it: only counts
};

struct ScannedEntry {
    std::string name;
    fs::EntryType type = fs::EntryType::Other;
    std::uint32_t dir = 0;  // a scanned directory: its index + 1
};

struct ScannedDir {
    std::uint32_t parent = UINT32_MAX;  // UINT32_MAX for the root
    DirKind kind = DirKind::Normal;
    std::string name;                   // own name (the root's: its last component)
    std::vector<ScannedEntry> entries;  // Normal directories: every entry, in file-system order
    std::int64_t newest_ns = 0;         // newest own regular file not named ".*" (with mod_times)
    bool timed = false;                 // newest_ns was taken (see ScanOptions::time_limits)
    std::optional<std::string> error;   // "IO error for operation on {path}: {os text}"
};

struct ScanOptions {
    bool mod_times = false;      // stat files for modification times (not in the state directory)
    bool count_skipped = false;  // enter everything, so that every skip-named directory is counted
    // With mod_times: when given, only directories within one of these root-relative
    // package paths are timed, and a directory's files stop being looked at once one
    // is newer than every enclosing listed path's limit (nanoseconds since the epoch):
    // then newest_ns is only a lower bound, but one that already exceeds those limits.
    const std::unordered_map<std::string, std::int64_t>* time_limits = nullptr;
    bool root_excluded = false;  // the root itself lies below a skip-listed directory
    unsigned threads = 0;        // 0: from the machine (at least 2, at most 8)
};

struct ScanResult {
    std::deque<ScannedDir> dirs;     // [0] is the root; a child comes after its parent
    std::uint64_t dirs_skipped = 0;  // with count_skipped: directories named in SKIP_DIRS
};

ScanResult scan_tree(const std::string& root, const ScanOptions& options);

}  // namespace trelvanic::discovery
