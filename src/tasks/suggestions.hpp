#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "model/error.hpp"
#include "model/records.hpp"
#include "tasks/resolve.hpp"

// Hints for references that name nothing: the close names of the repository's own
// packages and tasks ("did you mean"), and where a dependency that names nothing is
// declared.
namespace trelvanic::tasks {

// `error` (from selecting `refs`) with a hint about the first reference that matches
// no task: a close package or task name, in the form it was written in.
RunnerError with_reference_hints(RunnerError error, const std::vector<std::string>& refs,
                                 const std::vector<Package>& packages);

// `error` (from resolving the dependency `entry` of `task` in package `owner`) with a
// hint naming the task, the file that declares it and close names.
RunnerError with_dependency_hint(RunnerError error, std::string_view owner, const Task& task,
                                 std::string_view entry, const PackageLookup& lookup,
                                 const std::vector<Package>& packages);

}  // namespace trelvanic::tasks
