#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "execution/persistent.hpp"
#include "watch/watcher.hpp"

// The loop of `trelv --watch`: a run, then another each time the tree has settled
// after changes that give change detection something to do.
namespace trelvanic::watch {

// What a run under the watch tells it, and learns from it. Paths that change inside
// a package while one of its tasks runs are taken as that task's own writes: they
// start no round and do not count as changed during the run.
class RunObserver {
  public:
    RunObserver(ChangeWatcher& watcher, std::uint64_t started_ms,
                execution::PersistentKeeper* keeper = nullptr, const Changes* trigger = nullptr)
        : watcher_(watcher), started_ms_(started_ms), keeper_(keeper), trigger_(trigger) {}

    // A task of the package in `directory` (absolute) starts or ends.
    void task_started(const std::string& directory);
    void task_finished(const std::string& directory);

    // The paths (root-relative) changed since the run started, own writes left out.
    std::vector<std::string> changed_meanwhile();
    // When the run started (milliseconds since the epoch).
    std::uint64_t started_ms() const { return started_ms_; }

    // Where tasks that run until stopped live between runs.
    execution::PersistentKeeper* keeper() const { return keeper_; }
    // Whether the changes that started this run touch `directory` (root-relative);
    // false for the first run, true when they were too many to follow.
    bool round_changed(std::string_view directory) const;

  private:
    void collect();

    ChangeWatcher& watcher_;
    std::uint64_t started_ms_;
    execution::PersistentKeeper* keeper_;
    const Changes* trigger_;
    std::unordered_map<std::string, int> running_;  // package directory -> tasks running there
};

struct LoopSteps {
    // One round: the run's exit status.
    std::function<int(RunObserver& observer)> run;
    // Whether change detection finds something to run now (silently).
    std::function<bool()> has_work;
    // Prints a line of the loop's own (the watch it uses, what changed).
    std::function<void(std::string_view)> say;
};

// Watches `root` (through watchman when `use_watchman` and it watches the root, else
// inotify) and runs rounds until a stopping signal arrives: returns 128 + N, or 1
// with an error text when the watch cannot start or breaks.
std::expected<int, std::string> watch_loop(const std::string& root, bool use_watchman,
                                           const LoopSteps& steps);

// "Change: a" / "Changes: a, b, c and 2 more": the files (or what is gone), not the
// directories that changed with them.
std::string describe(const std::string& root, const Changes& changes);

}  // namespace trelvanic::watch
