#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "app/reporter.hpp"
#include "cache/explain.hpp"
#include "cache/local_store.hpp"
#include "cache/plan.hpp"
#include "cache/prefetch.hpp"
#include "cache/remote_store.hpp"
#include "cache/uploader.hpp"
#include "discovery/discover.hpp"
#include "execution/scheduler.hpp"
#include "fs/file.hpp"
#include "model/error.hpp"
#include "tasks/task_list.hpp"

namespace trelvanic {

// How a run uses the task cache: --no-cache, --remote-cache (or TRELV_REMOTE_CACHE),
// --remote-cache-read-only and --cache-max-size (or TRELV_CACHE_MAX_SIZE).
struct CacheRequest {
    bool off = false;
    std::optional<std::string> remote_url;
    bool remote_read_only = false;
    std::optional<std::uint64_t> max_bytes;
};

// The task cache's part in a run: which cacheable tasks are up to date, the lookups
// and stores on the scheduler's slots, and the keys recorded afterwards. A run without
// cacheable tasks leaves it idle: nothing is read, written or printed.
class RunCache {
  public:
    // Keys the run's tasks (`ordered`: every task of the run, dependencies first; the
    // methods below that take `ordered` take the same tasks).
    // With `read_only`, keying writes nothing (not even the digest index).
    static Result<RunCache> prepare(const CacheRequest& request, bool force,
                                    const discovery::DiscoveryResult& found,
                                    const std::vector<tasks::ResolvedTask>& ordered, bool read_only = false);

    bool active() const { return plan_.any; }
    const cache::CachePlan& plan() const { return plan_; }
    const cache::RemoteStore* remote() const { return remote_.get(); }

    // The tasks to run: cacheable ones whose key is not their last successful run's
    // (all with --force), the others as change detection `kept` them; in run order.
    std::vector<tasks::ResolvedTask> select(const std::vector<tasks::ResolvedTask>& ordered,
                                            const std::vector<tasks::ResolvedTask>& kept) const;

    // The packages of `rebuild` none of whose tasks in the run needs to run: each is
    // cacheable and up to date. They are recorded as built like the packages whose
    // tasks ran, so that their dependents stop seeing them as changed.
    std::unordered_set<std::string> settled_packages(const std::vector<tasks::ResolvedTask>& ordered,
                                                     const std::vector<state::RebuildEntry>& rebuild) const;

    // Why each of `tasks` (a selection) runs or is restored.
    std::vector<cache::TaskExplanation> explain(const discovery::DiscoveryResult& found,
                                                const std::vector<state::RebuildEntry>& rebuild,
                                                const state::NaiveStateProvider* state,
                                                const std::vector<tasks::ResolvedTask>& ordered,
                                                const std::vector<tasks::ResolvedTask>& tasks) const;

    // The scheduler's hooks for running `kept`: a lookup before each cacheable task, a
    // store after it succeeded. Valid while this object and `kept` live.
    execution::TaskHooks hooks(const std::vector<tasks::ResolvedTask>& ordered,
                               const std::vector<tasks::ResolvedTask>& kept);

    // Task i of the kept ones has ended (whatever became of it): another run in this
    // checkout waiting to run it may go on.
    void task_ended(std::size_t i);

    // Shows the warnings of task i's lookup or store (on the main thread, once it ended),
    // and, once for the run, that the remote cache failed.
    void report_warnings(const Reporter& reporter, std::size_t i);

    // After an interrupted run: drops the uploads not sent yet and ends those under way.
    void abandon();

    // After the run: waits for the uploads to the remote cache, records the keys of the
    // cacheable tasks that succeeded or were restored and keeps the store within its size.
    // An interrupt while it waits ends the uploads and records nothing.
    Result<void> finish(const Reporter& reporter, const std::vector<tasks::ResolvedTask>& kept,
                        const execution::ScheduleOutcome& outcome);

    // Records the keys of the cacheable tasks that succeeded or were restored (what
    // finish does after the uploads; an interrupted run does it after abandon).
    Result<void> record_succeeded(const Reporter& reporter, const std::vector<tasks::ResolvedTask>& kept,
                                  const execution::ScheduleOutcome& outcome);

  private:
    RunCache(cache::CachePlan plan, std::unique_ptr<cache::LocalStore> store, bool force)
        : plan_(std::move(plan)), store_(std::move(store)), force_(force) {}

    void report_remote(const Reporter& reporter);
    // The lock of a task for this checkout (.trelvanic/locks/), waited for; nothing when
    // it cannot be had (the run goes on without it).
    std::optional<fs::FileLock> lock_task(const std::string& full_name) const;
    // Starts fetching the remote entries of the kept cacheable tasks the local store lacks.
    void start_prefetch(const std::vector<tasks::ResolvedTask>& kept);
    // One line per output glob that matched no file, naming the tasks (or their count).
    void report_unmatched(const Reporter& reporter, const std::vector<tasks::ResolvedTask>& kept);

    cache::CachePlan plan_;
    // Behind pointers: the uploader refers to both, and a RunCache is moved.
    std::unique_ptr<cache::LocalStore> store_;  // none with --no-cache
    bool force_;
    std::string root_;
    std::vector<const cache::TaskManifest*> kept_manifests_;  // per kept task (hooks)
    std::vector<std::string> warnings_;                       // per kept task, from the hooks' threads
    std::vector<std::vector<std::string>> unmatched_;  // per kept task: output globs that matched nothing
    std::vector<char> healing_;                        // per kept task: up to date, outputs damaged
    std::vector<char> unsettled_;  // per kept task: an input changed while it ran, not recorded
    // Per kept task: the files it restored or stored, kept with its key.
    std::vector<std::optional<std::vector<cache::ManifestFile>>> outputs_;
    std::size_t stored_ = 0;
    // Per kept task: held from its lookup until it ended, so that two runs in one
    // checkout never run (and store) the same cacheable task at once.
    std::vector<std::optional<fs::FileLock>> task_locks_;
    std::unique_ptr<cache::RemoteStore> remote_;  // none without a remote cache
    std::unique_ptr<cache::Uploader> uploader_;   // none when the remote is only read
    // The remote entries of the kept tasks, fetched together before they are needed.
    std::unique_ptr<cache::Prefetcher> prefetcher_;
    bool remote_reported_ = false;
};

// The remote cache a run uses, from the request, else the root marker file; the token
// and extra header from the environment only. nullopt without one; an error for a URL
// that is not http(s).
Result<std::optional<cache::RemoteOptions>> remote_cache_options(const CacheRequest& request,
                                                                 const Repo& repo);

}  // namespace trelvanic
