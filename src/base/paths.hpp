#pragma once

#include <string_view>

// Rules about root-relative paths ("a/b/c.js", no leading or trailing "/").
namespace trelvanic::paths {

// Whether `file` lies in the directory `dir`; the empty directory (the root)
// contains every file.
bool path_contains(std::string_view dir, std::string_view file);

// Whether a change to `file` concerns the package in `dir`: it lies there and its own
// name does not begin with "." (the timestamp check's file rule).
bool counts_for_package(std::string_view dir, std::string_view file);

// Whether a file of this name counts among its package's files (toward its
// modification time, among a task's default inputs): every one not named ".*". The one
// rule every walk and listing of package files applies.
inline bool counts_as_package_file(std::string_view name) {
    return !name.starts_with('.');
}

}  // namespace trelvanic::paths
