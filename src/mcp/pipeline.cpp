#include "mcp/pipeline.hpp"

#include <unordered_map>

#include "run/reporter.hpp"
#include "run/run_cache.hpp"
#include "run/run_plan.hpp"

namespace trelvanic::mcp {

namespace {

Reporter silent_reporter() {
    Reporter reporter = Reporter::make(Verbosity::Normal, false);
    reporter.silent = true;
    return reporter;
}

Result<DependencyRun> run_for_client(const RunDefaults& defaults, const std::string& root,
                                     const std::string& reference, bool with_dependencies, bool dry_run,
                                     const std::vector<std::string>& filters, const RunWatcher& watcher) {
    Reporter reporter = silent_reporter();
    TRY_ASSIGN(d, discover_for_run(defaults.discover, reporter, root));
    RunRequest request = defaults.for_repository(d.found.repo);
    request.task_names = {reference};
    request.only = !with_dependencies;
    request.filters = filters;
    request.dry_run = dry_run;
    request.explain = false;

    DependencyRun run;
    std::unordered_map<std::string, std::size_t> position;
    RunListener listener;
    listener.capture = true;
    listener.planned = [&](const RunPlan& plan) {
        for (const auto& row : plan.rows) {
            position[row.task] = run.tasks.size();
            execution::TaskStatus status = execution::TaskStatus::UpToDate;
            if (plan::will_run(row.verdict))
                status = dry_run ? execution::TaskStatus::WouldRun : execution::TaskStatus::NotRun;
            run.tasks.push_back({row.task, status, {}});
        }
    };
    listener.started = [&](const tasks::ResolvedTask& task) {
        if (watcher.started) watcher.started(task.full_name);
    };
    listener.output = [&](const tasks::ResolvedTask& task, bool, std::string_view bytes) {
        if (watcher.output) watcher.output(task.full_name, bytes);
    };
    listener.finished = [&](const tasks::ResolvedTask& task, const execution::ExecutionResult& result) {
        if (watcher.finished) watcher.finished(task.full_name, result);
        auto it = position.find(task.full_name);
        if (it == position.end()) return;
        auto& entry = run.tasks[it->second];
        entry.status = execution::status_of(result);
        entry.result = result;
    };
    TRY_ASSIGN(cache, RunCache::open(request.cache, request.force, d.found, request.shard));
    TRY_ASSIGN(plan, plan_and_tell(request, d.found, d.sources, *cache, reporter, &listener));
    if (dry_run && plan.refusal) return std::unexpected(*plan.refusal);
    if (dry_run) return run;
    TRY_ASSIGN(status, execute_plan(request, plan, d.found, *cache, reporter, nullptr, &listener));
    run.exit_status = status;
    return run;
}

Result<StatePlan> plan_for_client(const RunDefaults& defaults, const std::string& root,
                                  const StateQuestion& question) {
    Reporter reporter = silent_reporter();
    DiscoverRequest discovering = defaults.discover;
    discovering.state_provider = StateProviderKind::Naive;
    TRY_ASSIGN(d, discover_for_run(discovering, reporter, root));
    RunRequest request = defaults.for_repository(d.found.repo);
    request.state_provider = StateProviderKind::Naive;
    request.every_task = true;
    request.read_only = true;
    request.explain = question.explain;
    request.force = false;
    request.shard = question.shard;
    if (question.shard && !question.tasks.empty()) {
        request.every_task = false;
        request.task_names = question.tasks;
    }
    TRY_ASSIGN(plan, plan_quietly(request, d.found, d.sources));
    StatePlan out;
    out.packages = std::move(plan.packages);
    out.explanations = std::move(plan.explanations);
    if (question.shard) {
        for (const auto& t : plan.kept) out.shard_tasks.push_back(t.full_name);
    }
    return out;
}

}  // namespace

RunRequest RunDefaults::for_repository(const Repo& repo) const {
    RunRequest out = request;
    out.concurrency = effective_concurrency(request.concurrency, concurrency_given, repo.concurrency);
    return out;
}

DependencyRunner pipeline_runner(RunDefaults defaults) {
    return [defaults = std::move(defaults)](
               const std::string& root, const std::string& reference, bool with_dependencies, bool dry_run,
               const std::vector<std::string>& filters, const RunWatcher& watcher) {
        return run_for_client(defaults, root, reference, with_dependencies, dry_run, filters, watcher);
    };
}

TaskExplainer pipeline_explainer(RunDefaults defaults) {
    return [defaults = std::move(defaults)](const std::string& root, const StateQuestion& question) {
        return plan_for_client(defaults, root, question);
    };
}

}  // namespace trelvanic::mcp
