#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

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
#include "plan/planner.hpp"
#include "plan/run_request.hpp"
#include "run/reporter.hpp"
#include "tasks/task_list.hpp"

namespace trelvanic {

// The task cache as a service for one run, created by the driver and handed to the
// planner (which looks into its stores when it explains) and the executor (the
// lookups and stores on the scheduler's slots, the uploads, and the keys recorded
// afterwards). Its stores open when a plan first has cacheable tasks: a run without
// any reads, writes and prints nothing of the cache.
class RunCache final : public plan::CacheAccess {
  public:
    // The remote cache's settings are checked here (an error for a URL that is not http(s)).
    // With `shard`, the remote's time budget grows by the job's wait for the others.
    static Result<std::unique_ptr<RunCache>> open(const CacheRequest& request, bool force,
                                                  const discovery::DiscoveryResult& found,
                                                  const std::optional<ShardRequest>& shard = std::nullopt);
    RunCache(const RunCache&) = delete;
    RunCache& operator=(const RunCache&) = delete;

    Result<plan::CacheStores> stores() override;

    bool active() const { return keys_ != nullptr && keys_->any; }
    const cache::RemoteStore* remote() const { return remote_.get(); }

    // The scheduler's hooks for running `kept`: a lookup before each cacheable task, a
    // store after it succeeded. Valid while this object and `kept` live.
    // `keys` are the plan's for `ordered`; both must outlive the run.
    execution::TaskHooks hooks(const cache::CachePlan& keys, const std::vector<tasks::ResolvedTask>& ordered,
                               const std::vector<tasks::ResolvedTask>& kept);

    // A split run: per kept task, the job that owns it when another does (0: this job's
    // own). Before such a task starts, the lookup waits until its owner's result is in
    // the remote cache or `deadline` passes; set before hooks().
    void expect_from_shards(std::vector<unsigned> owners, std::chrono::steady_clock::time_point deadline);
    // How long kept task i waited for another job's result.
    std::uint64_t waited_ms(std::size_t i) const { return i < waited_ms_.size() ? waited_ms_[i] : 0; }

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
    RunCache(const CacheRequest& request, bool force, const discovery::DiscoveryResult& found,
             std::optional<cache::RemoteOptions> remote)
        : request_(request),
          force_(force),
          root_(found.root),
          shared_(found.repo.shared_cache),
          remote_options_(std::move(remote)) {}

    void report_remote(const Reporter& reporter);
    // The lock of a task for this checkout (.trelvanic/locks/), waited for; nothing when
    // it cannot be had (the run goes on without it).
    std::optional<fs::FileLock> lock_task(const std::string& full_name) const;
    // Starts fetching the remote entries of the kept cacheable tasks the local store lacks.
    void start_prefetch(const std::vector<tasks::ResolvedTask>& kept);
    // Waits for kept task i's result from the job that owns it (see expect_from_shards).
    void wait_for_owner(std::size_t i, const std::string& key);
    // One line per output glob that matched no file, naming the tasks (or their count).
    void report_unmatched(const Reporter& reporter, const std::vector<tasks::ResolvedTask>& kept);

    CacheRequest request_;
    bool force_;
    std::string root_;
    bool shared_;  // the root marker says the local store is shared on purpose
    std::optional<cache::RemoteOptions> remote_options_;
    bool opened_ = false;
    const cache::CachePlan* keys_ = nullptr;                  // the plan's, from hooks()
    std::unique_ptr<cache::LocalStore> store_;                // none with --no-cache
    std::vector<const cache::TaskManifest*> kept_manifests_;  // per kept task (hooks)
    std::vector<std::string> warnings_;                       // per kept task, from the hooks' threads
    std::vector<std::string> notices_;                        // the same, said as notices
    std::vector<unsigned> foreign_;                           // per kept task: its owner, or 0
    std::vector<std::uint64_t> waited_ms_;                    // per kept task
    std::chrono::steady_clock::time_point shard_deadline_{};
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
