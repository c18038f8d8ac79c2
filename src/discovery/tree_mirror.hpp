#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/codec.hpp"
#include "discovery/tree_scan.hpp"

// A copy of what a full scan reads of a tree (every directory's entries, its newest
// own file, the error of a directory that cannot be read), kept between runs and
// brought up to date one directory at a time from a list of changed paths. A scan
// answered from it equals scan_tree's on the tree as it stands, as long as every
// change below an observed directory is in the lists given to update().
namespace trelvanic::discovery {

class TreeMirror {
  public:
    struct Entry {
        std::string name;
        fs::EntryType type = fs::EntryType::Other;
        std::uint32_t dir = 0;  // a subdirectory: its index + 1
    };

    struct Dir {
        std::uint32_t parent = UINT32_MAX;
        DirKind kind = DirKind::Normal;
        std::string name;
        // Changes below it are not reported (the state directory, version-control
        // directories): it is read afresh whenever a scan enters it.
        bool unobserved = false;
        bool listed = false;         // read since it was last changed (or ever)
        bool opened = false;         // it could be opened (an error may still have cut the listing short)
        int error = 0;               // errno of opening or reading it
        std::int64_t newest_ns = 0;  // newest own regular file not named ".*" (not in State)
        // Subdirectories and package spec files, in file-system order.
        std::vector<Entry> entries;
        // Normal: the other entries, each a type byte and a name ending in '\0' (no
        // scan needs their order); held by the mirror's storage.
        std::string_view files;
        // Normal: the package spec file's text, when it is a regular file that reads as
        // text; held by the mirror's storage.
        std::optional<std::string_view> spec_text;
    };

    // Names a directory whose changes are not reported (root-relative path, own name).
    using Unobserved = std::function<bool(std::string_view rel, std::string_view name)>;

    // Reads the whole tree below `root` (on all threads) into a mirror.
    static TreeMirror read(const std::string& root, bool root_excluded, const Unobserved& unobserved);

    // Brings the mirror up to date with the changes of the given root-relative paths:
    // the directories holding them, and those that are them, are read again (new
    // subdirectories whole).
    void update(const std::string& root, const std::vector<std::string>& changed);

    // What scan_tree(root, options) returns for the tree as mirrored (unobserved
    // directories entered are read again now). The mirror gives up its names to the
    // result, hence an rvalue: std::move(mirror).take_scan(...).
    ScanResult take_scan(const std::string& root, const ScanOptions& options) &&;

    bool root_excluded() const { return root_excluded_; }

    void serialize(std::string& out) const;
    // Consumes a serialized mirror from the front of `in`; nullopt when it is not one.
    // The mirror refers to the bytes of `in` (file lists, spec texts) rather than
    // copying them: `backing` keeps them alive (when null, the caller does, for as
    // long as the mirror lives).
    static std::optional<TreeMirror> parse(std::string_view& in, const Unobserved& unobserved,
                                           std::shared_ptr<const void> backing = nullptr);

  private:
    static void keep(Dir& dir, Entry entry, std::string& files);
    // Keeps `text` for as long as the mirror lives; the view of it.
    std::string_view store(std::string text);
    std::uint32_t add(std::uint32_t parent, DirKind kind, std::string name, bool unobserved);
    void list(const std::string& path, std::uint32_t index, bool times);
    void read_below(const std::string& path, std::uint32_t index);
    std::string path_of(const std::string& root, std::uint32_t index) const;
    std::string rel_of(std::uint32_t index) const;

    std::vector<Dir> dirs_;  // [0] is the root; dirs no entry points to any more are dropped on serialize
    bool root_excluded_ = false;
    Unobserved unobserved_;
    std::shared_ptr<const void> backing_;  // the bytes parse() read
    std::deque<std::string> owned_;        // texts read since (a deque: they never move)
};

}  // namespace trelvanic::discovery
