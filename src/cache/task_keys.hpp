#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cache/digest_index.hpp"
#include "model/error.hpp"
#include "model/records.hpp"
#include "model/walked_tree.hpp"
#include "tasks/task_list.hpp"

// The keys of the tasks of a run, and what went into each: kept after a successful
// run as the task's manifest, so that the next run can tell whether the task is up to
// date and, when it is not, say what changed.
namespace trelvanic::cache {

struct ManifestFile {
    std::string path;  // relative to the package ("/" first: to the root)
    std::string hash;
    bool executable = false;

    bool operator==(const ManifestFile&) const = default;
};

struct TaskManifest {
    std::string key;
    std::string script_hash;
    std::vector<ManifestFile> inputs;  // sorted by path
    // Variable names with a digest of their values ("" when unset): values are never kept.
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<ManifestFile> global_inputs;
    std::vector<std::pair<std::string, std::string>> global_env;
    std::vector<std::pair<std::string, std::string>> deps;  // full task name, key
    // The files the task's last run produced or restored (relative to the package), when
    // known: an up-to-date task whose outputs are missing or changed is restored.
    std::optional<std::vector<ManifestFile>> outputs;

    // Not kept in the record, for the run only:
    // each input file (root-relative) as it was when its digest was taken, to tell
    // whether one changed while the task ran;
    std::vector<std::pair<std::string, FileStamp>> stamps;
    // why the task's inputs could not all be read ("" when they could): then its key is
    // one of this run alone, it is neither restored nor stored, and neither are its
    // dependents.
    std::string problem;
};

struct KeyRequest {
    const std::string& root;
    const Repo& repo;
    const std::vector<Package>& packages;
    const std::vector<tasks::ResolvedTask>& tasks;      // in an order where dependencies come first
    const std::vector<std::vector<std::size_t>>& deps;  // per task: the tasks it depends on
    // What discovery's walk read (nullptr: none kept): the default inputs are listed and
    // stat-ed from it, and the ignore rules it found tell when git's verdicts still hold.
    const WalkedTree* walked = nullptr;
};

// The manifest of every cacheable task and of every task one depends on (directly or
// not); nullopt for the rest. Files are digested through `index`.
std::vector<std::optional<TaskManifest>> compute_task_keys(const KeyRequest& request, DigestIndex& index);

// The first input of `manifest` (root-relative) that is no longer as it was when it was
// keyed (changed, replaced or gone), or nullptr when none is.
const std::string* changed_input(const std::string& root, const TaskManifest& manifest);

// Why `now` differs from `last` (the manifest of the task's previous successful run
// here, nullptr when there is none), as short phrases: "src/a.js changed", "env
// API_URL changed", "dependency core:build changed", ...
std::vector<std::string> explain_change(const TaskManifest* last, const TaskManifest& now);

// The manifests of the last successful run of each cacheable task, by full task name
// (`.trelvanic/task-keys`).
struct KeyRecord {
    std::map<std::string, TaskManifest> tasks;

    // A missing or damaged file gives an empty record.
    static KeyRecord load(const std::string& path);
    // Through a temporary file and a rename.
    Result<void> save(const std::string& path) const;
};

// <root>/.trelvanic/task-keys and <root>/.trelvanic/digests.
std::string key_record_path(const std::string& root);
std::string digest_index_path(const std::string& root);

}  // namespace trelvanic::cache
