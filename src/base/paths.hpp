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

}  // namespace trelvanic::paths
