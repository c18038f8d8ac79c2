#include "run/repository.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "cache/task_keys.hpp"
#include "watchman/watchman_tree.hpp"

namespace trelvanic {

namespace {

// Whether runs here have keyed tasks before (their key record exists): then a run's
// walk keeps what the task keys need, so that they take no second walk. A repository
// without cacheable tasks never pays for it; its first keyed run walks again.
bool keys_kept_here(const std::string& root) {
    struct stat st {};
    return stat(cache::key_record_path(root).c_str(), &st) == 0;
}

}  // namespace

Result<discovery::DiscoveryResult> discover_repository(const DiscoverRequest& request,
                                                       const Reporter& reporter, const std::string& root,
                                                       ChangeSources& sources) {
    // A run that checks for changes times the files during discovery, so that the
    // change check needs no second walk; it reads the state first, so that the walk
    // times only recorded packages, each until one file is newer than its last build.
    // (A state that cannot be read fails the run where the check comes, not here.)
    // The skip count is only shown in the verbose line; without it the walk does not
    // enter skip-listed directories except for change detection's times.
    // The git provider asks git instead and needs no file times.
    bool naive = request.state_provider == StateProviderKind::Naive;
    discovery::DiscoveryOptions options{.mod_times = request.run && !request.force && naive,
                                        .count_skipped = request.count_skipped,
                                        .file_lists = request.file_lists,
                                        .keep_tree = request.run && keys_kept_here(root)};
    std::unordered_map<std::string, std::int64_t> limits;
    // With watchman, the state is read while the service is asked.
    std::future<Result<state::NaiveStateProvider>> store;
    if (options.mod_times) {
        store = std::async(request.watchman ? std::launch::async : std::launch::deferred,
                           state::NaiveStateProvider::load, state::state_file_path(root));
    }
    if (request.run && !request.force && !naive) {
        state::GitRange range{request.git_base.value_or("HEAD"), request.git_head};
        // Git starts at once; the walk's listing then tells it where untracked files can be.
        sources.git.emplace(root, range, true);
        options.listing = sources.git->listing();
    }
    std::unique_ptr<watchman::WatchmanTree> tree;
    if (request.watchman) {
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
