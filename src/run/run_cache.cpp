#include "run/run_cache.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/sha256.hpp"
#include "base/text.hpp"
#include "cache/task_cache.hpp"
#include "execution/interrupt.hpp"
#include "model/layout.hpp"

namespace trelvanic {

namespace {

// What the key record keeps of a task's outputs.
std::vector<cache::ManifestFile> files_of(const std::vector<cache::OutputFile>& outputs) {
    std::vector<cache::ManifestFile> files;
    for (const auto& f : outputs)
        files.push_back(cache::ManifestFile{f.path, f.digest.hash, f.is_executable});
    return files;
}

}  // namespace

Result<std::optional<cache::RemoteOptions>> remote_cache_options(const CacheRequest& request,
                                                                 const Repo& repo) {
    auto options = cache::remote_options(request.remote_url, request.remote_read_only, repo.remote_cache);
    if (!options) return std::unexpected(RunnerError::config("--remote-cache", options.error()));
    return std::move(*options);
}

Result<std::unique_ptr<RunCache>> RunCache::open(const CacheRequest& request, bool force,
                                                 const discovery::DiscoveryResult& found,
                                                 const std::optional<ShardRequest>& shard) {
    TRY_ASSIGN(remote, remote_cache_options(request, found.repo));
    if (remote && shard) remote->budget_ms += 1000L * shard->wait_s.value_or(DEFAULT_SHARD_WAIT_S);
    return std::unique_ptr<RunCache>(new RunCache(request, force, found, std::move(remote)));
}

Result<plan::CacheStores> RunCache::stores() {
    if (!opened_) {
        opened_ = true;
        if (!request_.off) {
            if (auto dir = cache::default_cache_dir()) {
                auto store = std::make_unique<cache::LocalStore>(
                    *dir, request_.max_bytes.value_or(cache::DEFAULT_MAX_BYTES));
                TRY(store->check_trust(cache::shared_store(shared_)));
                store_ = std::move(store);
            }
        }
        if (remote_options_ && store_) {
            remote_ = std::make_unique<cache::RemoteStore>(std::move(*remote_options_));
            // A transfer never holds up an interrupt or a cancelled MCP call.
            remote_->stop_when([] { return execution::interrupt_signal() != 0; });
            if (!remote_->options().read_only)
                uploader_ = std::make_unique<cache::Uploader>(*store_, *remote_);
        }
    }
    return plan::CacheStores{store_.get(), remote_.get()};
}

execution::TaskHooks RunCache::hooks(const cache::CachePlan& keys,
                                     const std::vector<tasks::ResolvedTask>& ordered,
                                     const std::vector<tasks::ResolvedTask>& kept) {
    keys_ = &keys;
    std::unordered_map<std::string_view, std::size_t> by_name;
    for (std::size_t i = 0; i < ordered.size() && i < keys.manifests.size(); ++i) {
        if (keys.manifests[i]) by_name.emplace(ordered[i].full_name, i);
    }
    kept_manifests_.clear();
    healing_.clear();
    for (const auto& t : kept) {
        auto it = by_name.find(t.full_name);
        bool keyed = t.task.cacheable() && it != by_name.end();
        kept_manifests_.push_back(keyed ? &*keys.manifests[it->second] : nullptr);
        healing_.push_back(keyed && keys.healing(it->second) ? 1 : 0);
    }
    warnings_.assign(kept.size(), {});
    notices_.assign(kept.size(), {});
    waited_ms_.assign(kept.size(), 0);
    foreign_.resize(kept.size(), 0);
    unmatched_.assign(kept.size(), {});
    unsettled_.assign(kept.size(), 0);
    outputs_.assign(kept.size(), std::nullopt);
    task_locks_.clear();
    task_locks_.resize(kept.size());
    execution::TaskHooks hooks;
    if (!store_) return hooks;
    start_prefetch(kept);
    hooks.applies = [this](std::size_t i) { return kept_manifests_[i] != nullptr; };
    // Waiting for another job's result holds no slot: this job's own tasks go on.
    hooks.far = [this](std::size_t i) { return foreign_[i] != 0 && remote_ != nullptr; };
    hooks.before = [this, &kept](std::size_t i) -> std::optional<execution::ExecutionResult> {
        const auto& manifest = *kept_manifests_[i];
        if (!manifest.problem.empty()) {
            warnings_[i] =
                fmt::format("{}: {}; it runs and is not cached", kept[i].full_name, manifest.problem);
            return std::nullopt;
        }
        // Another run in this checkout running the same task: wait for it, then find
        // what it stored.
        task_locks_[i] = lock_task(kept[i].full_name);
        // Forced, a task runs here; another job's task is that job's to run, forced or not.
        if (force_ && foreign_[i] == 0) return std::nullopt;
        if (foreign_[i] != 0) wait_for_owner(i, manifest.key);
        // An entry being fetched with the others is waited for, then restored locally.
        std::optional<cache::Prefetcher::Outcome> fetched;
        if (prefetcher_ && prefetcher_->covers(manifest.key)) fetched = prefetcher_->wait(manifest.key);
        auto outcome = cache::restore_task(*store_, fetched ? nullptr : remote_.get(), kept[i], manifest.key);
        if (fetched && !fetched->warning.empty())
            outcome.warning =
                outcome.warning.empty() ? fetched->warning : fetched->warning + "\n" + outcome.warning;
        if (fetched && fetched->fetched && outcome.result) outcome.result->restored_from_remote = true;
        warnings_[i] = std::move(outcome.warning);
        if (outcome.result) {
            outcome.result->healed = healing_[i] != 0;
            outcome.result->waited_ms = waited_ms_[i];
            outputs_[i] = files_of(outcome.outputs);
        } else if (foreign_[i] != 0) {
            notices_[i] = fmt::format(
                "{} belongs to job {}, whose result was not in the remote cache after {} s: this job builds "
                "it",
                kept[i].full_name, foreign_[i], (waited_ms_[i] + 500) / 1000);
        }
        return std::move(outcome.result);
    };
    hooks.after = [this, &kept](std::size_t i, const execution::ExecutionResult& result) {
        const auto& manifest = *kept_manifests_[i];
        if (!manifest.problem.empty() || !result.success) return;
        // An input that changed while the task ran may or may not be in what it made:
        // the result belongs to no key.
        if (const std::string* changed = cache::changed_input(root_, manifest)) {
            warnings_[i] = fmt::format("{}: {} changed while the task ran; its result is not cached",
                                       kept[i].full_name, *changed);
            unsettled_[i] = 1;
            return;
        }
        auto stored = cache::store_task(*store_, kept[i], manifest.key, result, nullptr, &unmatched_[i]);
        if (!stored) {
            warnings_[i] = fmt::format("{}: could not store its results in the cache: {}", kept[i].full_name,
                                       stored.error().message());
        } else if (*stored) {
            outputs_[i] = files_of((*stored)->output_files);
            std::atomic_ref<std::size_t>(stored_).fetch_add(1);
            if (uploader_) uploader_->add(manifest.key, std::move(**stored));
        }
    };
    return hooks;
}

std::optional<fs::FileLock> RunCache::lock_task(const std::string& full_name) const {
    std::string dir = fs::join(fs::join(root_, std::string(layout::STATE_DIR)), "locks");
    if (!fs::create_directories(dir)) return std::nullopt;
    auto digest = sha256::hex_of(full_name);
    if (!digest) return std::nullopt;
    // A Ctrl-C while waiting ends the wait; the scheduler then starts nothing.
    auto lock = fs::FileLock::acquire(fs::join(dir, digest->substr(0, 32)), std::chrono::hours(24), {},
                                      [] { return execution::interrupt_signal() != 0; });
    if (!lock) return std::nullopt;
    return std::move(*lock);
}

void RunCache::expect_from_shards(std::vector<unsigned> owners,
                                  std::chrono::steady_clock::time_point deadline) {
    foreign_ = std::move(owners);
    shard_deadline_ = deadline;
}

void RunCache::wait_for_owner(std::size_t i, const std::string& key) {
    if (!remote_ || !store_ || store_->has_action(key)) return;
    using Clock = std::chrono::steady_clock;
    auto start = Clock::now();
    // Polls: often at first (the owner may be about done), then every second.
    auto pause = std::chrono::milliseconds(100);
    while (remote_->usable() && execution::interrupt_signal() == 0) {
        auto found = remote_->has_action(key);
        if (!found || *found) break;  // there, or the remote cannot say: the lookup tells
        auto until = std::min(Clock::now() + pause, shard_deadline_);
        if (Clock::now() >= until) break;
        // In short steps, so that Ctrl-C ends the wait at once.
        while (Clock::now() < until && execution::interrupt_signal() == 0)
            std::this_thread::sleep_for(
                std::min<Clock::duration>(std::chrono::milliseconds(50), until - Clock::now()));
        pause = std::min<std::chrono::milliseconds>(pause * 2, std::chrono::seconds(1));
    }
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    waited_ms_[i] = static_cast<std::uint64_t>(std::max<long long>(0, waited));
}

void RunCache::task_ended(std::size_t i) {
    if (i < task_locks_.size()) task_locks_[i].reset();
}

void RunCache::start_prefetch(const std::vector<tasks::ResolvedTask>& kept) {
    if (!remote_ || force_ || !remote_->usable()) return;
    std::vector<cache::Prefetcher::Wanted> wanted;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        const cache::TaskManifest* manifest = kept_manifests_[i];
        if (manifest == nullptr || !manifest->problem.empty() || store_->has_action(manifest->key)) continue;
        // Another job's result is looked for when that job may have stored it.
        if (i < foreign_.size() && foreign_[i] != 0) continue;
        auto globs = cache::output_globs(kept[i]);
        if (!globs) continue;
        wanted.push_back({manifest->key, kept[i].full_name, std::move(*globs)});
    }
    if (wanted.empty()) return;
    prefetcher_ = std::make_unique<cache::Prefetcher>(*store_, *remote_);
    prefetcher_->start(std::move(wanted));
}

void RunCache::report_warnings(const Reporter& reporter, std::size_t i) {
    if (i < notices_.size() && !notices_[i].empty()) {
        reporter.notice("Notice: " + notices_[i]);
        notices_[i].clear();
    }
    if (i < warnings_.size() && !warnings_[i].empty()) {
        for (auto line : text::split_output_lines(warnings_[i])) reporter.warning(line);
        warnings_[i].clear();
    }
    report_remote(reporter);
}

void RunCache::report_remote(const Reporter& reporter) {
    if (!remote_ || remote_reported_ || remote_->failures() == 0) return;
    remote_reported_ = true;
    if (remote_->out_of_budget()) {
        reporter.warning(
            fmt::format("remote cache: this run has waited on it for {} ms, its budget "
                        "(remote_cache.budget_ms); it is not "
                        "asked again in this run",
                        remote_->options().budget_ms));
        return;
    }
    reporter.warning(fmt::format("remote cache unreachable: {}; running locally", remote_->first_failure()));
}

void RunCache::abandon() {
    if (uploader_) uploader_->stop();
    if (remote_) remote_->abort();
}

Result<void> RunCache::finish(const Reporter& reporter, const std::vector<tasks::ResolvedTask>& kept,
                              const execution::ScheduleOutcome& outcome) {
    if (!active()) return {};
    if (uploader_) {
        uploader_->finish([&](std::size_t pending) {
            reporter.notice(fmt::format("Waiting for {} upload(s) to the remote cache...", pending));
        });
        // Interrupted while waiting: the transfers ended at once; nothing is recorded.
        if (execution::interrupt_signal() != 0) {
            abandon();
            return {};
        }
    }
    report_remote(reporter);
    report_unmatched(reporter, kept);
    return record_succeeded(reporter, kept, outcome);
}

void RunCache::report_unmatched(const Reporter& reporter, const std::vector<tasks::ResolvedTask>& kept) {
    std::vector<std::string> order;
    std::map<std::string, std::vector<std::size_t>> tasks_of;
    for (std::size_t i = 0; i < unmatched_.size(); ++i) {
        for (const auto& glob : unmatched_[i]) {
            auto& list = tasks_of[glob];
            if (list.empty()) order.push_back(glob);
            list.push_back(i);
        }
        unmatched_[i].clear();
    }
    constexpr std::size_t NAMED = 3;
    for (const auto& glob : order) {
        const auto& which = tasks_of[glob];
        if (which.size() == 1) {
            reporter.warning(cache::unmatched_glob_warning(kept[which[0]].full_name, glob));
            continue;
        }
        std::vector<std::string> sorted;
        for (std::size_t i : which) sorted.push_back(kept[i].full_name);
        std::sort(sorted.begin(), sorted.end());
        std::string names;
        for (std::size_t n = 0; n < sorted.size() && n < NAMED; ++n)
            names += (n == 0 ? "" : ", ") + sorted[n];
        if (which.size() > NAMED) names += fmt::format(" and {} more", which.size() - NAMED);
        reporter.warning(fmt::format(
            "the output glob '{}' matched no file in {} task(s) ({}); the cache keeps no such output", glob,
            which.size(), names));
    }
}

Result<void> RunCache::record_succeeded(const Reporter& reporter,
                                        const std::vector<tasks::ResolvedTask>& kept,
                                        const execution::ScheduleOutcome& outcome) {
    if (!active()) return {};
    std::vector<const cache::TaskManifest*> manifests;
    std::vector<std::size_t> succeeded;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        const auto* m = i < kept_manifests_.size() ? kept_manifests_[i] : nullptr;
        manifests.push_back(m);
        bool settled = m && m->problem.empty() && !(i < unsettled_.size() && unsettled_[i]);
        if (!settled || !outcome.results[i] || !outcome.results[i]->success) continue;
        // Without a store the hooks did not look: an input changed while the task ran
        // leaves its key unrecorded all the same.
        const std::string* changed =
            store_ || outcome.results[i]->restored ? nullptr : cache::changed_input(root_, *m);
        if (changed != nullptr) {
            reporter.warning(fmt::format("{}: {} changed while the task ran; its key is not recorded",
                                         kept[i].full_name, *changed));
            continue;
        }
        succeeded.push_back(i);
    }
    TRY(cache::record_keys(root_, kept, manifests, outputs_, succeeded, [&] {
        reporter.notice("Waiting for another trelv run to finish recording the build state...");
    }));
    if (stored_ > 0 && store_) {
        if (auto evicted = store_->evict(); !evicted)
            reporter.warning(fmt::format("could not trim the cache: {}", evicted.error().message()));
    }
    return {};
}

}  // namespace trelvanic
