#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fs/directory.hpp"

// What discovery's walk read of a repository's directories, kept for the task keys so
// that listing and stat-ing a package's files needs no second walk: the directories
// a package's default inputs are taken from (none skip-listed, not the state
// directory), each with its entries and the lstat of each file and link whose name
// does not begin with ".".
namespace trelvanic {

struct WalkedEntry {
    std::string name;
    fs::EntryType type = fs::EntryType::Other;
    std::uint32_t dir = 0;  // a walked subdirectory: its index + 1
    fs::FileStat stat;      // files and links not named ".*"
};

struct WalkedDir {
    std::string path;  // root-relative, "" for the root
    std::vector<WalkedEntry> entries;
    std::optional<std::string> error;  // "IO error for operation on {path}: {os text}"
};

// A package's files as `package_files` lists them (relative to the package, sorted),
// with their stats, and the directories below it that could not be read.
struct FileListing {
    std::vector<std::string> files;
    std::vector<fs::FileStat> stats;  // per file
    std::vector<std::string> errors;
};

struct WalkedTree {
    std::vector<WalkedDir> dirs;  // [0] is the root; a child comes after its parent
    std::unordered_map<std::string, std::uint32_t> by_path;

    // The files below the root-relative directory `dir`: every regular file and
    // symbolic link not named ".*" (a link named as a skip-listed directory left out),
    // in every directory the walk entered. nullopt when the walk did not enter `dir`.
    std::optional<FileListing> files_below(const std::string& dir) const;

    // Hands `visit` the files and links below `dir` (their paths relative to it, in walk
    // order) with their stats (an empty one for a name starting with "."), as a walk of
    // every directory below it but ".git" and ".trelvanic" finds them, and any error met.
    // False, before visiting anything, when the walk did not enter all of those
    // directories (a skip-listed one, the state directory): only a walk of its own can tell.
    // `ready` (when given) first learns how many files and links there are at most.
    bool visit_files(const std::string& dir,
                     const std::function<void(std::string&& rel, const fs::FileStat&)>& visit,
                     std::vector<std::string>& errors,
                     const std::function<void(std::size_t at_most)>& ready = {}) const;

    // The root-relative path of every ".gitignore" in the walked directories, sorted.
    std::vector<std::string> ignore_files() const;
};

}  // namespace trelvanic
