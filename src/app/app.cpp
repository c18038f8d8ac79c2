#include "app/app.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>
#include <unordered_set>

#include "app/graph.hpp"
#include "app/init.hpp"
#include "app/json_output.hpp"
#include "app/run_mode.hpp"
#include "app/run_record.hpp"
#include "app/views.hpp"
#include "base/heap.hpp"
#include "base/logging.hpp"
#include "base/text.hpp"
#include "config/repo_file.hpp"
#include "discovery/root.hpp"
#include "fs/file.hpp"
#include "mcp/server.hpp"
#include "plan/planner.hpp"
#include "run/reporter.hpp"
#include "run/repository.hpp"
#include "state/change_detection.hpp"
#include "state/summary_merge.hpp"
#include "tasks/resolve.hpp"
#include "watch/watch_loop.hpp"

namespace trelvanic {

namespace {

Result<int> run_repository_mode(const Cli& cli, const Reporter& reporter, const std::string& cwd,
                                watch::RunObserver* observer = nullptr, const RunListener* listener = nullptr,
                                const std::unordered_set<std::string>* logged_warnings = nullptr) {
    TRY_ASSIGN(d, discover_for_run(discover_request(cli), reporter, cwd, listener));
    const auto& found = d.found;
    std::size_t warnings = logged_warnings != nullptr ? logged_warnings->size() : 0;
    for (const auto& text : found.warnings) reporter.warning(text);
    auto dangling = tasks::dangling_dependencies(found.packages);
    auto ambiguous = tasks::ambiguous_dependencies(found.packages);
    for (const auto& text : dangling) reporter.warning(text);
    for (const auto& text : ambiguous) reporter.warning(text);
    warnings += found.warnings.size() + dangling.size() + ambiguous.size();
    // For CI: a repository whose configuration says something is ignored runs nothing.
    if ((cli.strict || found.repo.strict) && warnings > 0) {
        return std::unexpected(
            RunnerError::config(fs::join(found.root, config::ROOT_MARKER_FILE),
                                fmt::format("{} warning(s) above, which {} makes errors", warnings,
                                            cli.strict ? "--strict" : "\"strict\": true")));
    }

    if (is_list_mode(cli) && cli.json) {
        views::print_document(json_output::list(found.packages, cli.list_package));
    } else if (is_list_mode(cli)) {
        views::print_list(reporter, found.packages, cli.list_package);
    } else if (is_inspect_mode(cli) && cli.json) {
        views::print_document(json_output::inspect(found.packages, cli.inspect_package));
    } else if (is_inspect_mode(cli)) {
        views::print_inspect(reporter, found.packages, cli.inspect_package);
    } else {
        auto ran =
            run_mode(run_request(cli, found.repo), cli.json, reporter, found, d.sources, observer, listener);
        // An error that may come from a package left out points at the warning about it.
        if (std::string note = left_out_note(found); !ran && !note.empty()) ran.error().hints.push_back(note);
        return ran;
    }
    // A view of one package that names none shows an empty list: say so, and fail.
    const std::optional<std::string>& only = is_list_mode(cli) ? cli.list_package : cli.inspect_package;
    if (only && std::none_of(found.packages.begin(), found.packages.end(),
                             [&](const Package& p) { return p.effective_name() == *only; })) {
        reporter.warning(fmt::format("no package is named '{}'", *only));
        return 1;
    }
    return 0;
}

// Writes the profile and the summary a run was asked for, and prints the summary's
// path. Failing to write them fails a run that succeeded.
int write_records(const Cli& cli, const Reporter& reporter, const RunRecorder& recorder, bool summarize,
                  int exit_status, const std::optional<std::string>& error) {
    int result = exit_status;
    if (cli.profile) {
        if (auto written = fs::write_named_file(*cli.profile, recorder.profile()); !written) {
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
        if (root && (summarize || cli.profile)) {
            Cli recorded = cli;
            recorded.concurrency =
                effective_concurrency(cli.concurrency, cli.concurrency_given, root->repo.concurrency);
            recorder.emplace(recorded, root->root);
        }
    }
    auto status = run_repository_mode(cli, reporter, cwd, observer,
                                      recorder ? &recorder->listener() : nullptr, &warned);
    logging::set_warning_sink({});
    if (!status) print_error(status.error());
    int exit_status = status ? *status : 1;
    if (!recorder) return exit_status;
    std::optional<std::string> error;
    if (!status) error = status.error().message();
    return write_records(cli, reporter, *recorder, summarize, exit_status, error);
}

// Whether the run's plan has something to do now; works it out without printing. A
// failure says yes: the run that follows shows it.
bool has_work(const Cli& cli, const Reporter& reporter, const std::string& cwd) {
    Reporter silent = reporter;
    silent.silent = true;
    logging::set_warning_sink([](std::string_view) {});
    auto plan = [&]() -> Result<bool> {
        TRY_ASSIGN(d, discover_for_run(discover_request(cli), silent, cwd));
        RunRequest request = run_request(cli, d.found.repo);
        request.explain = false;
        TRY_ASSIGN(planned, plan_quietly(request, d.found, d.sources));
        return planned.has_work();
    }();
    logging::set_warning_sink({});
    return !plan || *plan;
}

// The packages and what they need, those that need rebuilding marked; with
// --inspect-package only that package and what it needs, through others too.
Result<graph::Graph> package_graph(const Cli& cli, const discovery::DiscoveryResult& found,
                                   ChangeSources& sources) {
    graph::Graph g;
    g.of_packages = true;
    auto deps = state::package_graph_dependencies(found.packages);
    std::unordered_set<std::string> dirty;
    if (!cli.force && sources.store) {
        // Marked as the plan of a run of every task judges the packages, as a dry run's
        // JSON and MCP's get_state do.
        RunRequest request = run_request(cli, found.repo);
        request.task_names.clear();
        request.every_task = true;
        request.dry_run = true;
        request.read_only = true;
        request.explain = false;
        TRY_ASSIGN(plan, plan_quietly(request, found, sources));
        for (const auto& verdict : plan.packages)
            if (verdict.needs_rebuild) dirty.insert(verdict.package);
        g.marked = true;
    }
    std::unordered_set<std::string> wanted;
    if (cli.inspect_package) {
        for (auto& name : state::dependency_closure(deps, *cli.inspect_package))
            wanted.insert(std::move(name));
    }
    std::unordered_map<std::string, std::size_t> index;
    for (const auto& pkg : found.packages) {
        std::string name = pkg.effective_name();
        if (cli.inspect_package && !wanted.contains(name)) continue;
        index[name] = g.nodes.size();
        g.nodes.push_back({name, name, cli.force || dirty.contains(name), false});
    }
    if (cli.inspect_package && g.nodes.empty())
        return std::unexpected(RunnerError::package_not_found(*cli.inspect_package));
    for (const auto& node : g.nodes) {
        auto it = deps.find(node.id);
        if (it == deps.end()) continue;
        for (const auto& dep : it->second) {
            if (auto to = index.find(dep); to != index.end()) g.edges.push_back({index[node.id], to->second});
        }
    }
    return g;
}

// The selected tasks and what they need, as a dry run orders and reduces them.
Result<graph::Graph> task_graph(const Cli& cli, const discovery::DiscoveryResult& found,
                                ChangeSources& sources) {
    RunRequest request = run_request(cli, found.repo);
    request.dry_run = true;
    request.explain = false;
    TRY_ASSIGN(plan, plan_quietly(request, found, sources));
    graph::Graph g;
    g.marked = !cli.force;
    for (std::size_t i = 0; i < plan.rows.size(); ++i) {
        const auto& row = plan.rows[i];
        g.nodes.push_back(
            {row.task, row.package, plan::will_run(row.verdict), plan.ordered[i].task.always_run});
        for (std::size_t w : row.waits) g.edges.push_back({i, w});
    }
    return g;
}

// --graph: draws instead of running.
Result<int> graph_mode(const Cli& cli, const Reporter& reporter, const std::string& cwd) {
    if (!cli.graph->empty()) TRY(graph::format_of(*cli.graph));
    TRY_ASSIGN(root, discovery::find_repository_root(cwd));
    // Discovered as for a run, so that change detection can mark what would run.
    Cli discovering = cli;
    discovering.inspect = false;
    discovering.inspect_package.reset();
    ChangeSources sources;
    TRY_ASSIGN(found, discover_repository(discover_request(discovering), reporter, root.root, sources));
    auto drawn = is_inspect_mode(cli) ? package_graph(cli, found, sources) : task_graph(cli, found, sources);
    if (!drawn) return std::unexpected(drawn.error());
    if (!cli.graph_all_edges) graph::reduce(*drawn);
    if (cli.graph->empty()) {
        std::string dot = graph::to_dot(*drawn);
        std::fwrite(dot.data(), 1, dot.size(), stdout);
        return 0;
    }
    TRY(graph::write(*drawn, *cli.graph));
    reporter.line(fmt::format("Drew {} {} to {}", drawn->nodes.size(),
                              drawn->of_packages ? "package(s)" : "task(s)", *cli.graph));
    return 0;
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
    std::string shown = text::escape_controls(message);
    std::fprintf(stderr, "Error: %.*s\n", static_cast<int>(shown.size()), shown.data());
}

void print_error(const RunnerError& error) {
    print_error(error.message());
    for (const auto& hint : error.hints)
        std::fprintf(stderr, "Hint: %s\n", text::escape_controls(hint).c_str());
}

int run_app(const Cli& cli) {
    bool color =
        cli.color == ColorMode::Always || (cli.color == ColorMode::Auto && isatty(STDOUT_FILENO) == 1);
    // With --json, standard output carries the document alone.
    Reporter reporter =
        Reporter::make(cli.verbose && !cli.json ? Verbosity::Verbose : Verbosity::Normal, color);

    if (cli.mcp) {
        logging::init_logging();
        return mcp::serve(cli.watchman, mcp::RunDefaults{run_request(cli, Repo{}), cli.concurrency_given,
                                                         discover_request(cli)});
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

    // trelv summary merge FILE...: the summaries of a split run's jobs as one (a task of
    // the repository named summary runs as :summary).
    if (cli.task_names.size() >= 2 && cli.task_names[0] == "summary" && cli.task_names[1] == "merge") {
        std::vector<std::string> files(cli.task_names.begin() + 2, cli.task_names.end());
        auto merged = state::merge_run_summaries(files);
        if (!merged) {
            print_error(merged.error());
            return 1;
        }
        std::fwrite(merged->data(), 1, merged->size(), stdout);
        return 0;
    }
    if (asks_for_init(cli.task_names)) {
        // Inside a repository of one's own, init would start a second one within it.
        if (auto above = discovery::find_repository_root(cwd); above && above->root != cwd) {
            print_error(
                RunnerError::config(fs::join(above->root, config::ROOT_MARKER_FILE),
                                    "this directory is inside that repository already; trelv init "
                                    "starts a new one (a task of the repository named init runs as :init)")
                    .message());
            return 1;
        }
        if (auto written = init_repository(cwd, reporter); !written) {
            print_error(written.error().message());
            return 1;
        }
        return 0;
    }
    if (cli.watch) return watch_mode(cli, reporter, cwd);
    if (cli.graph) {
        auto status = graph_mode(cli, reporter, cwd);
        if (!status) {
            print_error(status.error());
            return 1;
        }
        return *status;
    }
    return run_once(cli, reporter, cwd);
}

}  // namespace trelvanic
