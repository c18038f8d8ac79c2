#include "cache/prefetch.hpp"

#include <fmt/format.h>

#include "cache/task_cache.hpp"

namespace trelvanic::cache {

namespace {

std::string unusable(const std::string& task, const std::string& damage) {
    return fmt::format("{}: remote cache entry unusable ({}); running the task", task, damage);
}

}  // namespace

Prefetcher::Prefetcher(LocalStore& local, RemoteStore& remote) : local_(local), remote_(remote) {}

Prefetcher::~Prefetcher() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return outstanding_ == 0; });
}

void Prefetcher::start(std::vector<Wanted> wanted) {
    std::vector<std::string> keys;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& w : wanted) {
            auto [it, fresh] = entries_.try_emplace(w.key, Entry{std::move(w.task), std::move(w.outputs)});
            if (fresh) keys.push_back(w.key);
        }
        outstanding_ += keys.size();
    }
    for (const auto& key : keys) {
        remote_.get_action_async(key, [this, key](Found<ActionResult> found) {
            action_arrived(key, std::move(found));
            answered();
        });
    }
}

bool Prefetcher::covers(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.contains(key);
}

Prefetcher::Outcome Prefetcher::wait(const std::string& key) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return {};
    changed_.wait(lock, [&] { return it->second.settled; });
    return it->second.outcome;
}

void Prefetcher::action_arrived(const std::string& key, Found<ActionResult> found) {
    std::vector<Digest> to_fetch;
    bool ready = false;
    // What the entry inlines needs no request of its own (and is checked as any blob).
    std::string inline_damage;
    if (found.value) {
        auto taken = take_inlined(local_, std::move(*found.value));
        if (taken) {
            found.value = std::move(*taken);
        } else {
            found.value.reset();
            inline_damage = taken.error();
        }
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Entry& entry = entries_.at(key);
        if (!inline_damage.empty()) return settle(key, unusable(entry.task, inline_damage));
        // A transfer that failed is the remote's failure, reported once for the run.
        if (!found.value)
            return settle(key, found.transfer_failed || found.damage.empty()
                                   ? std::string()
                                   : unusable(entry.task, found.damage));
        if (auto why = unfit(*found.value, entry.outputs); !why.empty())
            return settle(key, unusable(entry.task, why));
        entry.action = std::move(found.value);
        for (const auto& digest : blobs_of(*entry.action)) {
            if (local_.has_blob(digest)) continue;
            auto [it, fresh] = blobs_.try_emplace(digest.hash);
            Blob& blob = it->second;
            if (blob.done) {
                entry.failed = entry.failed || !blob.ok;
                continue;
            }
            if (std::find(blob.keys.begin(), blob.keys.end(), key) != blob.keys.end()) continue;
            blob.keys.push_back(key);
            ++entry.waiting;
            if (fresh) to_fetch.push_back(digest);
        }
        if (entry.failed && entry.waiting == 0) return settle(key, unusable(entry.task, "a blob is missing"));
        ready = entry.waiting == 0;
        outstanding_ += to_fetch.size();
    }
    for (const auto& digest : to_fetch) {
        remote_.get_blob_async(digest, [this, digest](Found<std::string> blob) {
            blob_arrived(digest, std::move(blob));
            answered();
        });
    }
    if (ready) complete(key);
}

void Prefetcher::blob_arrived(const Digest& digest, Found<std::string> found) {
    std::string damage;
    bool ok = false;
    if (found.value) {
        // Written as it arrives: what is waiting for other blobs holds no memory.
        auto put = local_.put_blob(*found.value);
        ok = put && *put == digest;
        if (!ok) damage = "a blob could not be stored locally";
    } else if (!found.transfer_failed) {
        damage = found.damage.empty() ? fmt::format("blob {} is missing", digest.hash) : found.damage;
    }
    std::vector<std::string> ready;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Blob& blob = blobs_[digest.hash];
        blob.done = true;
        blob.ok = ok;
        for (const auto& key : blob.keys) {
            Entry& entry = entries_.at(key);
            if (!ok && !entry.failed) {
                entry.failed = true;
                entry.outcome.warning = damage.empty() ? std::string() : unusable(entry.task, damage);
            }
            if (--entry.waiting == 0) ready.push_back(key);
        }
        blob.keys.clear();
    }
    for (const auto& key : ready) complete(key);
}

void Prefetcher::complete(const std::string& key) {
    const ActionResult* action = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Entry& entry = entries_.at(key);
        if (entry.failed) return settle(key, entry.outcome.warning);
        action = &*entry.action;  // stays in place: entries are never erased
    }
    bool stored = static_cast<bool>(local_.put_action(key, *action));
    std::lock_guard<std::mutex> lock(mutex_);
    Entry& entry = entries_.at(key);
    if (!stored) return settle(key, unusable(entry.task, "the action result could not be stored locally"));
    entry.outcome.fetched = true;
    settle(key, {});
}

void Prefetcher::settle(const std::string& key, std::string warning) {
    Entry& entry = entries_.at(key);
    entry.outcome.warning = std::move(warning);
    entry.settled = true;
    entry.action.reset();
    changed_.notify_all();
}

void Prefetcher::answered() {
    std::lock_guard<std::mutex> lock(mutex_);
    --outstanding_;
    changed_.notify_all();
}

}  // namespace trelvanic::cache
