/*
 * Runs a first round at once, then waits for the tree to settle and runs again when the changes
 * matter. During a round the observer repeatedly empties the watcher, sorting out paths that
 * belong to running tasks; what remains pending is what the next wait starts from. The watcher and
 * the keeper of long-running tasks live across rounds, while each round gets a new observer.
 */
#include "watch/watch_loop.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "base/paths.hpp"
#include "base/text.hpp"
#include "execution/interrupt.hpp"
#include "fs/file.hpp"
#include "state/state_file.hpp"

namespace trelvanic::watch {

namespace {

// How long the tree must stay still before a round starts.
constexpr int QUIET_MS = 200;

}  // namespace

void RunObserver::collect() {
    // A watch that broke shows at the next wait; the run goes on.
    (void)watcher_.collect([&](const std::string& path) {
        // Entries stay in the map after their count returns to zero, so the count decides, not the
        // presence of the directory.
        for (const auto& [directory, count] : running_) {
            if (count > 0 && paths::counts_for_package(directory, path)) return true;
        }
        return false;
    });
}

// The order matters: collecting after the increment would drop earlier changes as this task's own
// writes.
void RunObserver::task_started(const std::string& directory) {
    collect();  // what changed before the task started is not its own
    ++running_[directory];
}

// Collects while the task still counts as running, so its last writes are dropped; after the
// decrement they would start a round.
void RunObserver::task_finished(const std::string& directory) {
    collect();
    --running_[directory];
}

bool RunObserver::round_changed(std::string_view directory) const {
    if (trigger_ == nullptr) return false;
    // With an overflow the path list may be incomplete, so the directory is taken as touched.
    if (trigger_->overflow) return true;
    return std::any_of(trigger_->paths.begin(), trigger_->paths.end(),
                       [&](const std::string& path) { return paths::counts_for_package(directory, path); });
}

std::vector<std::string> RunObserver::changed_meanwhile() {
    collect();
    return watcher_.pending_paths();
}

std::string describe(const std::string& root, const Changes& changes) {
    std::vector<std::string> shown;
    for (const auto& path : changes.paths) {
        // A path that is gone fails lstat and is kept, so deletions are shown. A symbolic link to
        // a directory is kept too, since lstat does not follow it.
        struct stat st {};
        if (lstat(fs::join(root, path).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        shown.push_back(text::decode_lossy(path));
    }
    // Only directories changed, or no path is known. Without an overflow the directories are named
    // after all.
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
    // With five paths, three are listed and " and 2 more" follows.
    if (shown.size() > SHOWN) text += fmt::format(" and {} more", shown.size() - SHOWN);
    return text;
}

std::expected<int, std::string> watch_loop(const std::string& root, bool use_watchman,
                                           const LoopSteps& steps) {
    execution::install_signal_handlers();
    std::unique_ptr<ChangeWatcher> watcher;
    std::string why = "watchman turned off";
    if (use_watchman) {
        auto subscribed = watch_with_watchman(root);
        if (subscribed)
            watcher = std::move(*subscribed);
        else
            why = subscribed.error();
    }
    // Reached when watchman is turned off or could not subscribe; `why` holds the reason for the
    // line printed below.
    if (!watcher) {
        auto watched = watch_with_inotify(root);
        if (!watched) {
            return std::unexpected(
                fmt::format("cannot watch {}: {}", text::decode_lossy(root), watched.error()));
        }
        watcher = std::move(*watched);
    }
    steps.say(fmt::format("Watching {} with {}{} (Ctrl-C ends)", text::decode_lossy(root), watcher->name(),
                          watcher->name() == "watchman" ? "" : fmt::format(": {}", why)));
    // Declared after the watcher: stopped before it goes.
    execution::PersistentKeeper keeper;
    auto round = [&](const Changes* trigger) {
        // The start time is taken before the run, and the observer ends with the round, so the
        // pointer to the trigger need only last that long.
        RunObserver observer(*watcher, state::now_ms(), &keeper, trigger);
        int status = steps.run(observer);
        keeper.resume();
        return status;
    };
    int status = round(nullptr);
    // A signal that came during a round ends the loop here with that round's status; one that
    // comes while waiting returns 128 plus its number, 130 for SIGINT.
    while (execution::interrupt_signal() == 0) {
        auto changes = watcher->wait(QUIET_MS);
        if (!changes) return std::unexpected(fmt::format("the watch broke: {}", changes.error()));
        if (changes->signal != 0) return 128 + changes->signal;
        // A wait can end with nothing to report; without this check an empty change would be
        // announced.
        if (changes->paths.empty() && !changes->overflow) continue;
        // A change to what a long-running task watches restarts it, work or not.
        if (!steps.has_work() && !keeper.concerns(changes->paths, changes->overflow)) continue;
        steps.say("");
        steps.say(describe(root, *changes));
        status = round(&*changes);
    }
    return status;
}

}  // namespace trelvanic::watch
