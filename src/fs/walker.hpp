#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "fs/directory.hpp"

// Depth-first directory walk: the start directory first, each directory before its
// contents, entries in the order the file system lists them. Symbolic links are
// reported as entries and never followed. A directory that cannot be read is
// reported through `on_error` and the walk goes on; the visitor prunes by returning
// false for a directory it does not want entered.
namespace trelvanic::fs {

struct Entry {
    std::string_view path;  // the start path joined with the relative part
    std::string_view name;  // the entry's own file name
    EntryType type;
    std::size_t depth;  // 0 for the start directory
    // Modification time in nanoseconds since the epoch; filled for regular files
    // only when the walk asks for it (WalkOptions::file_mtimes), else 0.
    std::int64_t mtime_ns = 0;
    bool mtime_known = false;
};

struct WalkOptions {
    bool file_mtimes = false;
};

using Visitor = std::function<bool(const Entry&)>;
using ErrorHandler = std::function<void(std::string_view path, std::string_view message)>;

// Walks from `start`; one directory is open at a time, whatever the depth. The error message reads "IO error
// for operation on {path}: {os text}".
void walk(const std::string& start, const Visitor& visit, const ErrorHandler& on_error,
          WalkOptions options = {});

}  // namespace trelvanic::fs
