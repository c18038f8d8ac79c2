#include "cache/uploader.hpp"

#include <algorithm>
#include <chrono>

#include "cache/task_cache.hpp"

namespace trelvanic::cache {

Uploader::Uploader(LocalStore& local, RemoteStore& remote) : local_(local), remote_(remote) {}

Uploader::~Uploader() {
    stop();
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return outstanding_ == 0; });
}

void Uploader::add(const std::string& key, ActionResult result) {
    std::vector<Digest> blobs = blobs_of(result);
    std::vector<Digest> to_send;
    std::size_t index;
    bool ready;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        index = jobs_.size();
        jobs_.push_back(Job{key, std::move(result)});
        ++pending_jobs_;
        Job& job = jobs_.back();
        for (const auto& digest : blobs) {
            auto [it, fresh] = blobs_.try_emplace(digest.hash);
            Blob& blob = it->second;
            if (blob.done) {
                job.failed = job.failed || !blob.ok;
                continue;
            }
            // The same blob twice in one entry is waited for once.
            if (std::find(blob.jobs.begin(), blob.jobs.end(), index) != blob.jobs.end()) continue;
            blob.jobs.push_back(index);
            ++job.waiting;
            if (fresh) to_send.push_back(digest);
        }
        ready = job.waiting == 0;
        outstanding_ += to_send.size();
    }
    for (const auto& digest : to_send) send_blob(digest);
    if (ready) job_ready(index);
}

void Uploader::put_blob(const Digest& digest) {
    remote_.put_blob_async(
        digest,
        [this, digest]() -> std::optional<std::string> {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (stopping_) return std::nullopt;
            }
            return std::move(local_.get_blob(digest).value);
        },
        [this, hash = digest.hash](bool ok) { blob_done(hash, ok); });
}

void Uploader::send_blob(const Digest& digest) {
    if (digest.size_bytes <= SMALL_BLOB_BYTES) return put_blob(digest);
    // A large blob is asked about first: the server may well have it.
    remote_.has_blob_async(digest, [this, digest](std::optional<bool> present) {
        bool stopping;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping = stopping_;
            if (present && !*present && !stopping) ++outstanding_;  // the put, counted on its own
        }
        if (present && !*present && !stopping) {
            put_blob(digest);
            return answered();  // the HEAD's
        }
        blob_done(digest.hash, present.value_or(false) && !stopping);
    });
}

void Uploader::blob_done(const std::string& hash, bool ok) {
    std::vector<std::size_t> ready;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Blob& blob = blobs_[hash];
        blob.done = true;
        blob.ok = ok;
        for (std::size_t j : blob.jobs) {
            Job& job = jobs_[j];
            job.failed = job.failed || !ok;
            if (--job.waiting == 0) ready.push_back(j);
        }
        blob.jobs.clear();
    }
    for (std::size_t j : ready) job_ready(j);
    answered();
}

void Uploader::job_ready(std::size_t index) {
    std::string key;
    ActionResult result;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Job& job = jobs_[index];
        // No action result without every one of its blobs.
        if (job.failed || stopping_) {
            --pending_jobs_;
            changed_.notify_all();
            return;
        }
        key = job.key;
        result = job.result;
        ++outstanding_;
    }
    // A reader then needs one request for the whole entry when its files are small.
    remote_.put_action_async(key, with_inlined(local_, std::move(result)), [this](bool ok) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            sent_ += ok ? 1 : 0;
            --pending_jobs_;
        }
        answered();
    });
}

void Uploader::answered() {
    std::lock_guard<std::mutex> lock(mutex_);
    --outstanding_;
    changed_.notify_all();
}

void Uploader::stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
}

std::size_t Uploader::sent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
}

void Uploader::finish(const std::function<void(std::size_t pending)>& slow) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto idle = [this] { return pending_jobs_ == 0 && outstanding_ == 0; };
    if (!changed_.wait_for(lock, std::chrono::seconds(1), idle)) {
        std::size_t pending = pending_jobs_;
        lock.unlock();
        if (slow) slow(pending);
        lock.lock();
        changed_.wait(lock, idle);
    }
}

}  // namespace trelvanic::cache
