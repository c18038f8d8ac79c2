// run_task: one task as it is (through the task cache when it declares outputs), or
// with everything it needs as the command line runs it; progress while it runs.
#include <fmt/format.h>

#include <memory>

#include "base/logging.hpp"
#include "cache/plan.hpp"
#include "cache/task_cache.hpp"
#include "cache/uploader.hpp"
#include "execution/runner.hpp"
#include "mcp/tools.hpp"
#include "tasks/resolve.hpp"
#include "tasks/task_ref.hpp"

namespace trelvanic::mcp {

namespace {

using Answer = std::expected<ToolAnswer, std::string>;

// A cacheable task through the task cache, with the server's cache settings: restored
// from the local store or the remote cache ("local", "remote") when its key was built
// before, else run ("ran") and, once it succeeded, stored (and uploaded, waited for),
// its key recorded and the store trimmed. The cache failing only means it runs.
Result<execution::ExecutionResult> run_cached(const tasks::ResolvedTask& entry, const ServerContext& context,
                                              const execution::ExecutionOptions& options,
                                              std::string& source) {
    source = "ran";
    const CacheSettings& settings = context.cache;
    auto ordered = tasks::resolve_order(context.tasks, {entry}, context.packages);
    Repo repo = context.repo.value_or(Repo{});
    std::optional<cache::CachePlan> plan;
    std::size_t at = 0;
    if (ordered) {
        if (auto planned = cache::plan_cache(*context.root, repo, context.packages, *ordered)) {
            for (std::size_t i = 0; i < ordered->size(); ++i)
                if ((*ordered)[i].full_name == entry.full_name && i < planned->manifests.size() &&
                    planned->manifests[i]) {
                    plan = std::move(*planned);
                    at = i;
                    break;
                }
        }
    }
    if (!plan) return execution::execute_task(entry, options);
    cache::TaskManifest& manifest = *plan->manifests[at];
    auto warn = [](const std::string& text) {
        logging::log(logging::Target::McpHandlers, logging::Level::Warn, "{}", text);
    };
    auto record = [&] {
        std::vector<std::size_t> succeeded = {at};
        if (auto recorded = cache::record_keys(*context.root, *ordered, plan->manifests, succeeded, [] {});
            !recorded)
            warn(recorded.error().message());
    };
    auto dir = cache::default_cache_dir();
    if (settings.off || !dir || !manifest.problem.empty()) {
        if (!manifest.problem.empty())
            warn(fmt::format("{}: {}; it runs and is not cached", entry.full_name, manifest.problem));
        TRY_ASSIGN(result, execution::execute_task(entry, options));
        if (result.success && manifest.problem.empty()) record();
        return result;
    }
    cache::LocalStore local(*dir, settings.max_bytes.value_or(cache::DEFAULT_MAX_BYTES));
    TRY(local.check_trust(cache::shared_store(repo.shared_cache)));
    auto remote_settings =
        cache::remote_options(settings.remote_url, settings.remote_read_only, repo.remote_cache);
    if (!remote_settings)
        return std::unexpected(RunnerError::config("--remote-cache", remote_settings.error()));
    std::unique_ptr<cache::RemoteStore> remote;
    if (*remote_settings) remote = std::make_unique<cache::RemoteStore>(std::move(**remote_settings));
    auto restored = cache::restore_task(local, remote.get(), entry, manifest.key);
    if (!restored.warning.empty()) warn(restored.warning);
    auto files_of = [](const std::vector<cache::OutputFile>& outputs) {
        std::vector<cache::ManifestFile> files;
        for (const auto& f : outputs) files.push_back({f.path, f.digest.hash, f.is_executable});
        return files;
    };
    if (restored.result) {
        source = restored.result->restored_from_remote ? "remote" : "local";
        manifest.outputs = files_of(restored.outputs);
        record();
        return std::move(*restored.result);
    }
    TRY_ASSIGN(result, execution::execute_task(entry, options));
    if (!result.success) return result;
    for (const auto& [rel, stamp] : manifest.stamps) {
        if (cache::unchanged_since(*context.root, rel, stamp)) continue;
        warn(
            fmt::format("{}: {} changed while the task ran; its result is not cached", entry.full_name, rel));
        return result;
    }
    std::string unmatched;
    auto stored = cache::store_task(local, entry, manifest.key, result, &unmatched);
    if (!unmatched.empty()) warn(unmatched);
    if (!stored)
        warn(fmt::format("{}: could not store its results in the cache: {}", entry.full_name,
                         stored.error().message()));
    if (stored && *stored) {
        manifest.outputs = files_of((*stored)->output_files);
        if (remote && !remote->options().read_only) {
            cache::Uploader uploader(local, *remote, 1);
            uploader.add(manifest.key, **stored);
            uploader.finish({});
        }
        if (auto evicted = local.evict(); !evicted)
            warn(fmt::format("could not trim the cache: {}", evicted.error().message()));
    }
    if (remote && remote->failures() > 0)
        warn(fmt::format("remote cache unreachable: {}; running locally", remote->first_failure()));
    record();
    return result;
}

// "web:build succeeded (1.2s)", "web:build failed with exit code 2".
std::string outcome_text(std::string_view task, const execution::ExecutionResult& result) {
    if (result.success) return fmt::format("{} succeeded in {} ms", task, result.duration_ms);
    return fmt::format("{} failed with exit code {}", task, result.exit_code);
}

Answer run_one(const tasks::ResolvedTask& entry, const ServerContext& context, const CallOptions& call) {
    ProgressReporter* progress = call.progress;
    execution::ExecutionOptions options{.capture_output = true};
    if (progress != nullptr) {
        progress->begin(fmt::format("Running {}", entry.full_name));
        progress->started(entry.full_name);
        options.observe = [progress, &entry](bool, std::string_view bytes) {
            progress->output(entry.full_name, bytes);
        };
    }
    std::string source;  // cacheable tasks: where the result came from
    auto result = entry.task.cacheable() ? run_cached(entry, context, options, source)
                                         : execution::execute_task(entry, options);
    if (progress != nullptr)
        progress->end(result ? outcome_text(entry.full_name, *result)
                             : fmt::format("{} could not run", entry.full_name));
    if (!result) return std::unexpected(fmt::format("Execution failed: {}", result.error().message()));
    Value doc = Value::object();
    if (!source.empty()) doc["cache"] = source;
    doc["duration_ms"] = result->duration_ms;
    doc["exit_code"] = result->exit_code;
    doc["stderr"] = result->stderr_text;
    doc["stdout"] = result->stdout_text;
    doc["success"] = result->success;
    doc["task"] = entry.full_name;
    TRY_ASSIGN(text, pretty(doc));
    return ToolAnswer{{Content::make_text(std::move(text))}, std::move(doc), !result->success};
}

Value task_result_json(const DependencyRunTask& t) {
    Value v{{"status", t.status}, {"task", t.task}};
    if (t.result) {
        v["duration_ms"] = t.result->duration_ms;
        v["exit_code"] = t.result->exit_code;
        v["stderr"] = t.result->stderr_text;
        v["stdout"] = t.result->stdout_text;
    }
    return v;
}

// The task and what it needs, as `trelv <task>` runs them.
Answer run_with_dependencies(const std::string& reference, bool dry_run, const ServerContext& context,
                             const CallOptions& call) {
    if (!context.run_with_dependencies)
        return std::unexpected(
            std::string("Execution failed: runs with dependencies are not available here"));
    ProgressReporter* progress = call.progress;
    RunWatcher watcher;
    if (progress != nullptr && !dry_run) {
        progress->begin(fmt::format("Running {} and what it needs", reference));
        watcher.started = [progress](std::string_view task) { progress->started(task); };
        watcher.output = [progress](std::string_view task, std::string_view bytes) {
            progress->output(task, bytes);
        };
        watcher.finished = [progress](std::string_view task, const execution::ExecutionResult& result) {
            progress->note(outcome_text(task, result));
        };
    }
    auto run = context.run_with_dependencies(*context.root, reference, dry_run, watcher);
    if (progress != nullptr && !dry_run) {
        progress->end(!run                    ? fmt::format("{} could not run", reference)
                      : run->exit_status == 0 ? fmt::format("{} and what it needs: done", reference)
                                              : fmt::format("{}: a task failed", reference));
    }
    if (!run) return std::unexpected(fmt::format("Execution failed: {}", run.error().message()));
    Value list = Value::array();
    for (const auto& t : run->tasks) list.push_back(task_result_json(t));
    Value doc{{"task", reference}, {"tasks", std::move(list)}, {"with_dependencies", true}};
    if (dry_run) {
        doc["dry_run"] = true;
    } else {
        doc["exit_code"] = run->exit_status;
        doc["success"] = run->exit_status == 0;
    }
    TRY_ASSIGN(text, pretty(doc));
    return ToolAnswer{
        {Content::make_text(std::move(text))}, std::move(doc), !dry_run && run->exit_status != 0};
}

}  // namespace

std::expected<ToolAnswer, std::string> run_task(const Value& args, const ServerContext& context,
                                                const CallOptions& call) {
    const Value* task_arg = member(args, "task");
    if (task_arg == nullptr || !task_arg->is_string())
        return std::unexpected(std::string("Missing 'task' parameter"));
    const std::string& task = task_arg->get_ref<const std::string&>();
    auto flag = [&](const char* name) {
        const Value* v = member(args, name);
        return v != nullptr && v->is_boolean() && v->get<bool>();
    };
    bool dry_run = flag("dry_run");
    auto ref = tasks::parse_task_ref(task);
    if (!ref) return std::unexpected(fmt::format("Invalid task reference: {}", tasks::display(ref.error())));
    auto matches = tasks::match_tasks(context.tasks, *ref);
    if (matches.empty()) return std::unexpected(fmt::format("No tasks found matching '{}'", task));
    if (flag("with_dependencies")) return run_with_dependencies(task, dry_run, context, call);
    const tasks::ResolvedTask& entry = *matches.front();
    if (dry_run) {
        Value doc{{"dry_run", true}, {"script", entry.task.script}, {"task", entry.full_name}};
        return ToolAnswer{{Content::make_text(fmt::format("[dry-run] Would execute: {}\nScript: {}",
                                                          entry.full_name, entry.task.script))},
                          std::move(doc)};
    }
    return run_one(entry, context, call);
}

}  // namespace trelvanic::mcp
