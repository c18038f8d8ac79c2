#include "cache/plan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "state/state_file.hpp"
#include "tasks/resolve.hpp"

namespace trelvanic::cache {

const TaskManifest* CachePlan::last_of(const std::string& full_name) const {
    return last.find(full_name);
}

const TaskManifest* CachePlan::last_with_inputs(const std::string& full_name) const {
    return last.find_with_inputs(full_name);
}

// The checks on the index and the manifest come before the key is read: a plan without cacheable
// tasks has no manifests at all. A manifest with a problem is not fresh even if its key equals the
// recorded one.
bool CachePlan::fresh(const std::vector<tasks::ResolvedTask>& tasks, std::size_t i) const {
    if (!tasks[i].task.cacheable() || i >= manifests.size() || !manifests[i] ||
        !manifests[i]->problem.empty())
        return false;
    const TaskManifest* previous = last_of(tasks[i].full_name);
    return previous != nullptr && previous->key == manifests[i]->key && !healing(i);
}

namespace {

// Records the listings of tasks whose keys did not change (their inputs as recorded).
Result<void> relist(const std::string& root, const std::vector<tasks::ResolvedTask>& tasks,
                    const std::vector<std::optional<TaskManifest>>& manifests,
                    const std::vector<std::size_t>& which) {
    TRY(state::ensure_state_dir(root));
    TRY_ASSIGN(lock, state::lock_state(root, {}));
    auto record = KeyRecord::load(key_record_path(root));
    for (std::size_t i : which) {
        const TaskManifest* last = record.find(tasks[i].full_name);
        if (last == nullptr || last->key != manifests[i]->key) continue;  // recorded anew meanwhile
        TaskManifest m = *last;  // its inputs not decoded: they stay as recorded
        m.listing_digest = manifests[i]->listing_digest;
        m.parts_digest = manifests[i]->parts_digest;
        m.inputs_elided = true;
        record.set(tasks[i].full_name, m);
    }
    return record.save(key_record_path(root));
}

// For each task whose key is its last run's: which of the outputs that run left are
// missing or changed (through the digest index: an unchanged output costs a stat).
std::vector<std::string> damaged_outputs(const std::string& root, const std::vector<Package>& packages,
                                         const std::vector<tasks::ResolvedTask>& ordered,
                                         const CachePlan& plan, DigestIndexOnDemand& index) {
    std::unordered_map<std::string, std::string> dirs;
    for (const auto& p : packages) dirs.emplace(p.effective_name(), p.directory());
    std::vector<std::string> damaged(ordered.size());
    std::vector<std::string> paths;
    std::vector<std::pair<std::size_t, const ManifestFile*>> owners;
    for (std::size_t i = 0; i < ordered.size(); ++i) {
        if (i >= plan.manifests.size() || !plan.manifests[i] || !ordered[i].task.cacheable()) continue;
        const TaskManifest* last = plan.last_of(ordered[i].full_name);
        if (last == nullptr || last->key != plan.manifests[i]->key || !last->outputs) continue;
        const std::string& dir = dirs[ordered[i].package];
        for (const auto& file : *last->outputs) {
            paths.push_back(dir.empty() ? file.path : dir + "/" + file.path);
            owners.emplace_back(i, &file);
        }
    }
    if (paths.empty()) return damaged;
    auto found = index.get().digest_all(root, paths);
    for (std::size_t k = 0; k < paths.size(); ++k) {
        auto [i, file] = owners[k];
        if (!damaged[i].empty()) continue;
        if (!found[k] || !found[k]->refused.empty() || found[k]->hash.empty()) {
            damaged[i] = fmt::format("output {} missing", file->path);
        } else if (found[k]->hash != file->hash) {
            damaged[i] = fmt::format("output {} changed", file->path);
        }
    }
    return damaged;
}

}  // namespace

std::vector<bool> CachePlan::runs(const std::vector<tasks::ResolvedTask>& tasks,
                                  const std::function<bool(const tasks::ResolvedTask&)>& by_package) const {
    std::vector<bool> out(tasks.size(), false);
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        const auto& t = tasks[i];
        bool keyed = t.task.cacheable() && i < manifests.size() && manifests[i];
        // A keyed task ignores change detection: it runs if it is always_run or not fresh, which
        // includes a manifest with a problem. A cacheable task without a manifest falls back to
        // by_package like an uncacheable one.
        out[i] = keyed ? t.task.always_run || !fresh(tasks, i) : by_package(t);
    }
    return out;
}

Result<CachePlan> plan_cache(const std::string& root, const Repo& repo, const std::vector<Package>& packages,
                             const std::vector<tasks::ResolvedTask>& ordered, bool read_only,
                             const WalkedTree* walked) {
    CachePlan plan;
    plan.any = std::any_of(ordered.begin(), ordered.end(),
                           [](const tasks::ResolvedTask& t) { return t.task.cacheable(); });
    if (!plan.any) return plan;
    TRY_ASSIGN(deps, tasks::run_dependencies(ordered, ordered, packages));
    plan.last = KeyRecord::load(key_record_path(root));
    DigestIndexOnDemand index(digest_index_path(root));
    plan.manifests =
        compute_task_keys(KeyRequest{root, repo, packages, ordered, deps, walked, &plan.last}, index);
    // A task whose key is its record's but whose listing is not (files touched, not
    // changed; a record from before listings were kept) gets the new listing, so that
    // the next run takes its digests from the record.
    if (!read_only) {
        std::vector<std::size_t> relisted;
        for (std::size_t i = 0; i < ordered.size(); ++i) {
            const TaskManifest* last = plan.last.find(ordered[i].full_name);
            const auto& now = plan.manifests[i];
            if (last != nullptr && now && now->problem.empty() && last->key == now->key &&
                !now->listing_digest.empty() &&
                (last->listing_digest != now->listing_digest || last->parts_digest != now->parts_digest))
                relisted.push_back(i);
        }
        if (!relisted.empty()) (void)relist(root, ordered, plan.manifests, relisted);
    }
    // Outputs have an index of their own: telling that they are in place never reads
    // the inputs' index.
    DigestIndexOnDemand outputs(output_index_path(root));
    plan.damaged = damaged_outputs(root, packages, ordered, plan, outputs);
    // A digest index that cannot be written only costs the next run some reading.
    for (auto [loaded, path] : {std::pair{index.if_loaded(), digest_index_path(root)},
                                std::pair{outputs.if_loaded(), output_index_path(root)}}) {
        if (loaded == nullptr) continue;
        plan.files_read += loaded->files_read();
        if (!read_only && loaded->changed() && state::ensure_state_dir(root)) (void)loaded->save(path);
    }
    return plan;
}

Result<void> record_keys(const std::string& root, const std::vector<tasks::ResolvedTask>& tasks,
                         const std::vector<const TaskManifest*>& manifests,
                         const std::vector<std::optional<std::vector<ManifestFile>>>& outputs,
                         const std::vector<std::size_t>& succeeded, const std::function<void()>& on_wait) {
    if (succeeded.empty()) return {};
    TRY(state::ensure_state_dir(root));
    TRY_ASSIGN(lock, state::lock_state(root, on_wait));
    auto record = KeyRecord::load(key_record_path(root));
    for (std::size_t i : succeeded) {
        if (manifests[i] == nullptr) continue;
        record.set(tasks[i].full_name, *manifests[i], i < outputs.size() ? &outputs[i] : nullptr);
    }
    return record.save(key_record_path(root));
}

}  // namespace trelvanic::cache
