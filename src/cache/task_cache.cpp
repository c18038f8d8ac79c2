#include "cache/task_cache.hpp"

#include <fmt/format.h>

#include <chrono>

#include "cache/outputs.hpp"

namespace trelvanic::cache {

RestoreOutcome restore_task(LocalStore& store, const tasks::ResolvedTask& task, const std::string& key) {
    auto start = std::chrono::steady_clock::now();
    RestoreOutcome outcome;
    auto found = store.get_action(key);
    if (!found.value) {
        if (!found.damage.empty())
            outcome.warning =
                fmt::format("{}: cache entry unusable ({}); running the task", task.full_name, found.damage);
        return outcome;
    }
    auto restored = restore_outputs(store, task.package_path, *found.value);
    if (!restored) {
        outcome.warning = fmt::format("{}: cache entry unusable ({}); running the task", task.full_name,
                                      restored.error().message());
        return outcome;
    }
    execution::ExecutionResult result;
    result.success = true;
    result.restored = true;
    result.stdout_text = std::move(restored->captured);
    result.stderr_text = std::move(restored->captured_stderr);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                  .count();
    result.duration_ms = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
    outcome.result = std::move(result);
    return outcome;
}

Result<void> store_task(LocalStore& store, const tasks::ResolvedTask& task, const std::string& key,
                        const execution::ExecutionResult& result) {
    if (!result.success || result.interrupted_by != 0 || !task.task.outputs) return {};
    std::string error;
    auto outputs = GlobSet::make(*task.task.outputs, &error);
    std::vector<std::string> files;
    if (outputs && !outputs->empty()) files = matching_files(task.package_path, *outputs);
    TRY_ASSIGN(action,
               store_outputs(store, task.package_path, files, result.stdout_text, result.stderr_text));
    return store.put_action(key, action);
}

}  // namespace trelvanic::cache
