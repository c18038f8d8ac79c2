#include "app/repository.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "cache/task_keys.hpp"
#include "watchman/watchman_tree.hpp"

namespace trelvanic {

bool is_list_mode(const Cli& cli) {
    return cli.list || cli.list_package.has_value();
}
bool is_inspect_mode(const Cli& cli) {
    return cli.inspect || cli.inspect_package.has_value();
}
bool is_run_mode(const Cli& cli) {
    return !is_list_mode(cli) && !is_inspect_mode(cli);
}

namespace {

// Whether runs here have keyed tasks before (their key record exists): then a run's
// walk keeps what the task keys need, so that they take no second walk. A repository
// without cacheable tasks never pays for it; its first keyed run walks again.
bool keys_kept_here(const std::string& root) {
    struct stat st {};
    return stat(cache::key_record_path(root).c_str(), &st) == 0;
}

}  // namespace

Result<discovery::DiscoveryResult> discover_repository(const Cli& cli, const Reporter& reporter,
                                                       const std::string& root, ChangeSources& sources) {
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
                                        .file_lists = is_inspect_mode(cli),
                                        .keep_tree = is_run_mode(cli) && keys_kept_here(root)};
    std::unordered_map<std::string, std::int64_t> limits;
    // With watchman, the state is read while the service is asked.
    std::future<Result<state::NaiveStateProvider>> store;
    if (options.mod_times) {
        store = std::async(cli.watchman ? std::launch::async : std::launch::deferred,
                           state::NaiveStateProvider::load, state::state_file_path(root));
    }
    if (is_run_mode(cli) && !cli.force && !naive) {
        state::GitRange range{cli.git_base.value_or("HEAD"), cli.git_head};
        // Git starts at once; the walk's listing then tells it where untracked files can be.
        sources.git.emplace(root, range, true);
        options.listing = sources.git->listing();
    }
    std::unique_ptr<watchman::WatchmanTree> tree;
    if (cli.watchman) {
        auto opened = watchman::WatchmanTree::open(root);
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
    TRY_ASSIGN(found, discovery::discover_packages(root, options));
    reporter.info(fmt::format("Discovered {} packages ({} dirs visited, {} skipped)", found.packages_found,
                              found.dirs_visited, found.dirs_skipped));
    return found;
}

}  // namespace trelvanic
