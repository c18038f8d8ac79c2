#pragma once

#include <string>
#include <vector>

#include "records.hpp"
#include "tasks/task_list.hpp"

namespace trelvanic::tasks {

// The full name a `deps` entry of a task in package `owner` stands for. A bare
// `task` or `:task` prefers the owner's own task, then the first package in
// discovery order that declares it; `package:task` only needs the package to exist.
Result<std::string> resolve_dep(std::string_view entry, const std::string& owner,
                                const std::vector<Package>& packages);

// One text per `package:task` deps entry whose package exists but declares no such
// task, naming the task that holds the entry; in package and declaration order.
std::vector<std::string> dangling_dependencies(const std::vector<Package>& packages);

// The selection plus everything it depends on, each once, dependencies first.
// Deterministic: ties are broken by the order in which tasks entered the closure
// (selection order, then breadth-first through `deps` in declared order).
Result<std::vector<ResolvedTask>> resolve_order(const std::vector<ResolvedTask>& list,
                                                const std::vector<ResolvedTask>& selection,
                                                const std::vector<Package>& packages);

// For each task of `kept` (tasks of `ordered`, in the same order), the positions in
// `kept` of the tasks it must wait for: its dependencies, looking through those that
// were left out to the kept tasks they depend on in turn.
Result<std::vector<std::vector<std::size_t>>> run_dependencies(const std::vector<ResolvedTask>& ordered,
                                                               const std::vector<ResolvedTask>& kept,
                                                               const std::vector<Package>& packages);

}  // namespace trelvanic::tasks
