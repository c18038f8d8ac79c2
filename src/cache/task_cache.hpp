#pragma once

#include <expected>
#include <optional>
#include <string>

#include "base/glob.hpp"
#include "cache/local_store.hpp"
#include "cache/remote_store.hpp"
#include "model/error.hpp"
#include "model/execution_result.hpp"
#include "tasks/task_list.hpp"

// A cacheable task's round trip through the store: looked up by its key before it
// would run, stored after it succeeded. Both may run on the scheduler's threads, one
// task each: the store's entries are files written whole, so they need no lock.
namespace trelvanic::cache {

struct RestoreOutcome {
    // A hit: the task's outputs are back in place; the result carries its output.
    std::optional<execution::ExecutionResult> result;
    std::string warning;              // a damaged entry, read as a miss
    std::vector<OutputFile> outputs;  // a hit: the files written back
};

// Why an action result is no entry of a successful run of a task with these output
// globs, or empty when it is one (looked at before any of its blobs is fetched).
std::string unfit(const ActionResult& action, const globs::GlobSet& outputs);

// The task's output globs, or nothing when it has none or they do not compile.
std::optional<globs::GlobSet> output_globs(const tasks::ResolvedTask& task);

// Writes the bytes a remote entry inlines (small files, captured output) into the local
// store, each checked against its digest first; the entry without them, or why it does
// not check out.
std::expected<ActionResult, std::string> take_inlined(LocalStore& store, ActionResult action);

// The entry to send: small blobs of it inlined from the local store, so that a reader
// needs one request for it (the blobs are sent to the CAS all the same).
ActionResult with_inlined(const LocalStore& store, ActionResult action);

// Looks in `store`, then (when given and still usable) in `remote`: a remote hit is
// copied into the local store, every blob checked against its digest, and restored from
// there. A remote that fails is a miss without a warning here (the caller warns once for
// the run); a remote entry that does not check out is a miss with a warning.
RestoreOutcome restore_task(LocalStore& store, RemoteStore* remote, const tasks::ResolvedTask& task,
                            const std::string& key);

// Stores the outputs and captured output of a task that succeeded under `key`; returns
// the action result stored (for the remote cache), nullopt when there was nothing to
// store (a failure, an interrupted task). An output glob that matched no file (a typo
// such as "dsit/**" stores an entry without the outputs) is named in `warning`, or put
// in `unmatched` when given (for a caller that words them for many tasks at once).
Result<std::optional<ActionResult>> store_task(LocalStore& store, const tasks::ResolvedTask& task,
                                               const std::string& key,
                                               const execution::ExecutionResult& result,
                                               std::string* warning = nullptr,
                                               std::vector<std::string>* unmatched = nullptr);

// "lib:build: its output glob 'dsit/**' matched no file; the cache keeps no such output".
std::string unmatched_glob_warning(const std::string& task, const std::string& glob);

}  // namespace trelvanic::cache
