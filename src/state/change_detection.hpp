#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "discovery/discover.hpp"
#include "model/records.hpp"
#include "state/state_file.hpp"
#include "tasks/task_list.hpp"

namespace trelvanic::state {

enum class BuildReason {
    NeverBuilt,
    PackageMoved,
    StructureChanged,
    FilesModified,
    DependencyDirty,
    UpToDate,
    ChangedInGit,  // the git provider: files of the package differ in git
};

// "NeverBuilt", "PackageMoved", ... as written in the enum.
std::string_view to_string(BuildReason reason);

// For each package (by effective name), the other existing packages its tasks name
// through `package:task` references, each once, in order of first mention.
using PackageDependencies = std::unordered_map<std::string, std::vector<std::string>>;
PackageDependencies package_dependencies(const std::vector<Package>& packages);

// The package graph the views show (--inspect --graph, the MCP graph and affected
// packages): package_dependencies, then each other package the manifest depends on
// that is not named yet, so a workspace's edges are there whatever its tasks name.
PackageDependencies package_graph_dependencies(const std::vector<Package>& packages);

// `name` and every package it depends on, directly or not, along `dependencies`: each
// once, nearest first.
std::vector<std::string> dependency_closure(const PackageDependencies& dependencies, const std::string& name);

// Marks, pass after pass over the packages in order, every unmarked package whose
// dependency list names a marked one, until a pass marks nothing. Returns the newly
// marked packages in the order they were marked.
std::vector<const Package*> mark_dependents(const std::vector<Package>& packages,
                                            const PackageDependencies& dependencies,
                                            std::unordered_set<std::string>& marked);

struct RebuildEntry {
    const Package* package;  // one of the packages checked; not copied
    BuildReason reason;
    std::size_t changed_files = 0;  // ChangedInGit: how many
};

// The reason as shown: to_string, or "Changed in git (3 files)".
std::string reason_text(const RebuildEntry& entry);

// The packages that need rebuilding and why, dirty packages first in discovery order,
// then those dirtied through their dependencies. With `mod_times` (from the same
// discovery) the file check reads the index instead of walking the directory again.
Result<std::vector<RebuildEntry>> packages_needing_rebuild(
    const NaiveStateProvider& store, const std::vector<Package>& packages,
    const PackageDependencies& dependencies, const discovery::ModTimeIndex* mod_times = nullptr);

// Per package, in order: whether it needs rebuilding and why ("UpToDate" when the
// rebuild list does not name it).
struct PackageStatus {
    const Package* package;
    bool needs_rebuild;
    std::string reason;
};
std::vector<PackageStatus> package_statuses(const std::vector<Package>& packages,
                                            const std::vector<RebuildEntry>& rebuild);

// The tasks to run, in order: all with `force`, else those marked always_run and
// those of the named packages.
std::vector<tasks::ResolvedTask> select_tasks_to_run(const std::vector<tasks::ResolvedTask>& ordered,
                                                     const std::unordered_set<std::string>& rebuild_names,
                                                     bool force);

}  // namespace trelvanic::state
