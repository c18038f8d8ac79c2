#pragma once

#include <string>
#include <vector>

#include "base/glob.hpp"

// Which files a cacheable task reads: by default every file of its package that
// change detection counts, else the files its globs name.
namespace trelvanic::cache {

// The regular files and symbolic links below `root`/`dir` ("" for the root itself),
// relative to that directory and sorted. Skip-listed directories (node_modules, .git,
// ...) are not entered, nor the state directory under the root; files whose names
// begin with "." are left out unless `dotfiles`. A directory that cannot be read is
// described in `errors` (when given).
std::vector<std::string> package_files(const std::string& root, const std::string& dir, bool dotfiles,
                                       std::vector<std::string>* errors = nullptr);

// The regular files and symbolic links below `base` that `globs` names, relative to
// `base` and sorted (directories that cannot be read go to `errors`, when given).
// Only the directories an include pattern can reach are read (from its literal
// leading segments on). A glob means what it says: the skip list of the default inputs
// does not apply (`**/*.go` reaches vendor/); only ".git" and ".trelvanic" directories
// are never entered.
std::vector<std::string> glob_files(const std::string& base, const std::vector<std::string>& globs,
                                    std::vector<std::string>* errors = nullptr);

}  // namespace trelvanic::cache
