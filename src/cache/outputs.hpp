#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cache/action_result.hpp"
#include "cache/glob.hpp"
#include "cache/local_store.hpp"
#include "model/error.hpp"

// A cacheable task's outputs: found after it ran, stored as blobs with an action
// result naming them, and written back from the store in place of running it.
namespace trelvanic::cache {

// The regular files below `package_dir` that `outputs` matches, relative to it and
// sorted (symbolic links are not outputs; ".git" is never entered).
std::vector<std::string> matching_files(const std::string& package_dir, const GlobSet& outputs);

// Stores `files` (relative to `package_dir`) and the task's captured output (its
// standard error only when there was some), and
// returns the action result that names them (exit code 0: only successes are stored).
Result<ActionResult> store_outputs(LocalStore& store, const std::string& package_dir,
                                   const std::vector<std::string>& files, std::string_view out,
                                   std::string_view err = {});

// Whether `path` may be written below a package: relative, "/"-separated, without
// empty, "." or ".." segments. An action result read from a store is checked with it
// before any of its files is written.
bool is_safe_output_path(std::string_view path);

struct Restored {
    std::string captured;         // the task's captured output, to be shown as its own
    std::string captured_stderr;  // and its standard error
    std::size_t files = 0;
};

// Writes every output of `result` back below `package_dir` (each through a temporary
// file and a rename, the executable bit as stored, modified now), after checking every
// blob against its digest. An error (a blob missing or damaged, an unsafe path)
// writes nothing: the caller runs the task instead.
Result<Restored> restore_outputs(LocalStore& store, const std::string& package_dir,
                                 const ActionResult& result);

}  // namespace trelvanic::cache
