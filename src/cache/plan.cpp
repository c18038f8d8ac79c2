#include "cache/plan.hpp"

#include <algorithm>

#include "state/state_file.hpp"
#include "tasks/resolve.hpp"

namespace trelvanic::cache {

const TaskManifest* CachePlan::last_of(const std::string& full_name) const {
    auto it = last.tasks.find(full_name);
    return it == last.tasks.end() ? nullptr : &it->second;
}

bool CachePlan::fresh(const std::vector<tasks::ResolvedTask>& tasks, std::size_t i) const {
    if (!tasks[i].task.cacheable() || i >= manifests.size() || !manifests[i]) return false;
    const TaskManifest* previous = last_of(tasks[i].full_name);
    return previous != nullptr && previous->key == manifests[i]->key;
}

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
                             const std::vector<tasks::ResolvedTask>& ordered, bool read_only) {
    CachePlan plan;
    plan.any = std::any_of(ordered.begin(), ordered.end(),
                           [](const tasks::ResolvedTask& t) { return t.task.cacheable(); });
    if (!plan.any) return plan;
    TRY_ASSIGN(deps, tasks::run_dependencies(ordered, ordered, packages));
    auto index = DigestIndex::load(digest_index_path(root));
    plan.manifests = compute_task_keys(KeyRequest{root, repo, packages, ordered, deps}, index);
    plan.files_read = index.files_read();
    // A digest index that cannot be written only costs the next run some reading.
    if (!read_only && index.files_read() > 0 && state::ensure_state_dir(root))
        (void)index.save(digest_index_path(root));
    plan.last = KeyRecord::load(key_record_path(root));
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
