#pragma once

#include <optional>
#include <string>

#include "cache/local_store.hpp"
#include "execution/runner.hpp"
#include "model/error.hpp"
#include "tasks/task_list.hpp"

// A cacheable task's round trip through the store: looked up by its key before it
// would run, stored after it succeeded. Both may run on the scheduler's threads, one
// task each: the store's entries are files written whole, so they need no lock.
namespace trelvanic::cache {

struct RestoreOutcome {
    // A hit: the task's outputs are back in place; the result carries its output.
    std::optional<execution::ExecutionResult> result;
    std::string warning;  // a damaged entry, read as a miss
};

RestoreOutcome restore_task(LocalStore& store, const tasks::ResolvedTask& task, const std::string& key);

// Stores the outputs and captured output of a task that succeeded under `key`.
Result<void> store_task(LocalStore& store, const tasks::ResolvedTask& task, const std::string& key,
                        const execution::ExecutionResult& result);

}  // namespace trelvanic::cache
