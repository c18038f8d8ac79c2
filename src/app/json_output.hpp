#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cache/explain.hpp"
#include "model/records.hpp"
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
// tasks a run would start, in order, and why each package would be rebuilt ("Forced"
// for every package with --force); a package of `settled` (changed, but every task of
// it up to date by key: a run records it as built and runs nothing of it) needs no
// rebuild, for "UpToDateByKey". With `explanations` also "explain": [{"cache"
// (cacheable tasks only), "reasons", "task"}]. Tasks of `not_yet_succeeded` (of
// up-to-date packages, never run well since the package changed) are named with that
// reason in "task_reasons".
std::string plan(const std::vector<Package>& packages, const std::vector<tasks::ResolvedTask>& kept,
                 const std::vector<state::RebuildEntry>& rebuild, bool forced,
                 const std::vector<cache::TaskExplanation>* explanations = nullptr,
                 const std::unordered_set<std::string>* settled = nullptr,
                 const std::unordered_set<std::string>* not_yet_succeeded = nullptr);

}  // namespace trelvanic::json_output
