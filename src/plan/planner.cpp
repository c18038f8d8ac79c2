#include "plan/planner.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "base/suggest.hpp"
#include "config/repo_file.hpp"
#include "plan/shard.hpp"
#include "state/git_changes.hpp"
#include "state/task_runs.hpp"
#include "tasks/filter.hpp"
#include "tasks/resolve.hpp"
#include "tasks/suggestions.hpp"

namespace trelvanic::plan {

namespace {

void info(std::vector<PlanNote>& notes, std::string text) {
    notes.push_back({PlanNote::Kind::Info, std::move(text)});
}

// Times one of the planner's steps: from construction to destruction.
class StepClock {
  public:
    StepClock(std::vector<PlanStep>& steps, std::string_view name)
        : steps_(steps), name_(name), start_(std::chrono::steady_clock::now()) {}
    ~StepClock() { steps_.push_back({name_, start_, std::chrono::steady_clock::now()}); }
    StepClock(const StepClock&) = delete;
    StepClock& operator=(const StepClock&) = delete;

  private:
    std::vector<PlanStep>& steps_;
    std::string_view name_;
    std::chrono::steady_clock::time_point start_;
};

// The tasks a run keeps after change detection, and why packages need rebuilding.
struct Reduction {
    std::vector<tasks::ResolvedTask> kept;
    std::vector<state::RebuildEntry> rebuild;
    // Kept tasks of up-to-date packages that have not succeeded since the package changed.
    std::unordered_set<std::string> not_yet_succeeded;
};

Reduction reduce(const std::vector<tasks::ResolvedTask>& ordered, std::vector<state::RebuildEntry> rebuild) {
    std::unordered_set<std::string> names;
    for (const auto& entry : rebuild) names.insert(entry.package->effective_name());
    return Reduction{state::select_tasks_to_run(ordered, names, false), std::move(rebuild), {}};
}

// Adds the tasks without outputs of up-to-date packages that have not succeeded since
// their package was last built: a package built by one task is not done for the others.
void keep_unsucceeded(const std::vector<tasks::ResolvedTask>& ordered, const state::NaiveStateProvider& store,
                      const state::TaskRuns& runs, Reduction& reduction) {
    std::unordered_set<std::string> dirty, kept;
    for (const auto& entry : reduction.rebuild) dirty.insert(entry.package->effective_name());
    for (const auto& t : reduction.kept) kept.insert(t.full_name);
    for (const auto& t : ordered) {
        if (t.task.cacheable() || t.task.runs_always() || dirty.contains(t.package) ||
            kept.contains(t.full_name))
            continue;
        auto entry = store.state.packages.find(t.package);
        if (entry == store.state.packages.end()) continue;
        if (!runs.succeeded(t.package, entry->second.last_built, t.task.name))
            reduction.not_yet_succeeded.insert(t.full_name);
    }
    if (reduction.not_yet_succeeded.empty()) return;
    std::vector<tasks::ResolvedTask> out;
    for (const auto& t : ordered) {
        if (kept.contains(t.full_name) || reduction.not_yet_succeeded.contains(t.full_name)) out.push_back(t);
    }
    reduction.kept = std::move(out);
}

// Keeps the tasks of packages that need rebuilding (and always_run tasks), and those
// that have not succeeded since their package changed.
Result<Reduction> apply_change_detection(std::vector<PlanNote>& notes,
                                         const discovery::DiscoveryResult& found,
                                         const std::vector<tasks::ResolvedTask>& ordered,
                                         const Result<state::NaiveStateProvider>& loaded) {
    auto deps = state::package_dependencies(found.packages);
    TRY_ASSIGN(store, loaded);
    if (store.warning) notes.push_back({PlanNote::Kind::Warning, *store.warning});
    TRY_ASSIGN(rebuild, state::packages_needing_rebuild(store, found.packages, deps,
                                                        found.mod_times ? &*found.mod_times : nullptr));
    info(notes, fmt::format("{} package(s) need rebuilding", rebuild.size()));
    auto reduction = reduce(ordered, std::move(rebuild));
    keep_unsucceeded(ordered, store, state::TaskRuns::load(found.root), reduction);
    if (!reduction.not_yet_succeeded.empty()) {
        info(notes,
             fmt::format("{} task(s) of up-to-date packages have not succeeded since the package changed",
                         reduction.not_yet_succeeded.size()));
    }
    return reduction;
}

// The git provider's reduction: packages whose files differ in git, and their
// dependents.
Result<Reduction> apply_git_detection(std::vector<PlanNote>& notes, const discovery::DiscoveryResult& found,
                                      const std::vector<tasks::ResolvedTask>& ordered, state::GitQuery& git) {
    TRY_ASSIGN(files, git.changed_files());
    auto rebuild =
        state::packages_changed_in_git(found.packages, state::package_dependencies(found.packages), files);
    info(notes, fmt::format("{} file(s) changed in git", files.size()));
    for (const auto& entry : rebuild) {
        info(notes, fmt::format("  {}: {}", entry.package->effective_name(), state::reason_text(entry)));
    }
    info(notes, fmt::format("{} package(s) need rebuilding", rebuild.size()));
    return reduce(ordered, std::move(rebuild));
}

// Every pool a task names must be declared in the root marker.
Result<void> check_pools(const discovery::DiscoveryResult& found,
                         const std::vector<tasks::ResolvedTask>& ordered) {
    for (const auto& t : ordered) {
        if (t.task.pool && !found.repo.pools.contains(*t.task.pool)) {
            RunnerError error = RunnerError::config(
                found.root + "/trelvanic.json",
                fmt::format("task {} draws from the pool '{}', which 'pools' does not declare", t.full_name,
                            *t.task.pool));
            std::vector<std::string> declared;
            for (const auto& [name, size] : found.repo.pools) declared.push_back(name);
            if (auto near = suggest::close_names(*t.task.pool, declared); !near.empty())
                error.hints.push_back(suggest::did_you_mean(near));
            return std::unexpected(std::move(error));
        }
    }
    return {};
}

// Tasks that run until stopped hold a slot each for as long as they run, and the rest
// needs one more: refused before anything starts when -j gives fewer.
Result<void> check_long_running(unsigned concurrency, const std::vector<tasks::ResolvedTask>& kept) {
    std::vector<std::string> names;
    for (const auto& t : kept) {
        if (t.task.persistent) names.push_back(t.full_name);
    }
    if (names.empty() || concurrency >= names.size() + 1) return {};
    std::string list;
    for (const auto& name : names) list += (list.empty() ? "" : ", ") + name;
    return std::unexpected(RunnerError::config(
        "the command line",
        fmt::format("{} task(s) run until stopped ({}), each holding a slot: the run needs -j {} or more, "
                    "and has -j {}",
                    names.size(), list, names.size() + 1, concurrency)));
}

// Leaves out the tasks that run until stopped which neither the command line names nor
// a kept task needs (those that needed them were up to date): they would start only
// to be stopped again.
Result<std::vector<tasks::ResolvedTask>> drop_unneeded_long_running(
    const discovery::DiscoveryResult& found, const std::vector<tasks::ResolvedTask>& ordered,
    std::vector<tasks::ResolvedTask> kept, const std::unordered_set<std::string>& selected) {
    if (std::none_of(kept.begin(), kept.end(),
                     [](const tasks::ResolvedTask& t) { return t.task.persistent; }))
        return kept;
    TRY_ASSIGN(waits, tasks::run_dependencies(ordered, kept, found.packages));
    // A task waits only for tasks before it: one pass from the end settles each.
    std::vector<char> needed(kept.size(), 0);
    for (std::size_t i = kept.size(); i-- > 0;) {
        if (!kept[i].task.persistent || selected.contains(kept[i].full_name)) needed[i] = 1;
        if (needed[i] == 0) continue;
        for (std::size_t w : waits[i]) needed[w] = 1;
    }
    std::vector<tasks::ResolvedTask> out;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (needed[i] != 0) out.push_back(std::move(kept[i]));
    }
    return out;
}

// A task that runs until stopped keeps its place in its pool for the whole run: a pool
// that such tasks fill can never let the run's other tasks of that pool start.
Result<void> check_long_running_pools(const discovery::DiscoveryResult& found,
                                      const std::vector<tasks::ResolvedTask>& kept) {
    std::map<std::string, std::vector<const tasks::ResolvedTask*>> holders, others;
    for (const auto& t : kept) {
        if (t.task.pool) (t.task.persistent ? holders : others)[*t.task.pool].push_back(&t);
    }
    for (const auto& [pool, held] : holders) {
        auto size = found.repo.pools.at(pool);
        auto waiting = others.find(pool);
        if (held.size() < size || waiting == others.end()) continue;
        return std::unexpected(RunnerError::config(
            found.root + "/trelvanic.json",
            fmt::format(
                "task {} runs until stopped and keeps its place in the pool '{}' (size {}), so task {}, "
                "which draws from it too, could never start",
                held.front()->full_name, pool, size, waiting->second.front()->full_name)));
    }
    return {};
}

// The tasks to run: cacheable ones whose key is not their last successful run's
// (all with --force), the others as change detection `kept` them; in run order.
std::vector<tasks::ResolvedTask> select_by_key(const cache::CachePlan& keys, bool force,
                                               const std::vector<tasks::ResolvedTask>& ordered,
                                               const std::vector<tasks::ResolvedTask>& kept) {
    if (!keys.any || force) return kept;
    std::unordered_set<std::string> by_package;
    for (const auto& t : kept) by_package.insert(t.full_name);
    auto runs =
        keys.runs(ordered, [&](const tasks::ResolvedTask& t) { return by_package.contains(t.full_name); });
    std::vector<tasks::ResolvedTask> out;
    for (std::size_t i = 0; i < ordered.size(); ++i) {
        if (runs[i]) out.push_back(ordered[i]);
    }
    return out;
}

// The packages of `rebuild` none of whose tasks in the run needs to run: each is
// cacheable and up to date. They are recorded as built like the packages whose tasks
// ran, so that their dependents stop seeing them as changed.
std::unordered_set<std::string> settled_packages(const cache::CachePlan& keys, bool force,
                                                 const std::vector<tasks::ResolvedTask>& ordered,
                                                 const std::vector<state::RebuildEntry>& rebuild) {
    std::unordered_set<std::string> out;
    if (!keys.any || force) return out;
    std::unordered_set<std::string> dirty, stale;
    for (const auto& entry : rebuild) dirty.insert(entry.package->effective_name());
    for (std::size_t i = 0; i < ordered.size(); ++i) {
        const auto& t = ordered[i];
        if (!keys.fresh(ordered, i) || t.task.always_run) stale.insert(t.package);
        if (dirty.contains(t.package)) out.insert(t.package);
    }
    for (const auto& name : stale) out.erase(name);
    return out;
}

// Why each kept task runs or is restored.
Result<std::vector<cache::TaskExplanation>> explain(const RunPlan& plan,
                                                    const discovery::DiscoveryResult& found,
                                                    const state::NaiveStateProvider* state,
                                                    CacheAccess& cache) {
    CacheStores stores;
    if (plan.keys.any) {
        TRY_ASSIGN(opened, cache.stores());
        stores = opened;
    }
    std::unordered_map<std::string, std::size_t> position;
    for (std::size_t i = 0; i < plan.ordered.size(); ++i) position.emplace(plan.ordered[i].full_name, i);
    std::vector<std::size_t> which;
    for (const auto& t : plan.kept) which.push_back(position.at(t.full_name));
    cache::ExplainContext context{found.root, found.packages, plan.rebuild,  state,
                                  plan.keys,  stores.local,   stores.remote, plan.forced};
    auto out = cache::explain_tasks(context, plan.ordered, which);
    for (auto& e : out) {
        if (plan.not_yet_succeeded.contains(e.task)) e.reasons = {std::string(state::NOT_YET_SUCCEEDED)};
    }
    return out;
}

// One row per ordered task: what becomes of it, and why when explained.
Result<std::vector<TaskRow>> task_rows(const RunPlan& plan, const discovery::DiscoveryResult& found) {
    TRY_ASSIGN(waits, tasks::run_dependencies(plan.ordered, plan.ordered, found.packages));
    std::unordered_set<std::string> kept;
    for (const auto& t : plan.kept) kept.insert(t.full_name);
    std::unordered_map<std::string, const cache::TaskExplanation*> explained;
    for (const auto& e : plan.explanations) explained.emplace(e.task, &e);
    std::vector<TaskRow> rows;
    rows.reserve(plan.ordered.size());
    for (std::size_t i = 0; i < plan.ordered.size(); ++i) {
        const auto& t = plan.ordered[i];
        TaskRow row;
        row.task = t.full_name;
        row.package = t.package;
        row.pool = t.task.pool;
        row.long_running = t.task.persistent;
        row.selected = plan.selected.contains(t.full_name);
        row.waits = std::move(waits[i]);
        if (kept.contains(t.full_name)) {
            row.verdict = plan.refusal ? TaskVerdict::Refused : TaskVerdict::Runs;
            if (auto e = explained.find(t.full_name); e != explained.end()) {
                row.reasons = e->second->reasons;
                row.cache = e->second->cache;
                if (!plan.refusal &&
                    (row.cache == cache::CacheLookup::Hit || row.cache == cache::CacheLookup::RemoteHit))
                    row.verdict = TaskVerdict::Restored;
            }
        } else if (t.task.persistent) {
            row.verdict = TaskVerdict::Skipped;
        } else if (t.task.cacheable() && plan.keys.any && !plan.forced) {
            row.verdict = TaskVerdict::UpToDateByKey;
        } else {
            row.verdict = TaskVerdict::UpToDateByPackage;
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// Keeps the tasks of the packages the filters select.
Result<void> apply_filters(const std::vector<std::string>& written, const discovery::DiscoveryResult& found,
                           std::vector<tasks::ResolvedTask>& selection) {
    std::vector<tasks::PackageFilter> filters;
    for (const auto& text : written) {
        TRY_ASSIGN(filter, tasks::parse_filter(text));
        filters.push_back(std::move(filter));
    }
    auto changed = [&found](const std::string& revision) {
        return state::git_changed_since(found.root, revision);
    };
    TRY_ASSIGN(packages, tasks::filter_packages(filters, found.packages, changed));
    std::erase_if(selection, [&](const tasks::ResolvedTask& t) { return !packages.contains(t.package); });
    return {};
}

// Every job of a split run sees the others' results in the shared cache only.
Result<void> check_shard_cache(const RunRequest& request, const discovery::DiscoveryResult& found) {
    const auto& shard = *request.shard;
    auto remote = cache::remote_options(request.cache.remote_url, request.cache.remote_read_only,
                                        found.repo.remote_cache);
    if (!remote) return std::unexpected(RunnerError::config("--remote-cache", remote.error()));
    if (request.cache.off || !*remote) {
        return std::unexpected(RunnerError::config(
            "--shard",
            fmt::format("job {} of {} needs the shared cache to see what the other jobs build: give "
                        "--remote-cache URL (or TRELV_REMOTE_CACHE, or remote_cache in trelvanic.json){}",
                        shard.index, shard.count, request.cache.off ? ", without --no-cache" : "")));
    }
    if ((*remote)->read_only && !shard.wait_s) {
        return std::unexpected(RunnerError::config(
            "--shard",
            "with a read-only remote cache this job shares nothing it builds, and jobs with the same "
            "settings share nothing either, so waiting for them is in vain: give --shard-wait SECONDS "
            "when other jobs write the results to the cache, or --shard-wait 0 to restore what the cache "
            "has and build the rest of what this job needs here"));
    }
    return {};
}

// This job's part of a split run: the kept tasks the assignment gives it, and the
// kept tasks of other jobs that those need (restored from the shared cache, or built
// here when their owner does not deliver).
Result<void> split_for_shard(const RunRequest& request, const discovery::DiscoveryResult& found,
                             RunPlan& plan) {
    TRY(check_shard_cache(request, found));
    const auto& shard = *request.shard;
    plan.shard = shard;
    const std::size_t n = plan.rows.size();
    std::vector<std::vector<std::size_t>> waits(n);
    std::vector<unsigned> weights(n);
    std::vector<char> sticky(n);
    for (std::size_t i = 0; i < n; ++i) {
        waits[i] = plan.rows[i].waits;
        weights[i] = plan.ordered[i].task.weight.value_or(1);
        sticky[i] = plan.ordered[i].task.persistent ? 1 : 0;
    }
    auto owners = assign_shards(waits, weights, sticky, shard.count);
    std::vector<char> runs(n), part(n);
    for (std::size_t i = 0; i < n; ++i) {
        plan.rows[i].shard = owners[i];
        runs[i] = will_run(plan.rows[i].verdict) ? 1 : 0;
        part[i] = runs[i] != 0 && owners[i] == shard.index ? 1 : 0;
    }
    // What this job's tasks need that others own, through tasks that run (one that is
    // up to date here needs nothing of what it waits for).
    for (std::size_t i = n; i-- > 0;) {
        if (part[i] == 0) continue;
        for (std::size_t w : waits[i]) {
            if (runs[w] != 0) part[w] = 1;
        }
    }
    for (std::size_t i = 0; i < n; ++i) {
        auto& row = plan.rows[i];
        const auto& t = plan.ordered[i];
        if (runs[i] != 0 && part[i] == 0) row.verdict = TaskVerdict::OtherShard;
        row.foreign = part[i] != 0 && owners[i] != shard.index;
        if (!row.foreign) continue;
        if (t.task.persistent) {
            plan.refusal = RunnerError::config(
                "--shard",
                fmt::format(
                    "{} runs until stopped on job {}, and this job ({} of {}) has tasks that need it: a "
                    "server cannot serve another machine's job; keep what needs it on one job (give it "
                    "a larger \"weight\") or leave --shard out",
                    t.full_name, owners[i], shard.index, shard.count));
        } else if (!t.task.cacheable()) {
            plan.notes.push_back(
                {PlanNote::Kind::Notice,
                 fmt::format(
                     "{} belongs to job {}, and this job needs it; it has no outputs, so nothing of it "
                     "is in the shared cache: this job builds it too",
                     t.full_name, owners[i])});
        }
    }
    std::unordered_set<std::string> in_part;
    for (std::size_t i = 0; i < n; ++i) {
        if (part[i] != 0) in_part.insert(plan.rows[i].task);
    }
    std::erase_if(plan.kept, [&](const tasks::ResolvedTask& t) { return !in_part.contains(t.full_name); });
    return {};
}

}  // namespace

const char* verdict_name(TaskVerdict verdict) {
    switch (verdict) {
        case TaskVerdict::Runs:
            return "runs";
        case TaskVerdict::Restored:
            return "restored";
        case TaskVerdict::UpToDateByKey:
            return "up_to_date_by_key";
        case TaskVerdict::UpToDateByPackage:
            return "up_to_date_by_package";
        case TaskVerdict::Skipped:
            return "skipped";
        case TaskVerdict::Refused:
            return "refused";
        case TaskVerdict::OtherShard:
            return "other_shard";
    }
    return "runs";
}

bool RunPlan::has_work() const {
    std::unordered_set<std::string> changed;
    for (const auto& entry : rebuild) changed.insert(entry.package->effective_name());
    return std::any_of(kept.begin(), kept.end(), [&](const tasks::ResolvedTask& t) {
        return !t.task.runs_always() || changed.contains(t.package);
    });
}

Result<RunPlan> plan_run(const RunRequest& request, const discovery::DiscoveryResult& found,
                         ChangeSources& sources, CacheAccess& cache) {
    RunPlan plan;
    plan.forced = request.force;
    auto& notes = plan.notes;
    std::optional<StepClock> resolution(std::in_place, plan.steps, "resolution");
    auto list = tasks::build_task_list(found.root, found.packages);
    std::vector<tasks::ResolvedTask> selection;
    if (request.every_task) {
        selection = list;
    } else {
        auto selected = tasks::select_tasks(request.task_names, list);
        if (!selected)
            return std::unexpected(
                tasks::with_reference_hints(std::move(selected.error()), request.task_names, found.packages));
        selection = std::move(*selected);
    }
    if (!request.filters.empty() || request.affected) {
        if (request.task_names.empty() && !request.every_task)
            return std::unexpected(RunnerError::config(
                "--filter",
                "it chooses packages; name the tasks to run in them too (trelv --filter web build)"));
        std::vector<std::string> filters = request.filters;
        if (request.affected) {
            TRY_ASSIGN(base, state::affected_base(found.root));
            info(notes, fmt::format("--affected compares with {}", base));
            filters.push_back(fmt::format("...[{}]", base));
        }
        TRY(apply_filters(filters, found, selection));
    }
    if (request.only && selection.size() > 1) selection.resize(1);
    info(notes, fmt::format("Matched {} task(s)", selection.size()));
    TRY_ASSIGN(ordered, tasks::resolve_order(list, selection, found.packages));
    info(notes, fmt::format("Resolved {} task(s) in dependency order", ordered.size()));
    TRY(check_pools(found, ordered));
    resolution.reset();
    std::optional<StepClock> detection(std::in_place, plan.steps, "change detection");
    for (const auto& t : selection) plan.selected.insert(t.full_name);

    std::vector<tasks::ResolvedTask> kept = ordered;
    if (request.only) {
        kept = selection;
    } else if (!request.force) {
        auto reduced = request.state_provider == StateProviderKind::Git
                           ? apply_git_detection(notes, found, ordered, *sources.git)
                           : apply_change_detection(notes, found, ordered, *sources.store);
        if (!reduced) return std::unexpected(reduced.error());
        kept = std::move(reduced->kept);
        plan.rebuild = std::move(reduced->rebuild);
        plan.not_yet_succeeded = std::move(reduced->not_yet_succeeded);
    }
    TRY_ASSIGN(keys, cache::plan_cache(found.root, found.repo, found.packages, ordered, request.read_only,
                                       found.walked.get()));
    plan.keys = std::move(keys);
    if (plan.keys.any) {
        // The stores open with the keys, so that what cannot be trusted stops a dry run too.
        TRY_ASSIGN(stores, cache.stores());
        std::size_t keyed = 0, fresh = 0;
        for (std::size_t i = 0; i < ordered.size(); ++i) {
            keyed += plan.keys.manifests[i] ? 1U : 0U;
            fresh += plan.keys.fresh(ordered, i) ? 1U : 0U;
        }
        info(notes, fmt::format("Keyed {} task(s), {} up to date by key; read {} file(s) for their digests",
                                keyed, fresh, plan.keys.files_read));
        if (const auto* remote = stores.remote) {
            info(notes, fmt::format("Remote cache: {}{}", cache::displayed_url(remote->options().url),
                                    remote->options().read_only ? " (read-only)" : ""));
        }
    }
    // A task run alone runs (or is restored) whatever its key says.
    if (!request.only) kept = select_by_key(plan.keys, request.force, ordered, kept);
    TRY_ASSIGN(needed, drop_unneeded_long_running(found, ordered, std::move(kept), plan.selected));
    plan.kept = std::move(needed);
    plan.ordered = std::move(ordered);
    if (request.explain) {
        const state::NaiveStateProvider* state =
            request.state_provider == StateProviderKind::Naive && sources.store && *sources.store
                ? &**sources.store
                : nullptr;
        TRY_ASSIGN(explanations, explain(plan, found, state, cache));
        plan.explanations = std::move(explanations);
    }
    if (!request.only) plan.settled = settled_packages(plan.keys, request.force, plan.ordered, plan.rebuild);
    if (!plan.settled.empty()) {
        info(notes, fmt::format("{} of them up to date by key: recorded as built, nothing of theirs runs",
                                plan.settled.size()));
    }
    // What in the plan itself refuses the run refuses a dry run of it too, with the same
    // words. (Whether this machine has a package manager is not the plan's: a dry run
    // shows the plan where it cannot run.)
    if (!plan.kept.empty()) {
        auto refused = [&]() -> Result<void> {
            TRY(check_long_running(request.concurrency, plan.kept));
            return check_long_running_pools(found, plan.kept);
        }();
        if (!refused) plan.refusal = refused.error();
    }
    plan.selection = std::move(selection);
    TRY_ASSIGN(rows, task_rows(plan, found));
    plan.rows = std::move(rows);
    if (request.shard) TRY(split_for_shard(request, found, plan));
    plan.packages = package_verdicts(found.packages, plan.rebuild, plan.settled, request.force);
    detection.reset();
    return plan;
}

}  // namespace trelvanic::plan
