#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "model/records.hpp"
#include "tasks/task_list.hpp"

namespace trelvanic::tasks {

// The packages by effective name (the last of a name, as everywhere a name is looked
// up) and, for each task name, the declaring package whose path sorts first (byte
// order; the same on every clone, whatever order directories are listed in).
class PackageLookup {
  public:
    explicit PackageLookup(const std::vector<Package>& packages);
    const Package* find(std::string_view name) const;
    const Package* first_declaring(std::string_view task) const;
    // Whether a package declares a task, for parse_task_ref (valid while this lives).
    TaskExists exists() const;

  private:
    std::unordered_map<std::string_view, const Package*> by_name_;
    std::unordered_map<std::string_view, const Package*> first_declarer_;
};

// The full name a `deps` entry of a task in package `owner` stands for. A bare
// `task` or `:task` prefers the owner's own task, then the declaring package whose
// path sorts first; `package:task` only needs the package to exist.
Result<std::string> resolve_dep(std::string_view entry, const std::string& owner,
                                const std::vector<Package>& packages);
Result<std::string> resolve_dep(std::string_view entry, const std::string& owner,
                                const PackageLookup& packages);

// One text per `package:task` deps entry whose package exists but declares no such
// task, naming the task that holds the entry; in package and declaration order.
std::vector<std::string> dangling_dependencies(const std::vector<Package>& packages);

// One text per bare deps entry (not the owner's own task) that more than one package
// declares: which package it resolves to and which others declare it too.
std::vector<std::string> ambiguous_dependencies(const std::vector<Package>& packages);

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
