#include "app/app.hpp"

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

#include "app/json_output.hpp"
#include "app/reporter.hpp"
#include "app/run_mode.hpp"
#include "app/views.hpp"
#include "base/logging.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "discovery/discover.hpp"
#include "discovery/root.hpp"
#include "execution/interrupt.hpp"
#include "execution/runner.hpp"
#include "execution/scheduler.hpp"
#include "fs/file.hpp"
#include "fs/io.hpp"
#include "mcp/server.hpp"
#include "state/change_detection.hpp"
#include "state/git_changes.hpp"
#include "state/state_file.hpp"
#include "tasks/resolve.hpp"
#include "tasks/task_list.hpp"
#include "watch/watch_loop.hpp"
#include "watchman/watchman_tree.hpp"

namespace trelvanic {

namespace {

bool is_list_mode(const Cli& cli) {
    return cli.list || cli.list_package.has_value();
}
bool is_inspect_mode(const Cli& cli) {
    return cli.inspect || cli.inspect_package.has_value();
}
bool is_run_mode(const Cli& cli) {
    return !is_list_mode(cli) && !is_inspect_mode(cli);
}

Result<int> run_repository_mode(const Cli& cli, const Reporter& reporter, const std::string& cwd,
                                bool probe = false, watch::RunObserver* observer = nullptr) {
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
    for (const auto& text : tasks::ambiguous_dependencies(found.packages)) reporter.warning(text);

    if (is_list_mode(cli)) {
        if (cli.json) {
            views::print_document(json_output::list(found.packages, cli.list_package));
        } else {
            views::print_list(reporter, found.packages, cli.list_package);
        }
        return 0;
    }
    if (is_inspect_mode(cli)) {
        if (cli.json) {
            views::print_document(json_output::inspect(found.packages, cli.inspect_package));
        } else {
            views::print_inspect(reporter, found.packages, cli.inspect_package);
        }
        return 0;
    }
    return run_mode(cli, reporter, found, sources, probe, observer);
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
    auto status = run_repository_mode(cli, reporter, cwd, false, observer);
    logging::set_warning_sink({});
    if (!status) {
        print_error(status.error().message());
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
        mcp::serve(cli.watchman);
    }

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
