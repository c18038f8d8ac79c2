#pragma once

#include <vector>

#include "model/records.hpp"

// `^` dependencies: in a task's `deps`, "^build" stands for the `build` task of every
// package its package depends on that has one.
namespace trelvanic::tasks {

// Replaces every "^task" entry of every task with "package:task" entries, one for each
// package the owner depends on (its workspace manifest's dependencies, and the packages
// its tasks' "package:task" references name) that declares `task`, in package order.
// An entry that names a task some package declares literally ("^task" itself) is left
// as it is, and a package whose name no reference can hold (empty, or with a colon) is
// passed over. Package names must be unique.
void expand_upstream_deps(std::vector<Package>& packages);

}  // namespace trelvanic::tasks
