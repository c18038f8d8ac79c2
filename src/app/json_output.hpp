#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cache/explain.hpp"
#include "model/records.hpp"
#include "plan/planner.hpp"
#include "state/change_detection.hpp"
#include "tasks/task_list.hpp"

// The machine-readable views of --json: one pretty JSON document each, members in
// ascending name order, stable for scripts.
namespace trelvanic::json_output {

// {"packages": [{"name", "path", "tasks": [{"always_run", "deps", "name", "script"}]}],
//  "tasks": ["pkg:task", ...]}, for the packages whose name is `only` (all without).
std::string list(const std::vector<Package>& packages, const std::optional<std::string>& only);

// As list, each package also with "files": the number of its files.
std::string inspect(const std::vector<Package>& packages, const std::optional<std::string>& only);

// {"packages": [{"name", "needs_rebuild", "reason"}], "tasks": ["pkg:task", ...]}: the
// tasks the plan's run would start, in order, and each package's verdict. With
// `explained` also "explain": [{"cache" (cacheable tasks only), "reasons", "task"}].
// The plan's tasks of up-to-date packages that never ran well since the package
// changed are named with that reason in "task_reasons". A job of a split run (--shard)
// also says "shard" ("K/N") and, in "shards", the job of each task the run would start.
std::string plan(const plan::RunPlan& plan, bool explained);

}  // namespace trelvanic::json_output
