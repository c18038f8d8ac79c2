#include "cache/plan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "state/state_file.hpp"
#include "tasks/resolve.hpp"

namespace trelvanic::cache {

const TaskManifest* CachePlan::last_of(const std::string& full_name) const {
    auto it = last.tasks.find(full_name);
    return it == last.tasks.end() ? nullptr : &it->second;
}

bool CachePlan::fresh(const std::vector<tasks::ResolvedTask>& tasks, std::size_t i) const {
    if (!tasks[i].task.cacheable() || i >= manifests.size() || !manifests[i] ||
        !manifests[i]->problem.empty())
        return false;
    const TaskManifest* previous = last_of(tasks[i].full_name);
    return previous != nullptr && previous->key == manifests[i]->key && !healing(i);
}

namespace {

// For each task whose key is its last run's: which of the outputs that run left are
// missing or changed (through the digest index: an unchanged output costs a stat).
std::vector<std::string> damaged_outputs(const std::string& root, const std::vector<Package>& packages,
                                         const std::vector<tasks::ResolvedTask>& ordered,
                                         const CachePlan& plan, DigestIndex& index) {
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
    auto found = index.digest_all(root, paths);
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
    auto index = DigestIndex::load(digest_index_path(root));
    plan.manifests = compute_task_keys(KeyRequest{root, repo, packages, ordered, deps, walked}, index);
    plan.last = KeyRecord::load(key_record_path(root));
    plan.damaged = damaged_outputs(root, packages, ordered, plan, index);
    plan.files_read = index.files_read();
    // A digest index that cannot be written only costs the next run some reading.
    if (!read_only && index.changed() && state::ensure_state_dir(root))
        (void)index.save(digest_index_path(root));
    return plan;
}

Result<void> record_keys(const std::string& root, const std::vector<tasks::ResolvedTask>& tasks,
                         const std::vector<std::optional<TaskManifest>>& manifests,
                         const std::vector<std::size_t>& succeeded, const std::function<void()>& on_wait) {
    if (succeeded.empty()) return {};
    TRY(state::ensure_state_dir(root));
    TRY_ASSIGN(lock, state::lock_state(root, on_wait));
    auto record = KeyRecord::load(key_record_path(root));
    for (std::size_t i : succeeded) {
        if (manifests[i]) record.tasks[tasks[i].full_name] = *manifests[i];
    }
    return record.save(key_record_path(root));
}

}  // namespace trelvanic::cache
