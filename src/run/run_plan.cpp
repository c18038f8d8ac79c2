#include "run/run_plan.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "base/command.hpp"
#include "base/paths.hpp"
#include "base/suggest.hpp"
#include "base/text.hpp"
#include "config/repo_file.hpp"
#include "discovery/root.hpp"
#include "execution/event_sink.hpp"
#include "execution/interrupt.hpp"
#include "execution/scheduler.hpp"
#include "fs/file.hpp"
#include "run/run_output.hpp"
#include "run/status_line.hpp"
#include "state/git_changes.hpp"
#include "tasks/filter.hpp"
#include "tasks/resolve.hpp"
#include "tasks/suggestions.hpp"

namespace trelvanic {

namespace {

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
        for (const auto& name : state::dependency_closure(deps, t.package)) {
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

// A watch tells the tasks' own writes from other changes by where and when they
// happen. A task that runs until stopped is left out: a change in its package is what
// restarts it.
class WatchSink final : public execution::EventSink {
  public:
    WatchSink(watch::RunObserver& observer, const std::string& root,
              const std::vector<tasks::ResolvedTask>& kept)
        : observer_(observer), root_(root), kept_(kept) {}
    void started(std::size_t i) override {
        if (!kept_[i].task.persistent) observer_.task_started(directory(i));
    }
    void finished(std::size_t i, const execution::ExecutionResult&) override {
        if (!kept_[i].task.persistent) observer_.task_finished(directory(i));
    }

  private:
    std::string directory(std::size_t i) const { return relative_directory(root_, kept_[i].package_path); }

    watch::RunObserver& observer_;
    const std::string& root_;
    const std::vector<tasks::ResolvedTask>& kept_;
};

// The task cache's part once a task ended: another run waiting for the task may go on,
// and the warnings of its lookup or store are shown.
class CacheSink final : public execution::EventSink {
  public:
    CacheSink(RunCache& cache, const Reporter& reporter) : cache_(cache), reporter_(reporter) {}
    void finished(std::size_t i, const execution::ExecutionResult&) override {
        cache_.task_ended(i);
        cache_.report_warnings(reporter_, i);
    }

  private:
    RunCache& cache_;
    const Reporter& reporter_;
};

// A caller's listener, told by task.
class ListenerSink final : public execution::EventSink {
  public:
    ListenerSink(const RunListener& listener, const std::vector<tasks::ResolvedTask>& kept,
                 const RunCache& cache)
        : listener_(listener), kept_(kept), cache_(cache) {}
    void started(std::size_t i) override {
        if (listener_.started) listener_.started(kept_[i]);
    }
    bool output(std::size_t i, bool is_stderr, std::string_view bytes) override {
        if (listener_.output) listener_.output(kept_[i], is_stderr, bytes);
        return true;
    }
    void finished(std::size_t i, const execution::ExecutionResult& result) override {
        if (!listener_.finished) return;
        // A task of another job that this job built after waiting for it: the wait is the cache's.
        if (std::uint64_t waited = cache_.waited_ms(i); waited != 0 && result.waited_ms == 0) {
            execution::ExecutionResult with_wait = result;
            with_wait.waited_ms = waited;
            listener_.finished(kept_[i], with_wait);
            return;
        }
        listener_.finished(kept_[i], result);
    }

  private:
    const RunListener& listener_;
    const std::vector<tasks::ResolvedTask>& kept_;
    const RunCache& cache_;
};

// The live status line at the bottom of a terminal.
class StatusSink final : public execution::EventSink {
  public:
    explicit StatusSink(StatusLine& line) : line_(line) {}
    void started(std::size_t i) override { line_.started(i); }
    void finished(std::size_t i, const execution::ExecutionResult&) override { line_.finished(i); }
    bool wants_ticks() const override { return true; }
    void tick() override { line_.tick(); }

  private:
    StatusLine& line_;
};

// A split run's last line: what this job did of its own part and of the others'.
std::string shard_line(const RunPlan& plan, const execution::ScheduleOutcome& outcome,
                       const RunCache& cache) {
    std::unordered_set<std::string_view> foreign;
    for (const auto& row : plan.rows) {
        if (row.foreign) foreign.insert(row.task);
    }
    std::size_t ran = 0, restored = 0, waited_for = 0, in_place = 0;
    std::uint64_t waited_ms = 0;
    for (std::size_t i = 0; i < plan.kept.size(); ++i) {
        const auto& r = outcome.results[i];
        if (!r) continue;
        bool theirs = foreign.contains(plan.kept[i].full_name);
        if (theirs) {
            ++waited_for;
            waited_ms += cache.waited_ms(i);
        }
        if (r->restored) {
            ++restored;
        } else if (theirs) {
            ++in_place;
        } else {
            ++ran;
        }
    }
    return fmt::format(
        "Shard {}/{}: ran {} of its own, restored {}, needed {} of other jobs' (waited {} ms), built {} in "
        "their place",
        plan.shard->index, plan.shard->count, ran, restored, waited_for, waited_ms, in_place);
}

// A split run: the cache waits for the results of the kept tasks other jobs own, until
// the job's wait from now has passed.
void expect_from_shards(const RunPlan& plan, RunCache& cache) {
    std::unordered_map<std::string_view, unsigned> owner;
    for (const auto& row : plan.rows) {
        if (row.foreign) owner.emplace(row.task, row.shard);
    }
    std::vector<unsigned> owners;
    owners.reserve(plan.kept.size());
    for (const auto& t : plan.kept) {
        auto it = owner.find(t.full_name);
        owners.push_back(it == owner.end() ? 0 : it->second);
    }
    auto wait = std::chrono::seconds(plan.shard->wait_s.value_or(DEFAULT_SHARD_WAIT_S));
    cache.expect_from_shards(std::move(owners), std::chrono::steady_clock::now() + wait);
}

// Runs the kept tasks, up to -j N side by side, past failures with --continue;
// records what was built and prints the summary.
Result<int> run_scheduled(const RunRequest& request, const Reporter& console, watch::RunObserver* observer,
                          const discovery::DiscoveryResult& found, const RunPlan& plan, RunCache& cache,
                          const RunListener* listener) {
    const auto& kept = plan.kept;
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
    execution::TaskHooks hooks;
    if (plan.shard) expect_from_shards(plan, cache);
    if (plan.keys.any) hooks = cache.hooks(plan.keys, plan.ordered, kept);
    // Each event goes to the watch first, then the cache, the console, the listener and
    // the status line.
    std::optional<WatchSink> watching;
    std::optional<CacheSink> caching;
    std::optional<ListenerSink> listening;
    std::optional<StatusSink> status_sink;
    std::vector<execution::EventSink*> sinks;
    if (observer != nullptr) sinks.push_back(&watching.emplace(*observer, found.root, kept));
    if (plan.keys.any) sinks.push_back(&caching.emplace(cache, reporter));
    if (!captured) sinks.push_back(&output);
    if (listener != nullptr) sinks.push_back(&listening.emplace(*listener, kept, cache));
    if (status) sinks.push_back(&status_sink.emplace(*status));
    execution::ScheduleEvents events = execution::fan_out(std::move(sinks));
    execution::ScheduleOptions options{.concurrency = request.concurrency,
                                       .keep_going = request.keep_going,
                                       .hooks = plan.keys.any ? &hooks : nullptr,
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
            restored += outcome.results[i]->restored ? 1U : 0U;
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
    if (plan.keys.any) reporter.line(fmt::format("Cached: {}", restored));
    if (plan.shard) reporter.line(shard_line(plan, outcome, cache));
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

Result<Discovered> discover_for_run(const DiscoverRequest& request, const Reporter& reporter,
                                    const std::string& cwd, const RunListener* listener) {
    StepTimer discovering(listener, "discovery");
    TRY_ASSIGN(root, discovery::find_repository_root(cwd));
    reporter.info(fmt::format("Found repository '{}' at {}", root.repo.name, text::decode_lossy(root.root)));
    Discovered d;
    TRY_ASSIGN(found, discover_repository(request, reporter, root.root, d.sources));
    d.found = std::move(found);
    return d;
}

Result<RunPlan> plan_and_tell(const RunRequest& request, const discovery::DiscoveryResult& found,
                              ChangeSources& sources, RunCache& cache, const Reporter& reporter,
                              const RunListener* listener) {
    RunRequest asked = request;
    // A listener that follows explanations (the run summary) has them worked out.
    if (listener != nullptr && listener->explained) asked.explain = true;
    auto planned = plan::plan_run(asked, found, sources, cache);
    if (!planned) return planned;
    for (const auto& note : planned->notes) {
        if (note.kind == plan::PlanNote::Kind::Warning) {
            reporter.warning(note.text);
        } else if (note.kind == plan::PlanNote::Kind::Notice) {
            reporter.notice("Notice: " + note.text);
        } else {
            reporter.info(note.text);
        }
    }
    if (listener != nullptr && listener->step) {
        for (const auto& step : planned->steps) listener->step(step.name, step.start, step.end);
    }
    if (listener != nullptr && listener->planned) listener->planned(*planned);
    if (listener != nullptr && listener->explained) listener->explained(planned->explanations);
    return planned;
}

Result<RunPlan> plan_quietly(const RunRequest& request, const discovery::DiscoveryResult& found,
                             ChangeSources& sources) {
    TRY_ASSIGN(cache, RunCache::open(request.cache, request.force, found, request.shard));
    return plan::plan_run(request, found, sources, *cache);
}

Result<int> execute_plan(const RunRequest& request, const RunPlan& plan,
                         const discovery::DiscoveryResult& found, RunCache& cache, const Reporter& reporter,
                         watch::RunObserver* observer, const RunListener* listener) {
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
    return run_scheduled(request, reporter, observer, found, plan, cache, listener);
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

}  // namespace trelvanic
