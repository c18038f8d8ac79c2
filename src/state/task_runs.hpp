#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "model/error.hpp"

// Which tasks of each package have succeeded since the package last changed
// (<root>/.trelvanic/task-runs.json). A package's state entry says when it was last
// built; this record says which of its tasks ran well at that time, so that a task
// of an up-to-date package that never ran is not taken for done.
namespace trelvanic::state {

// One package's record: the tasks that succeeded, valid while the package's state
// entry still says `last_built`.
struct PackageTaskRuns {
    std::uint64_t last_built = 0;
    std::set<std::string> tasks;
};

struct TaskRuns {
    std::map<std::string, PackageTaskRuns> packages;  // keyed by effective name

    // A missing or unreadable file, or one that does not decode, is an empty record:
    // the tasks it would have named run once more.
    static TaskRuns load(const std::string& root);

    // Whether `task` of `package` succeeded while the package was as recorded at
    // `last_built`.
    bool succeeded(const std::string& package, std::uint64_t last_built, const std::string& task) const;
};

// Why a task without outputs of an up-to-date package runs.
inline constexpr std::string_view NOT_YET_SUCCEEDED = "never succeeded since the package changed";

// <root>/.trelvanic/task-runs.json
std::string task_runs_path(const std::string& root);

// What a run adds to the record when it records its packages.
struct TaskSuccesses {
    // Per package, the tasks that succeeded in the run.
    std::unordered_map<std::string, std::vector<std::string>> tasks;
    // Packages that were up to date when the run was planned: what succeeded before
    // still counts for them.
    std::unordered_set<std::string> unchanged;
};

// The record after a run: each package of `recorded` (name -> its new last_built) gets
// the tasks that succeeded now, with those of its earlier record when it was unchanged
// and that record was for `previous` (its last_built before the run).
TaskRuns updated_task_runs(TaskRuns runs, const std::unordered_map<std::string, std::uint64_t>& recorded,
                           const std::unordered_map<std::string, std::uint64_t>& previous,
                           const TaskSuccesses& successes);

// Decoding and encoding the file: {"version": 1, "packages": {name: {"last_built": N,
// "tasks": [names]}}}; nullopt for anything else.
std::optional<TaskRuns> decode_task_runs(std::string_view text);
std::string encode_task_runs(const TaskRuns& runs);

// Rewrites the record through a temporary file and a rename.
Result<void> save_task_runs(const std::string& root, const TaskRuns& runs);

}  // namespace trelvanic::state
