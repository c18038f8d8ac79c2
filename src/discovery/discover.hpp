#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "model/records.hpp"
#include "model/walked_tree.hpp"

namespace trelvanic::discovery {

// Newest modification time below each directory, as change detection counts it:
// every regular file whose name does not begin with ".", in every subdirectory
// (excluded ones too), except the state directory under the root. Keyed by the
// directory's root-relative path as the file system names it ("" for the root).
struct ModTimeIndex {
    std::unordered_map<std::string, std::int64_t> newest_ns;
};

struct DiscoveryResult {
    Repo repo;
    std::string root;
    std::vector<Package> packages;  // in the order the walk met their spec files
    std::uint64_t dirs_visited = 0;
    std::uint64_t dirs_skipped = 0;
    std::uint64_t packages_found = 0;
    std::optional<ModTimeIndex> mod_times;  // only when asked for
    std::vector<std::string> warnings;      // for the console (a workspace glob that matches nothing, ...)
    // Packages left out because their spec files failed to load: "path: message" each.
    std::vector<std::string> broken_specs;
    // What the walk read of the directories, when asked for (DiscoveryOptions::keep_tree).
    std::shared_ptr<const WalkedTree> walked;
};

struct ScanOptions;
struct ScanResult;

// Where discovery gets the tree from. The default reads it (scan_tree); a source may
// answer from a copy it keeps up to date, with exactly what scan_tree would return.
class TreeSource {
  public:
    virtual ~TreeSource() = default;
    virtual ScanResult scan(const std::string& root, const ScanOptions& options) = 0;
};

// What a discovery read of the tree, for asking git only about what it does not
// track: the root-relative path of every entry of every directory read, and of every
// directory named in one but not read itself (skip-listed, the state directory, ...).
struct TreeListing {
    std::vector<std::string> entries;
    std::vector<std::string> unread;
    bool complete = false;  // every directory was read (set by the walk that fills it)
};

struct DiscoveryOptions {
    // Also stat every regular file and build the ModTimeIndex (for change detection).
    bool mod_times = false;
    // Enter every directory, so that dirs_skipped counts all skip-named ones below the
    // root; without it dirs_skipped is not complete (only shown in verbose output).
    bool count_skipped = false;
    // With mod_times: the recorded packages' paths and last builds (ns); only their
    // directories are timed, each only until it is known to be modified (see
    // ScanOptions::time_limits). The index then answers only for those paths.
    const std::unordered_map<std::string, std::int64_t>* time_limits = nullptr;
    // Fill each package's file list. Without it the lists stay as the spec files give
    // them (a run needs none), and only the warnings about unreadable directories
    // below packages are given.
    bool file_lists = true;
    // Keep the walked directories with the lstat of their files (DiscoveryResult::walked),
    // for the task keys. Only a walk of the tree gives them: a source's copy does not.
    bool keep_tree = false;
    unsigned threads = 0;            // walking threads; 0: from the machine
    TreeSource* source = nullptr;    // nullptr: walk the tree
    TreeListing* listing = nullptr;  // filled when given
};

// Reads the tree below `root` once, on several threads: finds and loads the packages, completes their
// paths and file lists, counts visited and skip-named directories, rejects duplicate
// package names.
Result<DiscoveryResult> discover_packages(const std::string& root, DiscoveryOptions options = {});

// The modification-time index alone, from one walk of the tree below `root`.
ModTimeIndex index_mod_times(const std::string& root, TreeSource* source = nullptr);

// Whether `root` itself lies below a skip-listed directory (ScanOptions::root_excluded).
bool root_is_excluded(std::string_view root);

// Whether the walks leave `path` (which begins with `root`) out: a layout::SKIP_DIRS component
// anywhere in the path, or the state directory as the first component under the root.
bool is_excluded(std::string_view path, std::string_view root);

}  // namespace trelvanic::discovery
