#include "app/run_plan.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "app/run_output.hpp"
#include "app/status_line.hpp"
#include "base/command.hpp"
#include "base/paths.hpp"
#include "base/suggest.hpp"
#include "config/repo_file.hpp"
#include "execution/interrupt.hpp"
#include "execution/scheduler.hpp"
#include "fs/file.hpp"
#include "state/git_changes.hpp"
#include "tasks/filter.hpp"
#include "tasks/resolve.hpp"
#include "tasks/suggestions.hpp"

namespace trelvanic {

namespace {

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
Result<Reduction> apply_change_detection(const Reporter& reporter, const discovery::DiscoveryResult& found,
                                         const std::vector<tasks::ResolvedTask>& ordered,
                                         const Result<state::NaiveStateProvider>& loaded) {
    auto deps = state::package_dependencies(found.packages);
    TRY_ASSIGN(store, loaded);
    if (store.warning) reporter.warning(*store.warning);
    TRY_ASSIGN(rebuild, state::packages_needing_rebuild(store, found.packages, deps,
                                                        found.mod_times ? &*found.mod_times : nullptr));
    reporter.info(fmt::format("{} package(s) need rebuilding", rebuild.size()));
    auto reduction = reduce(ordered, std::move(rebuild));
    keep_unsucceeded(ordered, store, state::TaskRuns::load(found.root), reduction);
    if (!reduction.not_yet_succeeded.empty()) {
        reporter.info(
            fmt::format("{} task(s) of up-to-date packages have not succeeded since the package changed",
                        reduction.not_yet_succeeded.size()));
    }
    return reduction;
}

// The git provider's reduction: packages whose files differ in git, and their
// dependents.
Result<Reduction> apply_git_detection(const Reporter& reporter, const discovery::DiscoveryResult& found,
                                      const std::vector<tasks::ResolvedTask>& ordered, state::GitQuery& git) {
    TRY_ASSIGN(files, git.changed_files());
    auto rebuild =
        state::packages_changed_in_git(found.packages, state::package_dependencies(found.packages), files);
    reporter.info(fmt::format("{} file(s) changed in git", files.size()));
    for (const auto& entry : rebuild) {
        reporter.info(fmt::format("  {}: {}", entry.package->effective_name(), state::reason_text(entry)));
    }
    reporter.info(fmt::format("{} package(s) need rebuilding", rebuild.size()));
    return reduce(ordered, std::move(rebuild));
}

// Records the packages built, each as built now, or, under --watch, at the run's start
// when a file of it changed during the run (so that the next round sees the change).
Result<void> record(const Reporter& reporter, const discovery::DiscoveryResult& found,
                    const std::unordered_set<std::string>& built, watch::RunObserver* observer,
                    const state::TaskSuccesses* successes = nullptr) {
    std::vector<const Package*> to_record;
    for (const auto& pkg : found.packages) {
        if (built.contains(pkg.effective_name())) to_record.push_back(&pkg);
    }
    if (to_record.empty()) return {};
    std::unordered_map<const Package*, std::uint64_t> stamps;
    if (observer != nullptr) {
        for (const auto& path : observer->changed_meanwhile()) {
            for (const Package* pkg : to_record) {
                if (paths::counts_for_package(pkg->directory(), path)) stamps[pkg] = observer->started_ms();
            }
        }
    }
    TRY(state::record_built(
        found.root, to_record, stamps,
        [&] { reporter.notice("Waiting for another trelv run to finish recording the build state..."); },
        successes));
    reporter.info("Updated build state");
    return {};
}

// Ends an interrupted run: one line, 128 + the signal's number. `recorded` packages
// had every task of theirs in the run succeed before the signal.
int interrupted(const Reporter& reporter, int signal, std::size_t recorded = 0) {
    if (recorded == 0) {
        reporter.notice(fmt::format("Interrupted by {}: stopped the running tasks; nothing was recorded.",
                                    execution::signal_name(signal)));
    } else {
        reporter.notice(fmt::format(
            "Interrupted by {}: stopped the running tasks; recorded the {} package(s) whose tasks all "
            "succeeded before it.",
            execution::signal_name(signal), recorded));
    }
    return 128 + signal;
}

// Whether task i succeeded or, running until stopped, still runs (under --watch).
// Such a task is not itself recorded (it runs whenever it is needed), but its package
// is, as its other tasks let it be: else the packages that depend on it would never
// be up to date.
bool went_well(const execution::ScheduleOutcome& outcome, std::size_t i, bool stopped_counts = false) {
    const auto& r = outcome.results[i];
    if (r && stopped_counts && r->interrupted_by != 0) return true;
    if (r) return r->success;
    return std::find(outcome.kept_running.begin(), outcome.kept_running.end(), i) !=
           outcome.kept_running.end();
}

// The packages to record after a run that went on past failures: those all of whose
// tasks in the run ran and succeeded.
// With `interrupted`, a task that runs until stopped and was stopped by the signal
// counts as having done its part.
std::unordered_set<std::string> fully_built(const std::vector<tasks::ResolvedTask>& kept,
                                            const execution::ScheduleOutcome& outcome,
                                            bool interrupted = false) {
    std::unordered_set<std::string> built, incomplete;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        bool stopped_counts = interrupted && kept[i].task.persistent;
        (went_well(outcome, i, stopped_counts) ? built : incomplete).insert(kept[i].package);
    }
    for (const auto& name : incomplete) built.erase(name);
    return built;
}

// What the record of succeeded tasks takes from a run: the tasks that succeeded, by
// package, for the packages recorded.
state::TaskSuccesses task_successes(const RunPlan& plan, const execution::ScheduleOutcome& outcome,
                                    const std::unordered_set<std::string>& recorded) {
    state::TaskSuccesses out;
    std::unordered_set<std::string> dirty;
    for (const auto& entry : plan.rebuild) dirty.insert(entry.package->effective_name());
    for (const auto& name : recorded) {
        if (!dirty.contains(name)) out.unchanged.insert(name);
    }
    for (std::size_t i = 0; i < plan.kept.size(); ++i) {
        const auto& t = plan.kept[i];
        const auto& r = outcome.results[i];
        if (r && r->success && !t.task.persistent && recorded.contains(t.package))
            out.tasks[t.package].push_back(t.task.name);
    }
    return out;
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

// The scheduler's pools: each kept task's, by index, and their sizes.
void assign_pools(const Repo& repo, const std::vector<tasks::ResolvedTask>& kept,
                  execution::ScheduleOptions& options) {
    if (repo.pools.empty()) return;
    std::map<std::string, int> index;
    for (const auto& [name, size] : repo.pools) {
        index[name] = static_cast<int>(options.pool_sizes.size());
        options.pool_sizes.push_back(size);
    }
    for (const auto& t : kept) {
        auto it = t.task.pool ? index.find(*t.task.pool) : index.end();
        options.pools.push_back(it == index.end() ? -1 : it->second);
    }
}

// A workspace's scripts run through its package manager: one that is not installed is
// named before anything starts (else every task fails with status 127).
Result<void> check_package_managers(const discovery::DiscoveryResult& found,
                                    const std::vector<tasks::ResolvedTask>& kept) {
    if (found.repo.packages_from == WorkspaceSource::None) return {};
    std::unordered_set<std::string> checked;
    for (const auto& t : kept) {
        std::string_view script = t.task.script;
        std::string program(script.substr(0, script.find(' ')));
        if (program != "npm" && program != "pnpm" && program != "yarn" && program != "bun" &&
            program != "cargo")
            continue;
        if (!checked.insert(program).second || process::program_on_path(program)) continue;
        std::string how =
            program == "cargo" ? "install Rust's toolchain (rustup, or the cargo package)"
            : program == "npm"
                ? "install Node.js with npm"
                : fmt::format("install it (corepack enable {}, or npm install -g {})", program, program);
        return std::unexpected(
            RunnerError::config(fs::join(found.root, config::ROOT_MARKER_FILE),
                                fmt::format("{} runs '{}', and {} is not installed (not found on PATH): {}",
                                            t.full_name, t.task.script, program, how)));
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

// How each kept task takes part as a task that runs until stopped: whether the command
// line names it, and, under a watch, what it watches and whether what changed restarts it.
std::vector<execution::Persistence> long_running(const discovery::DiscoveryResult& found,
                                                 const std::vector<tasks::ResolvedTask>& kept,
                                                 const std::unordered_set<std::string>& selected,
                                                 const watch::RunObserver* observer) {
    std::vector<execution::Persistence> out(kept.size());
    if (std::none_of(kept.begin(), kept.end(),
                     [](const tasks::ResolvedTask& t) { return t.task.persistent; }))
        return {};
    auto deps = state::package_dependencies(found.packages);
    std::unordered_map<std::string, const Package*> by_name;
    for (const auto& pkg : found.packages) by_name.emplace(pkg.effective_name(), &pkg);
    for (std::size_t i = 0; i < kept.size(); ++i) {
        const auto& t = kept[i];
        if (!t.task.persistent) continue;
        auto& p = out[i];
        p.persistent = true;
        p.selected = selected.contains(t.full_name);
        // Its package and every package it depends on, directly or not.
        std::vector<std::string> names{t.package};
        std::unordered_set<std::string> seen{t.package};
        for (std::size_t k = 0; k < names.size(); ++k) {
            auto it = deps.find(names[k]);
            if (it == deps.end()) continue;
            for (const auto& d : it->second) {
                if (seen.insert(d).second) names.push_back(d);
            }
        }
        for (const auto& name : names) {
            if (auto pkg = by_name.find(name); pkg != by_name.end())
                p.watched.push_back(pkg->second->directory());
        }
        if (observer != nullptr) {
            p.restart = std::any_of(p.watched.begin(), p.watched.end(),
                                    [&](const std::string& d) { return observer->round_changed(d); });
        }
    }
    return out;
}

// Packages left out of the run because their spec files are broken: how many, on the
// run's last line before its result.
void say_left_out(const Reporter& reporter, const discovery::DiscoveryResult& found) {
    if (std::string note = left_out_note(found); !note.empty()) reporter.warning(note);
}

// The scheduler's events passed on to a listener: instead of the console's when it
// captures the output, else after them.
execution::ScheduleEvents listened(const RunListener& listener, const std::vector<tasks::ResolvedTask>& kept,
                                   execution::ScheduleEvents shown) {
    if (listener.capture) shown = {};
    execution::ScheduleEvents events;
    events.started = [&listener, &kept, shown](std::size_t i) {
        if (shown.started) shown.started(i);
        if (listener.started) listener.started(kept[i]);
    };
    events.output = [&listener, &kept, shown](std::size_t i, bool is_stderr, std::string_view bytes) {
        bool open = !shown.output || shown.output(i, is_stderr, bytes);
        if (listener.output) listener.output(kept[i], is_stderr, bytes);
        return open;
    };
    events.finished = [&listener, &kept, shown](std::size_t i, const execution::ExecutionResult& result) {
        if (shown.finished) shown.finished(i, result);
        if (listener.finished) listener.finished(kept[i], result);
    };
    return events;
}

// Runs the kept tasks, up to -j N side by side, past failures with --continue;
// records what was built and prints the summary.
Result<int> run_scheduled(const RunRequest& request, const Reporter& console, watch::RunObserver* observer,
                          const discovery::DiscoveryResult& found, RunPlan& plan,
                          const RunListener* listener) {
    const auto& kept = plan.kept;
    RunCache& cache = *plan.cache;
    // On a terminal the run's progress stays at the bottom while the tasks run; every
    // line of the run is written around it.
    std::optional<StatusLine> status;
    bool captured = listener != nullptr && listener->capture;
    if (request.status_line && !console.silent && !captured && request.output != OutputMode::Grouped &&
        StatusLine::wanted(STDOUT_FILENO)) {
        std::vector<std::string> names;
        names.reserve(kept.size());
        for (const auto& t : kept) names.push_back(t.full_name);
        status.emplace(STDOUT_FILENO, std::move(names));
    }
    Reporter reporter = console;
    if (status) reporter.status = &*status;
    TRY_ASSIGN(waits, tasks::run_dependencies(plan.ordered, kept, found.packages));
    RunOutput output(reporter, kept, request.concurrency, request.output, request.keep_going);
    execution::ScheduleEvents events =
        listener != nullptr ? listened(*listener, kept, output.events()) : output.events();
    execution::TaskHooks hooks;
    if (cache.active()) {
        hooks = cache.hooks(plan.ordered, kept);
        events.finished = [&cache, &reporter, shown = events.finished](std::size_t i,
                                                                       const execution::ExecutionResult& r) {
            cache.task_ended(i);
            cache.report_warnings(reporter, i);
            shown(i, r);
        };
    }
    if (observer != nullptr) {
        // The watch tells the tasks' own writes from other changes by where and when
        // they happen. A task that runs until stopped is left out: a change in its
        // package is what restarts it.
        auto directory = [&](std::size_t i) { return relative_directory(found.root, kept[i].package_path); };
        auto followed = [&kept](std::size_t i) { return !kept[i].task.persistent; };
        events.started = [observer, directory, followed, shown = events.started](std::size_t i) {
            if (followed(i)) observer->task_started(directory(i));
            shown(i);
        };
        events.finished = [observer, directory, followed, shown = events.finished](
                              std::size_t i, const execution::ExecutionResult& r) {
            if (followed(i)) observer->task_finished(directory(i));
            shown(i, r);
        };
    }
    if (listener == nullptr || !listener->capture) {
        events.ready = [&reporter, &kept](std::size_t i) {
            reporter.task_started(fmt::format("{} is ready", kept[i].full_name));
        };
    }
    execution::ScheduleOptions options{.concurrency = request.concurrency,
                                       .keep_going = request.keep_going,
                                       .hooks = cache.active() ? &hooks : nullptr,
                                       .capture = listener != nullptr && listener->capture};
    assign_pools(found.repo, kept, options);
    options.persistence = long_running(found, kept, plan.selected, observer);
    if (observer != nullptr && !options.persistence.empty()) {
        options.keeper = observer->keeper();
        if (options.keeper != nullptr) {
            // The keeper's thread reads its output between runs; this run reads it now.
            options.keeper->pause();
            // It reports between runs, after this one's status line is gone.
            options.keeper->set_reporting(
                [&console](const std::string& task, bool is_stderr, std::string_view lines) {
                    console.task_lines(task, task.size(), 0, is_stderr, lines);
                },
                [&console](const std::string& task, const execution::ExecutionResult& result) {
                    console.task_failed(task, result.exit_code);
                    console.item(result.note);
                });
        }
    }
    if (status) {
        StatusLine& line = *status;
        events.started = [&line, shown = events.started](std::size_t i) {
            if (shown) shown(i);
            line.started(i);
        };
        events.finished = [&line, shown = events.finished](std::size_t i,
                                                           const execution::ExecutionResult& r) {
            if (shown) shown(i, r);
            line.finished(i);
        };
        events.tick = [&line] { line.tick(); };
    }
    auto scheduled = execution::run_schedule(kept, waits, options, events);
    if (status) {
        status->close();
        reporter.status = nullptr;
    }
    TRY_ASSIGN(outcome, std::move(scheduled));
    if (outcome.interrupted_by != 0) {
        cache.abandon();
        std::size_t recorded = 0;
        if (!request.force && !request.only) {
            // What succeeded before the signal is kept as a full run keeps it: the keys
            // of the tasks, and the packages all of whose tasks in the run succeeded
            // (a server stopped by the signal had done its part).
            StepTimer timer(listener, "recording");
            TRY(cache.record_succeeded(reporter, kept, outcome));
            auto to_record = fully_built(kept, outcome, true);
            auto successes = task_successes(plan, outcome, to_record);
            TRY(record(reporter, found, to_record, observer, &successes));
            recorded = to_record.size();
        }
        return interrupted(reporter, outcome.interrupted_by, recorded);
    }
    output.report_results(outcome);

    std::size_t succeeded = 0, restored = 0;
    std::uint64_t task_ms = 0;
    std::unordered_set<std::string> built;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (outcome.results[i]) task_ms += outcome.results[i]->duration_ms;
        if (outcome.results[i] && outcome.results[i]->success) {
            ++succeeded;
            restored += outcome.results[i]->restored ? 1 : 0;
        }
        if (went_well(outcome, i)) built.insert(kept[i].package);
    }
    TRY(cache.finish(reporter, kept, outcome));
    if (int signal = execution::interrupt_signal(); signal != 0) return interrupted(reporter, signal);
    bool failed = !outcome.failed.empty();
    // A task run alone records its key only: its package's other tasks did not run.
    if (!request.force && !request.only && (!failed || request.keep_going)) {
        StepTimer timer(listener, "recording");
        auto to_record = failed ? fully_built(kept, outcome) : built;
        to_record.insert(plan.settled.begin(), plan.settled.end());
        auto successes = task_successes(plan, outcome, to_record);
        TRY(record(reporter, found, to_record, observer, &successes));
    }
    say_left_out(reporter, found);
    // One task at a time, the run's time is its tasks' times added up.
    reporter.summary(succeeded, outcome.failed.size(), request.concurrency <= 1 ? task_ms : outcome.wall_ms);
    if (cache.active()) reporter.line(fmt::format("Cached: {}", restored));
    if (!output.lists_leftovers()) return failed ? 1 : 0;
    auto names = [&](const std::vector<std::size_t>& which) {
        std::vector<std::string> out;
        for (std::size_t i : which) out.push_back(kept[i].full_name);
        return out;
    };
    reporter.task_list("Failed", names(outcome.failed));
    reporter.task_list("Not run", names(outcome.not_run));
    return failed ? 1 : 0;
}

}  // namespace

namespace {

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

}  // namespace

RunRequest RunRequest::of(const Cli& cli, const Repo& repo) {
    RunRequest request;
    request.task_names = cli.task_names;
    request.filters = cli.filters;
    request.affected = cli.affected;
    request.force = cli.force;
    request.dry_run = cli.dry_run;
    request.explain = cli.explain;
    request.keep_going = cli.keep_going;
    request.concurrency = !cli.concurrency_given && repo.concurrency ? *repo.concurrency : cli.concurrency;
    request.output = cli.output;
    request.status_line = cli.status != StatusMode::Never;
    request.state_provider = cli.state_provider;
    request.cache =
        CacheRequest{cli.no_cache, cli.remote_cache, cli.remote_cache_read_only, cli.cache_max_bytes};
    return request;
}

bool RunPlan::has_work() const {
    std::unordered_set<std::string> changed;
    for (const auto& entry : rebuild) changed.insert(entry.package->effective_name());
    return std::any_of(kept.begin(), kept.end(), [&](const tasks::ResolvedTask& t) {
        return !t.task.runs_always() || changed.contains(t.package);
    });
}

Result<RunPlan> plan_run(const RunRequest& request, const discovery::DiscoveryResult& found,
                         ChangeSources& sources, const Reporter& reporter, const RunListener* listener) {
    RunPlan plan;
    std::optional<StepTimer> resolution(std::in_place, listener, "resolution");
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
            reporter.info(fmt::format("--affected compares with {}", base));
            filters.push_back(fmt::format("...[{}]", base));
        }
        TRY(apply_filters(filters, found, selection));
    }
    if (request.only && selection.size() > 1) selection.resize(1);
    reporter.info(fmt::format("Matched {} task(s)", selection.size()));
    TRY_ASSIGN(ordered, tasks::resolve_order(list, selection, found.packages));
    reporter.info(fmt::format("Resolved {} task(s) in dependency order", ordered.size()));
    TRY(check_pools(found, ordered));
    resolution.reset();
    std::optional<StepTimer> detection(std::in_place, listener, "change detection");
    for (const auto& t : selection) plan.selected.insert(t.full_name);

    std::vector<tasks::ResolvedTask> kept = ordered;
    if (request.only) {
        kept = selection;
    } else if (!request.force) {
        auto reduced = request.state_provider == StateProviderKind::Git
                           ? apply_git_detection(reporter, found, ordered, *sources.git)
                           : apply_change_detection(reporter, found, ordered, *sources.store);
        if (!reduced) return std::unexpected(reduced.error());
        kept = std::move(reduced->kept);
        plan.rebuild = std::move(reduced->rebuild);
        plan.not_yet_succeeded = std::move(reduced->not_yet_succeeded);
    }
    TRY_ASSIGN(cache, RunCache::prepare(request.cache, request.force, found, ordered, request.read_only));
    plan.cache = std::make_unique<RunCache>(std::move(cache));
    if (plan.cache->active()) {
        std::size_t keyed = 0, fresh = 0;
        for (std::size_t i = 0; i < ordered.size(); ++i) {
            keyed += plan.cache->plan().manifests[i] ? 1 : 0;
            fresh += plan.cache->plan().fresh(ordered, i) ? 1 : 0;
        }
        reporter.info(fmt::format("Keyed {} task(s), {} up to date by key; read {} file(s) for their digests",
                                  keyed, fresh, plan.cache->plan().files_read));
        if (const auto* remote = plan.cache->remote()) {
            reporter.info(fmt::format("Remote cache: {}{}", cache::displayed_url(remote->options().url),
                                      remote->options().read_only ? " (read-only)" : ""));
        }
    }
    // A task run alone runs (or is restored) whatever its key says.
    if (!request.only) kept = plan.cache->select(ordered, kept);
    TRY_ASSIGN(needed, drop_unneeded_long_running(found, ordered, std::move(kept), plan.selected));
    plan.kept = std::move(needed);
    if (request.explain || (listener != nullptr && listener->explained)) {
        const state::NaiveStateProvider* state =
            request.state_provider == StateProviderKind::Naive && sources.store && *sources.store
                ? &**sources.store
                : nullptr;
        plan.explanations = plan.cache->explain(found, plan.rebuild, state, ordered, plan.kept);
        for (auto& e : plan.explanations) {
            if (plan.not_yet_succeeded.contains(e.task)) e.reasons = {std::string(state::NOT_YET_SUCCEEDED)};
        }
    }
    if (!request.only) plan.settled = plan.cache->settled_packages(ordered, plan.rebuild);
    if (!plan.settled.empty()) {
        reporter.info(fmt::format("{} of them up to date by key: recorded as built, nothing of theirs runs",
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
    plan.ordered = std::move(ordered);
    detection.reset();
    if (listener != nullptr && listener->planned) listener->planned(plan.ordered, plan.kept);
    if (listener != nullptr && listener->explained) listener->explained(plan.explanations);
    return plan;
}

Result<int> execute_plan(const RunRequest& request, RunPlan& plan, const discovery::DiscoveryResult& found,
                         const Reporter& reporter, watch::RunObserver* observer,
                         const RunListener* listener) {
    if (plan.kept.empty()) {
        StepTimer timer(listener, "recording");
        if (!plan.settled.empty()) TRY(record(reporter, found, plan.settled, observer));
        say_left_out(reporter, found);
        reporter.line("All tasks up to date. Nothing to do.");
        return 0;
    }
    if (plan.refusal) return std::unexpected(*plan.refusal);
    TRY(check_package_managers(found, plan.kept));
    reporter.section("Running tasks");
    return run_scheduled(request, reporter, observer, found, plan, listener);
}

std::string left_out_note(const discovery::DiscoveryResult& found) {
    if (found.broken_specs.empty()) return {};
    return fmt::format(
        "{} package(s) were left out because their trelv.json files are broken: see the warnings "
        "above",
        found.broken_specs.size());
}

std::string relative_directory(const std::string& root, const std::string& directory) {
    if (directory.size() <= root.size()) return {};
    return directory.substr(root.size() + (root.ends_with('/') ? 0 : 1));
}

const char* task_status(const execution::ExecutionResult& result) {
    return execution::status_name(execution::status_of(result));
}

}  // namespace trelvanic
