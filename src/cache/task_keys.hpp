#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cache/digest_index.hpp"
#include "fs/file.hpp"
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
    // A digest of the listing of its input files with their stamps (path, size, times,
    // inode, mode), the ignore rules they were filtered by and the global inputs' stamps;
    // "" when some stamp lay in the second the listing was taken (it may change again
    // unseen). The same listing later means the same input digests, without reading
    // the digest index.
    std::string listing_digest;
    // A digest of every other part of the key (script, output globs, variables, package,
    // platform, the dependencies' keys): with the same listing, the same key.
    std::string parts_digest;

    // Not kept in the record, for the run only:
    // `inputs` was left empty: the listing is the recorded one's (inputs as recorded);
    bool inputs_elided = false;
    // each input file (root-relative) as it was when its digest was taken, to tell
    // whether one changed while the task ran;
    std::vector<std::string> stamp_paths;
    std::vector<FileStamp> stamps;  // per path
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
    // The manifests of the tasks' last successful runs (nullptr: none): a task whose
    // listing and other parts are its record's has its record's key, its files unread.
    const class KeyRecord* last = nullptr;
};

// The manifest of every cacheable task and of every task one depends on (directly or
// not); nullopt for the rest. Files are digested through `index` (loaded only when
// some file has to be).
std::vector<std::optional<TaskManifest>> compute_task_keys(const KeyRequest& request,
                                                           DigestIndexOnDemand& index);

// The first input of `manifest` (root-relative) that is no longer as it was when it was
// keyed (changed, replaced or gone), or nullptr when none is.
const std::string* changed_input(const std::string& root, const TaskManifest& manifest);

// Why `now` differs from `last` (the manifest of the task's previous successful run
// here, nullptr when there is none), as short phrases: "src/a.js changed", "env
// API_URL changed", "dependency core:build changed", ...
std::vector<std::string> explain_change(const TaskManifest* last, const TaskManifest& now);

// The manifests of the last successful run of each cacheable task, by full task name
// (`.trelvanic/task-keys`, with what later runs recorded appended to
// `task-keys.journal`: a manifest there names only the inputs that changed since the
// one before it). The inputs of a manifest are decoded only when asked for.
class KeyRecord {
  public:
    // A missing or damaged file gives an empty record; a damaged journal segment ends
    // the journal there.
    static KeyRecord load(const std::string& path);

    // The manifest of `full_name`, its inputs left out (empty) unless decoded.
    const TaskManifest* find(const std::string& full_name) const;
    // The same with its inputs (decoded now, once).
    const TaskManifest* find_with_inputs(const std::string& full_name) const;
    std::size_t size() const { return tasks_.size(); }

    // Sets the manifest of `full_name` (a manifest whose inputs were elided keeps the
    // recorded inputs), with `outputs` (when given) in place of the manifest's.
    void set(const std::string& full_name, const TaskManifest& manifest,
             const std::optional<std::vector<ManifestFile>>* outputs = nullptr);

    // Writes what set() changed: appended to the journal, or, once it would pass half
    // the record's size (or there is no record yet), the whole record through a
    // temporary file and a rename, with a fresh journal. Under the state lock.
    Result<void> save(const std::string& path);

    // What the last save() wrote: the whole record (true) or a journal segment.
    bool last_save_folded() const { return folded_; }

  private:
    struct Held {
        TaskManifest manifest;  // its inputs only once decoded
        // The encoded inputs: a whole list (in the record: framed, checked when decoded),
        // then the changes of each later manifest.
        std::vector<std::string_view> layers;
        bool first_framed = false;
        bool decoded = false;
    };
    static std::vector<ManifestFile> decoded_inputs(const Held& held);
    void decode(Held& held) const;
    Result<void> save_whole(const std::string& path);

    mutable std::map<std::string, Held, std::less<>> tasks_;  // inputs decoded on demand
    std::optional<fs::MappedFile> base_;                      // the record, which the layers point into
    std::vector<std::unique_ptr<const std::string>> bytes_;   // the journal, likewise
    std::uint64_t generation_ = 0;
    std::uint64_t base_bytes_ = 0;
    std::uint64_t journal_bytes_ = 0;  // how much of the journal was sound when loaded
    bool legacy_ = false;              // read from an older format: written whole
    std::deque<std::string> owned_;    // the inputs set() encoded, which layers point into
    std::string pending_;              // the journal entries set() made since load()
    std::uint64_t pending_count_ = 0;
    bool folded_ = false;
};

// <root>/.trelvanic/task-keys and <root>/.trelvanic/digests.
std::string key_record_path(const std::string& root);
std::string digest_index_path(const std::string& root);
// <root>/.trelvanic/output-digests: the digests of tasks' outputs, apart from the inputs'.
std::string output_index_path(const std::string& root);

}  // namespace trelvanic::cache
