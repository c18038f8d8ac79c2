#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/glob.hpp"
#include "cache/action_result.hpp"
#include "cache/digest_index.hpp"
#include "cache/local_store.hpp"
#include "model/error.hpp"

// A cacheable task's outputs: found after it ran, stored as blobs with an action
// result naming them, and written back from the store in place of running it.
namespace trelvanic::cache {

// The regular files below `package_dir` that `outputs` matches, relative to it and
// sorted (symbolic links are not outputs; ".git" is never entered). A directory that
// cannot be read is described in `errors` (when given).
std::vector<std::string> matching_files(const std::string& package_dir, const globs::GlobSet& outputs,
                                        std::vector<std::string>* errors = nullptr);

// The stamps of `files` (relative to `package_dir`), taken when the task that wrote them
// has ended; a file that cannot be stat'ed gets a stamp that no file has.
std::vector<FileStamp> stamps_of(const std::string& package_dir, const std::vector<std::string>& files);

// Stores `files` (relative to `package_dir`) and the task's captured output (its
// standard error only when there was some), and
// returns the action result that names them (exit code 0: only successes are stored).
// A file whose stamp after its bytes were read differs from `at_end` (one per file, taken
// when the task ended; when empty, the stamp just before the read) was changed by
// someone else meanwhile: nothing is stored, and the error names the file.
Result<ActionResult> store_outputs(LocalStore& store, const std::string& package_dir,
                                   const std::vector<std::string>& files, std::string_view out,
                                   std::string_view err = {}, const std::vector<FileStamp>& at_end = {});

// Whether `path` may be written below a package: relative, "/"-separated, without
// empty, "." or ".." segments.
bool is_safe_output_path(std::string_view path);

// Why a restore may not write `path` for a task whose outputs are `outputs`, or empty
// when it may: a safe path that the task's own output globs match, nothing inside
// ".git" or ".trelvanic", and no package or root marker file.
std::string unrestorable(std::string_view path, const globs::GlobSet& outputs);

struct Restored {
    std::string captured;         // the task's captured output, to be shown as its own
    std::string captured_stderr;  // and its standard error
    std::size_t files = 0;
};

// Writes every output of `result` back below `package_dir`, after checking every path
// (unrestorable) and every blob against its digest: each file is staged beside its
// target and renamed into place only once all are, never through a symbolic link
// (fs::StagedWrites), with its permission bits as stored (the read and execute bits;
// no write bit for group and others), modified now. An error (a path the task may not
// write, a blob missing or damaged, a link or a directory in the way) leaves the
// package as it was: the caller runs the task instead.
Result<Restored> restore_outputs(LocalStore& store, const std::string& package_dir,
                                 const ActionResult& result, const globs::GlobSet& outputs);

}  // namespace trelvanic::cache
