#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cache/task_keys.hpp"
#include "model/error.hpp"
#include "model/records.hpp"
#include "tasks/task_list.hpp"

// What the cache makes of the tasks of a run before anything runs: their keys, and
// which cacheable tasks are up to date here.
namespace trelvanic::cache {

struct CachePlan {
    std::vector<std::optional<TaskManifest>> manifests;  // per task of the run
    KeyRecord last;                                      // the keys of the last successful runs here
    // Per task: for one whose key is its last run's, what happened to the outputs that
    // run left ("dist/a.js missing", "dist/a.js changed"), "" when they are as it left them.
    std::vector<std::string> damaged;

    // Whether some task of the run is cacheable (else the plan is empty).
    bool any = false;
    std::size_t files_read = 0;  // files read and hashed for the keys (not answered by the index)

    // The manifest of the task's last successful run here, if any (without its inputs;
    // with them, decoded when first asked for).
    const TaskManifest* last_of(const std::string& full_name) const;
    const TaskManifest* last_with_inputs(const std::string& full_name) const;
    // Whether task i is cacheable, keyed, its key is that of its last successful run and
    // the outputs that run left are in place.
    bool fresh(const std::vector<tasks::ResolvedTask>& tasks, std::size_t i) const;
    // Whether task i's key is its last successful run's but its outputs are missing or
    // changed: a lookup restores them.
    bool healing(std::size_t i) const { return i < damaged.size() && !damaged[i].empty(); }

    // Which tasks run: the cacheable ones (when keyed) that are always_run or not
    // fresh, the others when `by_package` (change detection's verdict) says so.
    std::vector<bool> runs(const std::vector<tasks::ResolvedTask>& tasks,
                           const std::function<bool(const tasks::ResolvedTask&)>& by_package) const;
};

// Keys every cacheable task of `ordered` (dependencies first) and what it depends on,
// reading unchanged files' digests from the index under the root's state directory
// and (unless `read_only`) saving it back. Without cacheable tasks nothing is read.
// `walked` (optional) is what discovery's walk read (see KeyRequest::walked).
Result<CachePlan> plan_cache(const std::string& root, const Repo& repo, const std::vector<Package>& packages,
                             const std::vector<tasks::ResolvedTask>& ordered, bool read_only = false,
                             const WalkedTree* walked = nullptr);

// Records the manifests of `succeeded` (positions in `tasks`, each with a manifest,
// its outputs as `outputs` says when that has an entry for it) as their last
// successful runs: the record is loaded afresh and written back under the state lock,
// so that a run recording at the same time keeps its entries.
Result<void> record_keys(const std::string& root, const std::vector<tasks::ResolvedTask>& tasks,
                         const std::vector<const TaskManifest*>& manifests,
                         const std::vector<std::optional<std::vector<ManifestFile>>>& outputs,
                         const std::vector<std::size_t>& succeeded, const std::function<void()>& on_wait);

}  // namespace trelvanic::cache
