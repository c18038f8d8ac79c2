#include "app/app.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>
#include <unordered_set>

#include "app/json_output.hpp"
#include "app/reporter.hpp"
#include "app/repository.hpp"
#include "app/run_mode.hpp"
#include "app/run_record.hpp"
#include "app/views.hpp"
#include "base/heap.hpp"
#include "base/logging.hpp"
#include "base/text.hpp"
#include "discovery/root.hpp"
#include "fs/file.hpp"
#include "mcp/server.hpp"
#include "tasks/resolve.hpp"
#include "watch/watch_loop.hpp"

namespace trelvanic {

namespace {

Result<int> run_repository_mode(const Cli& cli, const Reporter& reporter, const std::string& cwd,
                                bool probe = false, watch::RunObserver* observer = nullptr,
                                const RunListener* listener = nullptr) {
    std::optional<StepTimer> discovering(std::in_place, listener, "discovery");
    TRY_ASSIGN(root, discovery::find_repository_root(cwd));
    reporter.info(fmt::format("Found repository '{}' at {}", root.repo.name, text::decode_lossy(root.root)));

    ChangeSources sources;
    TRY_ASSIGN(found, discover_repository(cli, reporter, root.root, sources));
    discovering.reset();
    for (const auto& text : tasks::dangling_dependencies(found.packages)) reporter.warning(text);
    for (const auto& text : tasks::ambiguous_dependencies(found.packages)) reporter.warning(text);

    if (is_list_mode(cli) && cli.json) {
        views::print_document(json_output::list(found.packages, cli.list_package));
    } else if (is_list_mode(cli)) {
        views::print_list(reporter, found.packages, cli.list_package);
    } else if (is_inspect_mode(cli) && cli.json) {
        views::print_document(json_output::inspect(found.packages, cli.inspect_package));
    } else if (is_inspect_mode(cli)) {
        views::print_inspect(reporter, found.packages, cli.inspect_package);
    } else {
        return run_mode(cli, reporter, found, sources, probe, observer, listener);
    }
    return 0;
}

// Writes the profile and the summary a run was asked for, and prints the summary's
// path. Failing to write them fails a run that succeeded.
int write_records(const Cli& cli, const Reporter& reporter, const RunRecorder& recorder, bool summarize,
                  int exit_status, const std::optional<std::string>& error) {
    int result = exit_status;
    if (cli.profile) {
        if (auto written = fs::write_file_atomic(*cli.profile, recorder.profile(), fs::Durability::Unsynced);
            !written) {
            print_error(
                fmt::format("could not write the profile to {}: {}", *cli.profile, written.error().text));
            if (result == 0) result = 1;
        }
    }
    if (summarize) {
        if (auto path = recorder.write_summary(exit_status, error)) {
            reporter.line(fmt::format("Run summary: {}", text::decode_lossy(*path)));
        } else {
            print_error(fmt::format("could not write the run summary: {}", path.error().message()));
            if (result == 0) result = 1;
        }
    }
    return result;
}

// One command: its output, warnings and errors, and its exit status.
int run_once(const Cli& cli, const Reporter& reporter, const std::string& cwd,
             watch::RunObserver* observer = nullptr) {
    // Configuration problems that the server would log are warnings here, each
    // shown once (the root marker is read twice).
    std::unordered_set<std::string> warned;
    logging::set_warning_sink([&](std::string_view text) {
        if (warned.emplace(text).second) reporter.warning(text);
    });
    // A summary or a profile follows the run from the start.
    std::optional<RunRecorder> recorder;
    bool summarize = false;
    if (is_run_mode(cli) && !cli.dry_run) {
        auto root = discovery::find_repository_root(cwd);
        summarize = root && (cli.summarize || root->repo.summarize);
        if (root && (summarize || cli.profile)) recorder.emplace(cli, root->root);
    }
    auto status =
        run_repository_mode(cli, reporter, cwd, false, observer, recorder ? &recorder->listener() : nullptr);
    logging::set_warning_sink({});
    if (!status) print_error(status.error().message());
    int exit_status = status ? *status : 1;
    if (!recorder) return exit_status;
    std::optional<std::string> error;
    if (!status) error = status.error().message();
    return write_records(cli, reporter, *recorder, summarize, exit_status, error);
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

// An MCP client's run of `reference` with what it needs: the run the command line
// makes of it (with the server's own options), printing nothing, its tasks' output
// captured and each task's outcome collected.
Result<mcp::DependencyRun> run_for_client(const Cli& server_cli, const std::string& root,
                                          const std::string& reference, bool dry_run,
                                          const mcp::RunWatcher& watcher) {
    Cli cli = server_cli;
    cli.mcp = false;
    cli.task_names = {reference};
    cli.dry_run = dry_run;
    cli.json = false;
    cli.explain = false;
    Reporter reporter = Reporter::make(Verbosity::Normal, false);
    reporter.silent = true;

    mcp::DependencyRun run;
    std::unordered_map<std::string, std::size_t> position;
    RunListener listener;
    listener.capture = true;
    listener.planned = [&](const std::vector<tasks::ResolvedTask>& ordered,
                           const std::vector<tasks::ResolvedTask>& kept) {
        std::unordered_set<std::string> runs;
        for (const auto& t : kept) runs.insert(t.full_name);
        for (const auto& t : ordered) {
            position[t.full_name] = run.tasks.size();
            bool kept_task = runs.contains(t.full_name);
            run.tasks.push_back(
                {t.full_name, kept_task ? (dry_run ? "would_run" : "not_run") : "up_to_date", {}});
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
        entry.status = result.interrupted_by != 0 ? "interrupted"
                       : result.restored          ? (result.restored_from_remote ? "remote_cache" : "cached")
                       : result.success           ? "ran"
                                                  : "failed";
        entry.result = result;
    };
    TRY_ASSIGN(status, run_repository_mode(cli, reporter, root, false, nullptr, &listener));
    run.exit_status = status;
    return run;
}

// --watch: runs the selection, then again after each settled change that gives
// change detection something to run. Ends at a stopping signal, with 128 + N.
int watch_mode(const Cli& cli, const Reporter& reporter, const std::string& cwd) {
    auto root = discovery::find_repository_root(cwd);
    if (!root) {
        print_error(root.error().message());
        return 1;
    }
    watch::LoopSteps steps{
        .run = [&](watch::RunObserver& observer) { return run_once(cli, reporter, cwd, &observer); },
        .has_work = [&] { return has_work(cli, reporter, cwd); },
        .say = [&](std::string_view text) { reporter.line(text); },
    };
    auto status = watch::watch_loop(root->root, cli.watchman, steps);
    if (!status) {
        print_error(status.error());
        return 1;
    }
    return *status;
}

}  // namespace

void print_error(std::string_view message) {
    std::fflush(stdout);
    std::fprintf(stderr, "Error: %.*s\n", static_cast<int>(message.size()), message.data());
}

int run_app(const Cli& cli) {
    bool color =
        cli.color == ColorMode::Always || (cli.color == ColorMode::Auto && isatty(STDOUT_FILENO) == 1);
    // With --json, standard output carries the document alone.
    Reporter reporter =
        Reporter::make(cli.verbose && !cli.json ? Verbosity::Verbose : Verbosity::Normal, color);

    if (cli.mcp) {
        logging::init_logging();
        mcp::serve(cli.watchman, [&cli](const std::string& root, const std::string& reference, bool dry_run,
                                        const mcp::RunWatcher& watcher) {
            return run_for_client(cli, root, reference, dry_run, watcher);
        });
    }
    // A command that ends soon; a watch lives on.
    if (!cli.watch) (void)heap::prepare();

    char* dir = getcwd(nullptr, 0);
    if (dir == nullptr) {
        // Shown with the system's text alone, not as an IO error.
        print_error(os_error_text(errno));
        return 1;
    }
    std::string cwd(dir);
    std::free(dir);

    if (cli.watch) return watch_mode(cli, reporter, cwd);
    return run_once(cli, reporter, cwd);
}

}  // namespace trelvanic
