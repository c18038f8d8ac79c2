#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fs/directory.hpp"
#include "model/layout.hpp"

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
    std::string name;  // own name (the root's: its last component)
    // Normal directories: every entry in file-system order (without file_entries: the
    // subdirectories and package spec files only).
    std::vector<ScannedEntry> entries;
    // With ScanOptions::stat_files: the lstat of each entry (per entry; taken for the
    // files and links not named ".*").
    std::vector<fs::FileStat> stats;
    std::int64_t newest_ns = 0;        // newest own regular file not named ".*" (with mod_times)
    bool timed = false;                // newest_ns was taken (see ScanOptions::time_limits)
    std::optional<std::string> error;  // "IO error for operation on {path}: {os text}"
    int error_code = 0;                // the errno behind `error`
    bool opened = false;               // it could be opened (a read error may still cut its listing short)
    // The text of the package spec file here, when a source keeps a copy of it (a
    // walk never does: discovery reads the file).
    std::optional<std::string> spec_text;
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
    bool file_entries = true;    // keep the entries of files (not only subdirectories and package specs)
    // Keep the entries of normal directories with the lstat of every file and link not
    // named ".*" in them (ScannedDir::stats), whatever the time windows say.
    bool stat_files = false;
    // Kept among the entries like package spec files (a workspace member's manifest).
    std::string_view member_manifest = {};
    unsigned threads = 0;  // 0: from the machine (at least 2, at most 8)
};

struct ScanResult {
    std::vector<ScannedDir> dirs;    // [0] is the root; a child comes after its parent
    std::uint64_t dirs_skipped = 0;  // with count_skipped: directories named in layout::SKIP_DIRS
};

ScanResult scan_tree(const std::string& root, const ScanOptions& options);

// Which files of a directory a scan times, given the time limits of the directories
// enclosing it (see ScanOptions::time_limits).
struct TimeWindow {
    std::string rel;     // root-relative path (only kept with time limits)
    std::int64_t limit;  // the largest limit of the listed paths enclosing it
    bool needed;         // inside a listed path (always, without limits)
    bool satisfied;      // every enclosing listed path is known to be exceeded

    static TimeWindow top(const ScanOptions& options);
    // The window of subdirectory `name`, once `parent` (this window's directory) has been read.
    TimeWindow child(const std::string& name, const ScannedDir& parent, const ScanOptions& options) const;
    bool timed(DirKind kind, const ScanOptions& options) const {
        return options.mod_times && kind != DirKind::State && needed && !satisfied;
    }
    // A skip-listed directory is entered for its times or its count; with time limits
    // and no count, one outside every listed path has nothing to give (no package
    // lies below it), so it is left alone.
    bool worth_entering(DirKind kind, const ScanOptions& options) const {
        return kind != DirKind::Excluded || options.count_skipped || options.time_limits == nullptr || needed;
    }

  private:
    void enter(const ScanOptions& options);  // a listed path starts here
};

// Meets subdirectory `name` (of kind `kind`) of out.dirs[parent], read under
// `window`: counts it when skip-named and, when the scan enters it, files a record
// for it (linked from the parent's entry `entry`, SIZE_MAX for none). Returns its
// index and window, or nothing when it is not entered.
std::optional<std::pair<std::uint32_t, TimeWindow>> admit_child(ScanResult& out, std::uint32_t parent,
                                                                const TimeWindow& window,
                                                                const std::string& name, DirKind kind,
                                                                std::size_t entry,
                                                                const ScanOptions& options);

// The text of a directory that could not be read: "IO error for operation on {path}: {os text}".
std::string io_message(const std::string& path, int err);

// Whether an entry is named as a package spec file.
bool is_spec_name(std::string_view name);

// Whether a scan enters a directory of this kind.
bool scan_enters(DirKind kind, const ScanOptions& options);

// The kind of a subdirectory `name` of `parent`.
DirKind kind_of_child(DirKind parent, bool parent_is_root, std::string_view name);

}  // namespace trelvanic::discovery
