#include "app.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <future>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "discovery/discover.hpp"
#include "discovery/root.hpp"
#include "execution/interrupt.hpp"
#include "execution/runner.hpp"
#include "execution/scheduler.hpp"
#include "fs/file.hpp"
#include "fs/io.hpp"
#include "json_output.hpp"
#include "logging.hpp"
#include "mcp/server.hpp"
#include "reporter.hpp"
#include "state/change_detection.hpp"
#include "state/git_changes.hpp"
#include "state/state_file.hpp"
#include "tasks/resolve.hpp"
#include "tasks/task_list.hpp"
#include "text.hpp"
#include "watch/watcher.hpp"
#include "watchman/watchman_tree.hpp"

namespace trelvanic {

namespace {

// What a run under --watch learns from the watch: the paths changed since the run
// started (a package holding one is recorded as built at the start, not the end, so
// that the next round of change detection sees the change).
struct WatchHooks {
    std::function<std::vector<std::string>()> changed_meanwhile;
    std::uint64_t started_ms = 0;
};

bool is_list_mode(const Cli& cli) {
    return cli.list || cli.list_package.has_value();
}
bool is_inspect_mode(const Cli& cli) {
    return cli.inspect || cli.inspect_package.has_value();
}
bool is_run_mode(const Cli& cli) {
    return !is_list_mode(cli) && !is_inspect_mode(cli);
}

std::string list_item_text(const Package& pkg, const Task& task) {
    std::string text = fmt::format("{}:{}", pkg.effective_name(), task.name);
    if (task.always_run) text += " [always]";
    if (!task.deps.empty()) text += fmt::format(" (deps: {})", fmt::join(task.deps, ", "));
    return text;
}

// One JSON document and a line feed on standard output.
void print_document(const std::string& document) {
    std::string out = document + "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}

void list_mode(const Cli& cli, const Reporter& reporter, const std::vector<Package>& packages) {
    if (cli.json) return print_document(json_output::list(packages, cli.list_package));
    reporter.section("Available tasks");
    for (const auto& pkg : packages) {
        if (cli.list_package && *cli.list_package != pkg.effective_name()) continue;
        reporter.package(pkg.effective_name());
        if (pkg.tasks.empty()) reporter.line("  (no tasks)");
        for (const auto& task : pkg.tasks) reporter.item(list_item_text(pkg, task));
    }
}

void inspect_mode(const Cli& cli, const Reporter& reporter, const std::vector<Package>& packages) {
    if (cli.json) return print_document(json_output::inspect(packages, cli.inspect_package));
    reporter.section("Package details");
    for (const auto& pkg : packages) {
        if (cli.inspect_package && *cli.inspect_package != pkg.effective_name()) continue;
        reporter.package(pkg.effective_name());
        reporter.line(fmt::format("  Path: {}", pkg.effective_path()));
        reporter.line(fmt::format("  Tasks: {}", pkg.tasks.size()));
        reporter.line(fmt::format("  Files: {}", pkg.files.size()));
        if (pkg.tasks.empty()) continue;
        reporter.line("  Task scripts:");
        for (const auto& task : pkg.tasks) {
            reporter.line(fmt::format("    {}:", task.name));
            for (auto line : text::split_lines(task.script)) reporter.line(fmt::format("      {}", line));
        }
    }
}

// The tasks a run keeps after change detection, and why packages need rebuilding.
struct Reduction {
    std::vector<tasks::ResolvedTask> kept;
    std::vector<state::RebuildEntry> rebuild;
};

Reduction reduce(const std::vector<tasks::ResolvedTask>& ordered, std::vector<state::RebuildEntry> rebuild) {
    std::unordered_set<std::string> names;
    for (const auto& entry : rebuild) names.insert(entry.package->effective_name());
    return Reduction{state::select_tasks_to_run(ordered, names, false), std::move(rebuild)};
}

// Keeps the tasks of packages that need rebuilding (and always_run tasks).
Result<Reduction> apply_change_detection(const Reporter& reporter, const discovery::DiscoveryResult& found,
                                         const std::vector<tasks::ResolvedTask>& ordered,
                                         const Result<state::NaiveStateProvider>& loaded) {
    auto deps = state::package_dependencies(found.packages);
    TRY_ASSIGN(store, loaded);
    TRY_ASSIGN(rebuild, state::packages_needing_rebuild(store, found.packages, deps,
                                                        found.mod_times ? &*found.mod_times : nullptr));
    reporter.info(fmt::format("{} package(s) need rebuilding", rebuild.size()));
    return reduce(ordered, std::move(rebuild));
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

Result<void> record_built(const Reporter& reporter, const discovery::DiscoveryResult& found,
                          const std::unordered_set<std::string>& built, const WatchHooks* hooks) {
    std::vector<const Package*> to_record;
    for (const auto& pkg : found.packages) {
        if (built.contains(pkg.effective_name())) to_record.push_back(&pkg);
    }
    if (to_record.empty()) return {};
    std::unordered_map<const Package*, std::uint64_t> stamps;
    if (hooks != nullptr) {
        for (const auto& path : hooks->changed_meanwhile()) {
            for (const Package* pkg : to_record) {
                if (state::counts_for_package(pkg->directory(), path)) stamps[pkg] = hooks->started_ms;
            }
        }
    }
    TRY(state::ensure_state_dir(found.root));
    // Reload and record under the lock, so that a run recording at the same time
    // keeps its entries and we keep ours.
    TRY_ASSIGN(lock, state::lock_state(found.root, [&] {
                   reporter.notice("Waiting for another trelv run to finish recording the build state...");
               }));
    TRY_ASSIGN(store, state::NaiveStateProvider::load(state::state_file_path(found.root)));
    TRY(store.record_builds(to_record, stamps));
    reporter.info("Updated build state");
    return {};
}

// Ends an interrupted run: one line, nothing recorded, 128 + the signal's number.
int interrupted(const Reporter& reporter, int signal) {
    reporter.notice(fmt::format("Interrupted by {}: stopped the running tasks; nothing was recorded.",
                                execution::signal_name(signal)));
    return 128 + signal;
}

// The failure line of a task and its standard error, indented, on standard error.
void report_failure(const Reporter& reporter, const tasks::ResolvedTask& task,
                    const execution::ExecutionResult& result) {
    reporter.task_failed(task.full_name, result.exit_code);
    for (auto line : text::split_lines(result.stderr_text)) {
        std::string indented = fmt::format("  {}\n", line);
        std::fwrite(indented.data(), 1, indented.size(), stderr);
    }
    std::fflush(stderr);
}

// How a scheduled run shows its tasks' output.
struct ScheduledOutput {
    const Reporter& reporter;
    const std::vector<tasks::ResolvedTask>& tasks;
    bool plain;  // one task at a time and no --output: unlabelled, as it comes
    OutputMode mode;
    std::size_t width = 0;
    std::vector<std::string> held[2];  // grouped mode: each task's stdout and stderr so far

    execution::ScheduleEvents events() {
        for (const auto& t : tasks) width = std::max(width, t.full_name.size());
        held[0].resize(tasks.size());
        held[1].resize(tasks.size());
        execution::ScheduleEvents e;
        e.started = [this](std::size_t i) {
            if (!plain) reporter.task_started(tasks[i].full_name);
        };
        e.output = [this](std::size_t i, bool is_stderr, std::string_view lines) {
            if (plain) return fs::write_all(is_stderr ? STDERR_FILENO : STDOUT_FILENO, lines).has_value();
            if (mode == OutputMode::Grouped) {
                held[is_stderr ? 1 : 0][i].append(lines);
                return true;
            }
            return reporter.task_lines(tasks[i].full_name, width, i, is_stderr, lines);
        };
        e.finished = [this](std::size_t i, const execution::ExecutionResult& result) {
            if (!plain && mode == OutputMode::Grouped) {
                for (int s = 0; s < 2; ++s) {
                    reporter.task_lines(tasks[i].full_name, width, i, s == 1, held[s][i]);
                    std::string().swap(held[s][i]);
                }
            }
            if (result.interrupted_by != 0) return;
            if (result.success) {
                reporter.task_succeeded(tasks[i].full_name, result.duration_ms);
            } else {
                report_failure(reporter, tasks[i], result);
            }
        };
        return e;
    }
};

// The packages to record after a run that went on past failures: those all of whose
// tasks in the run ran and succeeded.
std::unordered_set<std::string> fully_built(const std::vector<tasks::ResolvedTask>& kept,
                                            const execution::ScheduleOutcome& outcome) {
    std::unordered_set<std::string> built, incomplete;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        const auto& r = outcome.results[i];
        (r && r->success ? built : incomplete).insert(kept[i].package);
    }
    for (const auto& name : incomplete) built.erase(name);
    return built;
}

// Runs the kept tasks side by side (-j N), or past failures (--continue).
Result<int> run_scheduled(const Cli& cli, const Reporter& reporter, const WatchHooks* hooks,
                          const discovery::DiscoveryResult& found,
                          const std::vector<tasks::ResolvedTask>& ordered,
                          const std::vector<tasks::ResolvedTask>& kept) {
    TRY_ASSIGN(waits, tasks::run_dependencies(ordered, kept, found.packages));
    ScheduledOutput output{
        reporter, kept, cli.concurrency == 1 && !cli.output, cli.output.value_or(OutputMode::Prefixed),
        0,        {}};
    execution::ScheduleOptions options{cli.concurrency, cli.keep_going};
    TRY_ASSIGN(outcome, execution::run_schedule(kept, waits, options, output.events()));
    if (outcome.interrupted_by != 0) return interrupted(reporter, outcome.interrupted_by);

    std::size_t succeeded = 0;
    std::unordered_set<std::string> built;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (outcome.results[i] && outcome.results[i]->success) {
            ++succeeded;
            built.insert(kept[i].package);
        }
    }
    bool failed = !outcome.failed.empty();
    if (!cli.force && (!failed || cli.keep_going)) {
        TRY(record_built(reporter, found, failed ? fully_built(kept, outcome) : built, hooks));
    }
    reporter.summary(succeeded, outcome.failed.size(), outcome.wall_ms);
    auto names = [&](const std::vector<std::size_t>& which) {
        std::vector<std::string> out;
        for (std::size_t i : which) out.push_back(kept[i].full_name);
        return out;
    };
    reporter.task_list("Failed", names(outcome.failed));
    reporter.task_list("Not run", names(outcome.not_run));
    return failed ? 1 : 0;
}

// What change detection reads, started before the walk: the state file (naive), or
// git's answer, asked on another thread while the tree is walked (git). Errors are
// reported where the check comes.
struct ChangeSources {
    std::optional<Result<state::NaiveStateProvider>> store;
    std::optional<state::GitQuery> git;
};

// With `probe`, nothing runs or is printed: 1 when change detection finds a task to
// run (always_run ones aside), else 0.
Result<int> run_mode(const Cli& cli, const Reporter& reporter, const discovery::DiscoveryResult& found,
                     ChangeSources& sources, bool probe, const WatchHooks* hooks) {
    auto list = tasks::build_task_list(found.root, found.packages);
    TRY_ASSIGN(selection, tasks::select_tasks(cli.task_names, list));
    reporter.info(fmt::format("Matched {} task(s)", selection.size()));
    TRY_ASSIGN(ordered, tasks::resolve_order(list, selection, found.packages));
    reporter.info(fmt::format("Resolved {} task(s) in dependency order", ordered.size()));

    std::vector<tasks::ResolvedTask> kept = ordered;
    std::vector<state::RebuildEntry> rebuild;
    if (!cli.force) {
        auto reduced = cli.state_provider == StateProviderKind::Git
                           ? apply_git_detection(reporter, found, ordered, *sources.git)
                           : apply_change_detection(reporter, found, ordered, *sources.store);
        if (!reduced) return std::unexpected(reduced.error());
        kept = std::move(reduced->kept);
        rebuild = std::move(reduced->rebuild);
    }

    if (probe) {
        return std::any_of(kept.begin(), kept.end(),
                           [&](const tasks::ResolvedTask& t) { return cli.force || !t.task.always_run; })
                   ? 1
                   : 0;
    }
    if (cli.dry_run && cli.json) {
        print_document(json_output::plan(found.packages, kept, rebuild, cli.force));
        return 0;
    }
    if (cli.dry_run) {
        reporter.section("Tasks to run (dry-run)");
        for (const auto& t : kept) reporter.dry_run_task(t.full_name);
        return 0;
    }
    if (kept.empty()) {
        reporter.line("All tasks up to date. Nothing to do.");
        return 0;
    }

    reporter.section("Running tasks");
    if (cli.concurrency > 1 || cli.keep_going || cli.output)
        return run_scheduled(cli, reporter, hooks, found, ordered, kept);
    TRY_ASSIGN(runs, execution::execute_tasks(kept, execution::ExecutionOptions{false}));
    if (int signal = execution::interrupt_signal(); signal != 0) return interrupted(reporter, signal);

    std::unordered_set<std::string> built;
    std::size_t succeeded = 0;
    std::size_t failed = 0;
    std::uint64_t total_ms = 0;
    for (const auto& [task, result] : runs) {
        total_ms += result.duration_ms;
        if (result.success) {
            built.insert(task.package);
            reporter.task_succeeded(task.full_name, result.duration_ms);
            ++succeeded;
            continue;
        }
        report_failure(reporter, task, result);
        ++failed;
        break;
    }

    if (failed == 0 && !cli.force) {
        TRY(record_built(reporter, found, built, hooks));
    }
    reporter.summary(succeeded, failed, total_ms);
    return failed > 0 ? 1 : 0;
}

Result<int> run_repository_mode(const Cli& cli, const Reporter& reporter, const std::string& cwd,
                                bool probe = false, const WatchHooks* hooks = nullptr) {
    TRY_ASSIGN(root, discovery::find_repository_root(cwd));
    reporter.info(fmt::format("Found repository '{}' at {}", root.repo.name, text::decode_lossy(root.root)));

    // A run that checks for changes times the files during discovery, so that the
    // change check needs no second walk; it reads the state first, so that the walk
    // times only recorded packages, each until one file is newer than its last build.
    // (A state that cannot be read fails the run where the check comes, not here.)
    // The skip count is only shown in the verbose line; without it the walk does not
    // enter skip-listed directories except for change detection's times.
    // The git provider asks git instead and needs no file times.
    bool naive = cli.state_provider == StateProviderKind::Naive;
    discovery::DiscoveryOptions options{.mod_times = is_run_mode(cli) && !cli.force && naive,
                                        .count_skipped = cli.verbose,
                                        .file_lists = is_inspect_mode(cli)};
    ChangeSources sources;
    std::unordered_map<std::string, std::int64_t> limits;
    // With watchman, the state is read while the service is asked.
    std::future<Result<state::NaiveStateProvider>> store;
    if (options.mod_times) {
        store = std::async(cli.watchman ? std::launch::async : std::launch::deferred,
                           state::NaiveStateProvider::load, state::state_file_path(root.root));
    }
    if (is_run_mode(cli) && !cli.force && !naive) {
        state::GitRange range{cli.git_base.value_or("HEAD"), cli.git_head};
        // Git starts at once; the walk's listing then tells it where untracked files can be.
        sources.git.emplace(root.root, range, true);
        options.listing = sources.git->listing();
    }
    std::unique_ptr<watchman::WatchmanTree> tree;
    if (cli.watchman) {
        auto opened = watchman::WatchmanTree::open(root.root);
        if (opened) {
            tree = std::move(*opened);
            options.source = tree.get();
            reporter.info(fmt::format("Tree: {}", tree->description()));
        } else {
            reporter.info(fmt::format("Tree: walked ({})", opened.error()));
        }
    } else {
        reporter.info("Tree: walked (watchman turned off)");
    }
    if (store.valid()) {
        sources.store = store.get();
        if (*sources.store) limits = state::time_limits(**sources.store);
        options.time_limits = &limits;
    }
    TRY_ASSIGN(found, discovery::discover_packages(root.root, options));
    reporter.info(fmt::format("Discovered {} packages ({} dirs visited, {} skipped)", found.packages_found,
                              found.dirs_visited, found.dirs_skipped));
    for (const auto& text : tasks::dangling_dependencies(found.packages)) reporter.warning(text);

    if (is_list_mode(cli)) {
        list_mode(cli, reporter, found.packages);
        return 0;
    }
    if (is_inspect_mode(cli)) {
        inspect_mode(cli, reporter, found.packages);
        return 0;
    }
    return run_mode(cli, reporter, found, sources, probe, hooks);
}

// One command: its output, warnings and errors, and its exit status.
int run_once(const Cli& cli, const Reporter& reporter, const std::string& cwd,
             const WatchHooks* hooks = nullptr) {
    // Configuration problems that the server would log are warnings here, each
    // shown once (the root marker is read twice).
    std::unordered_set<std::string> warned;
    logging::set_warning_sink([&](std::string_view text) {
        if (warned.emplace(text).second) reporter.warning(text);
    });
    auto status = run_repository_mode(cli, reporter, cwd, false, hooks);
    logging::set_warning_sink({});
    if (!status) {
        std::fflush(stdout);
        std::fprintf(stderr, "Error: %s\n", status.error().message().c_str());
        return 1;
    }
    return *status;
}

// Whether change detection finds something to run now; works it out without printing.
// A failure says yes: the run that follows shows it.
bool has_work(const Cli& cli, const Reporter& reporter, const std::string& cwd) {
    Reporter silent = reporter;
    silent.silent = true;
    logging::set_warning_sink([](std::string_view) {});
    auto status = run_repository_mode(cli, silent, cwd, true);
    logging::set_warning_sink({});
    return !status || *status != 0;
}

// "Changes: a, b, c and 2 more": the files (or what is gone), not the directories
// that changed with them.
std::string describe(const std::string& root, const watch::Changes& changes) {
    std::vector<std::string> shown;
    for (const auto& path : changes.paths) {
        struct stat st {};
        if (lstat(fs::join(root, path).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        shown.push_back(text::decode_lossy(path));
    }
    if (shown.empty()) {
        if (changes.overflow) return "Changes: not known (too many at once to follow)";
        for (const auto& path : changes.paths) shown.push_back(text::decode_lossy(path));
    }
    constexpr std::size_t SHOWN = 3;
    std::string text = shown.size() == 1 ? "Change: " : "Changes: ";
    for (std::size_t i = 0; i < shown.size() && i < SHOWN; ++i) {
        if (i > 0) text += ", ";
        text += shown[i];
    }
    if (shown.size() > SHOWN) text += fmt::format(" and {} more", shown.size() - SHOWN);
    return text;
}

// --watch: runs the selection, then, each time the tree has settled after changes
// that give change detection something to run, runs it again. Ends at a stopping
// signal, with 128 + N.
int watch_mode(const Cli& cli, const Reporter& reporter, const std::string& cwd) {
    auto root = discovery::find_repository_root(cwd);
    if (!root) {
        std::fprintf(stderr, "Error: %s\n", root.error().message().c_str());
        return 1;
    }
    execution::install_signal_handlers();
    std::unique_ptr<watch::ChangeWatcher> watcher;
    std::string why = "watchman turned off";
    if (cli.watchman) {
        auto subscribed = watch::watch_with_watchman(root->root);
        if (subscribed)
            watcher = std::move(*subscribed);
        else
            why = subscribed.error();
    }
    if (!watcher) {
        auto watched = watch::watch_with_inotify(root->root);
        if (!watched) {
            std::fprintf(stderr, "Error: cannot watch %s: %s\n", text::decode_lossy(root->root).c_str(),
                         watched.error().c_str());
            return 1;
        }
        watcher = std::move(*watched);
    }
    reporter.line(fmt::format("Watching {} with {}{} (Ctrl-C ends)", text::decode_lossy(root->root),
                              watcher->name(),
                              watcher->name() == "watchman" ? "" : fmt::format(": {}", why)));
    constexpr int QUIET_MS = 200;
    // A run notes what changed while it ran; the watch keeps those changes for the
    // next round.
    auto watched_run = [&] {
        WatchHooks hooks{[&] {
                             std::vector<std::string> paths;
                             if (watcher->collect()) paths = watcher->pending_paths();
                             return paths;
                         },
                         state::now_ms()};
        return run_once(cli, reporter, cwd, &hooks);
    };
    int status = watched_run();
    while (execution::interrupt_signal() == 0) {
        auto changes = watcher->wait(QUIET_MS);
        if (!changes) {
            std::fprintf(stderr, "Error: the watch broke: %s\n", changes.error().c_str());
            return 1;
        }
        if (changes->signal != 0) return 128 + changes->signal;
        if (changes->paths.empty() && !changes->overflow) continue;
        if (!has_work(cli, reporter, cwd)) continue;
        reporter.line("");
        reporter.line(describe(root->root, *changes));
        status = watched_run();
    }
    return status;
}

}  // namespace

int run_app(const Cli& cli) {
    bool color =
        cli.color == ColorMode::Always || (cli.color == ColorMode::Auto && isatty(STDOUT_FILENO) == 1);
    // With --json, standard output carries the document alone.
    Reporter reporter =
        Reporter::make(cli.verbose && !cli.json ? Verbosity::Verbose : Verbosity::Normal, color);

    if (cli.mcp) {
        logging::init_logging();
        mcp::serve(cli.watchman);
    }

    char* dir = getcwd(nullptr, 0);
    if (dir == nullptr) {
        // Shown with the system's text alone, not as an IO error.
        std::fprintf(stderr, "Error: %s\n", os_error_text(errno).c_str());
        return 1;
    }
    std::string cwd(dir);
    std::free(dir);

    if (cli.watch) return watch_mode(cli, reporter, cwd);
    return run_once(cli, reporter, cwd);
}

}  // namespace trelvanic
