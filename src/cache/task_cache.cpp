#include "cache/task_cache.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <tuple>

#include "base/sha256.hpp"
#include "cache/outputs.hpp"

namespace trelvanic::cache {

std::string unfit(const ActionResult& action, const globs::GlobSet& outputs) {
    if (action.exit_code != 0) return fmt::format("it records exit code {}", action.exit_code);
    if (action.other_outputs) return "it names directories or symbolic links, which trelv never stores";
    if (action.output_files.empty() && !action.stdout_digest && !action.stderr_digest) return "it is empty";
    // No file, where the task's outputs matched some when the entry was stored.
    if (action.output_files.empty() && !outputs.empty() && !action.outputs_matched_nothing)
        return "it holds no output file, while the task declares outputs";
    for (const auto& file : action.output_files)
        if (auto why = unrestorable(file.path, outputs); !why.empty()) return why;
    return {};
}

std::optional<globs::GlobSet> output_globs(const tasks::ResolvedTask& task) {
    if (!task.task.outputs) return std::nullopt;
    std::string error;
    return globs::GlobSet::make(*task.task.outputs, &error);
}

std::expected<ActionResult, std::string> take_inlined(LocalStore& store, ActionResult action) {
    auto take = [&](const std::string& bytes, const Digest& digest, const std::string& what) -> std::string {
        auto hash = sha256::hex_of(bytes);
        if (static_cast<std::int64_t>(bytes.size()) != digest.size_bytes || !hash || *hash != digest.hash)
            return fmt::format("the inlined bytes of {} do not match their digest", what);
        if (store.has_blob(digest)) return {};
        auto put = store.put_blob(bytes);
        return put && *put == digest ? std::string() : "a blob could not be stored locally";
    };
    for (const auto& file : action.output_files) {
        if (!file.contents) continue;
        if (auto damage = take(*file.contents, file.digest, file.path); !damage.empty())
            return std::unexpected(damage);
    }
    for (auto [raw, digest, what] :
         {std::tuple{&action.stdout_raw, &action.stdout_digest, "the output"},
          std::tuple{&action.stderr_raw, &action.stderr_digest, "the error output"}}) {
        if (!*raw) continue;
        if (!*digest) {
            auto put = store.put_blob(**raw);
            if (!put) return std::unexpected(std::string("a blob could not be stored locally"));
            *digest = *put;
        } else if (auto damage = take(**raw, **digest, what); !damage.empty()) {
            return std::unexpected(damage);
        }
    }
    return without_inlined(std::move(action));
}

ActionResult with_inlined(const LocalStore& store, ActionResult action) {
    std::size_t total = 0;
    auto inline_blob = [&](const Digest& digest) -> std::optional<std::string> {
        auto size = static_cast<std::size_t>(std::max<std::int64_t>(digest.size_bytes, 0));
        if (size > MAX_INLINED_FILE_BYTES || total + size > MAX_INLINED_BYTES) return std::nullopt;
        auto bytes = const_cast<LocalStore&>(store).get_blob(digest);
        if (!bytes.value) return std::nullopt;
        total += size;
        return std::move(bytes.value);
    };
    for (auto& file : action.output_files) file.contents = inline_blob(file.digest);
    if (action.stdout_digest) action.stdout_raw = inline_blob(*action.stdout_digest);
    if (action.stderr_digest) action.stderr_raw = inline_blob(*action.stderr_digest);
    return action;
}

namespace {

// Copies the remote entry of `key` into the local store (blobs first, each checked);
// its action result, or nullopt with `warning` set when the entry does not check out.
std::optional<ActionResult> fetch(LocalStore& store, RemoteStore& remote, const tasks::ResolvedTask& task,
                                  const std::string& key, const globs::GlobSet& outputs,
                                  std::string& warning) {
    // A transfer that failed is the remote's failure, reported once for the run.
    auto unusable = [&](const std::string& damage,
                        bool transfer_failed = false) -> std::optional<ActionResult> {
        if (!transfer_failed && !damage.empty())
            warning =
                fmt::format("{}: remote cache entry unusable ({}); running the task", task.full_name, damage);
        return std::nullopt;
    };
    auto action = remote.get_action(key);
    if (!action.value) return unusable(action.damage, action.transfer_failed);
    auto taken = take_inlined(store, std::move(*action.value));
    if (!taken) return unusable(taken.error());
    action.value = std::move(*taken);
    if (auto why = unfit(*action.value, outputs); !why.empty()) return unusable(why);
    for (const auto& digest : blobs_of(*action.value)) {
        if (store.has_blob(digest)) continue;
        auto blob = remote.get_blob(digest);
        if (!blob.value && blob.damage.empty() && !remote.usable()) return std::nullopt;  // switched off
        if (!blob.value)
            return unusable(
                blob.damage.empty() ? fmt::format("blob {} is missing", digest.hash) : blob.damage,
                blob.transfer_failed);
        auto put = store.put_blob(*blob.value);
        if (!put || !(*put == digest)) return unusable("a blob could not be stored locally");
    }
    if (!store.put_action(key, *action.value))
        return unusable("the action result could not be stored locally");
    return std::move(action.value);
}

}  // namespace

RestoreOutcome restore_task(LocalStore& store, RemoteStore* remote, const tasks::ResolvedTask& task,
                            const std::string& key) {
    auto start = std::chrono::steady_clock::now();
    RestoreOutcome outcome;
    auto globs = output_globs(task);
    if (!globs) return outcome;
    auto found = store.get_action(key);
    if (found.value) {
        if (auto why = unfit(*found.value, *globs); !why.empty()) {
            found.value.reset();
            found.damage = std::move(why);
        }
    }
    bool from_remote = false;
    if (!found.value) {
        if (!found.damage.empty())
            outcome.warning =
                fmt::format("{}: cache entry unusable ({}); running the task", task.full_name, found.damage);
        if (remote == nullptr || !remote->usable()) return outcome;
        std::string warning;
        found.value = fetch(store, *remote, task, key, *globs, warning);
        if (!warning.empty())
            outcome.warning = outcome.warning.empty() ? warning : outcome.warning + "\n" + warning;
        if (!found.value) return outcome;
        from_remote = true;
    }
    auto restored = restore_outputs(store, task.package_path, *found.value, *globs);
    if (!restored) {
        outcome.warning = fmt::format("{}: cache entry unusable ({}); running the task", task.full_name,
                                      restored.error().message());
        return outcome;
    }
    execution::ExecutionResult result;
    result.success = true;
    result.restored = true;
    result.restored_from_remote = from_remote;
    result.stdout_text = std::move(restored->captured);
    result.stderr_text = std::move(restored->captured_stderr);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                  .count();
    result.duration_ms = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
    outcome.result = std::move(result);
    outcome.outputs = std::move(found.value->output_files);
    return outcome;
}

Result<std::optional<ActionResult>> store_task(LocalStore& store, const tasks::ResolvedTask& task,
                                               const std::string& key,
                                               const execution::ExecutionResult& result, std::string* warning,
                                               std::vector<std::string>* unmatched) {
    if (!result.success || result.interrupted_by != 0 || !task.task.outputs) return std::nullopt;
    auto outputs = output_globs(task);
    std::vector<std::string> files;
    std::vector<std::string> unreadable;
    if (outputs && !outputs->empty()) files = matching_files(task.package_path, *outputs, &unreadable);
    // Taken now that the task has ended: what changes from here on is not the task's.
    auto at_end = stamps_of(task.package_path, files);
    auto say = [&](const std::string& line) {
        if (warning == nullptr) return;
        if (!warning->empty()) *warning += "\n";
        *warning += line;
    };
    // Outputs left out of an entry would be missing wherever it is restored.
    if (!unreadable.empty()) {
        say(fmt::format("{}: {}; its result is not stored in the cache", task.full_name, unreadable.front()));
        return std::nullopt;
    }
    for (const auto& glob : *task.task.outputs) {
        if ((warning == nullptr && unmatched == nullptr) || glob.starts_with('!')) continue;
        bool matched = std::any_of(files.begin(), files.end(),
                                   [&](const std::string& file) { return globs::glob_matches(glob, file); });
        if (matched) continue;
        if (unmatched != nullptr) {
            unmatched->push_back(glob);
        } else {
            say(unmatched_glob_warning(task.full_name, glob));
        }
    }
    TRY_ASSIGN(action, store_outputs(store, task.package_path, files, result.stdout_text, result.stderr_text,
                                     at_end));
    // Said in the entry, so that an entry without files is told from one that lost them.
    action.outputs_matched_nothing = files.empty() && outputs && !outputs->empty();
    TRY(store.put_action(key, action));
    return std::optional<ActionResult>(std::move(action));
}

std::string unmatched_glob_warning(const std::string& task, const std::string& glob) {
    return fmt::format("{}: its output glob '{}' matched no file; the cache keeps no such output", task,
                       glob);
}

}  // namespace trelvanic::cache
