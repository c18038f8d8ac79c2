#pragma once

#include <string>

#include "error.hpp"

namespace trelvanic::fs {

// The whole file as UTF-8 text. Missing, a directory, unreadable or not UTF-8: Io error.
Result<std::string> read_text_file(const std::string& path);

// Replaces `path` with `bytes` through a temporary file in the same directory and a
// rename, so that a crash or a failed write leaves the old file whole.
Result<void> write_file_atomic(const std::string& path, std::string_view bytes);

// Creates `path` and its missing ancestors; an existing directory is fine.
Result<void> create_directories(const std::string& path);

// The parent of a "/"-separated path ("" when there is none).
std::string parent_path(const std::string& path);

// `base` joined with `rel`: an absolute `rel` replaces `base`; an empty one gives `base`.
std::string join(const std::string& base, const std::string& rel);

}  // namespace trelvanic::fs
