/*
 * Runs a pool of threads that copy stored results from the local store to the remote one. add()
 * queues a job, a worker takes it and sends the blobs the remote lacks, then the action result,
 * and finish() waits until the queue is empty and no job is in hand. One mutex guards this state,
 * one condition variable announces its changes, and transfers run outside the lock.
 */
#include "cache/uploader.hpp"

#include <chrono>

namespace trelvanic::cache {

Uploader::Uploader(LocalStore& local, RemoteStore& remote, unsigned threads)
    : local_(local), remote_(remote) {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

Uploader::~Uploader() {
    stop();
    for (auto& t : threads_) t.join();
}

void Uploader::add(const std::string& key, ActionResult result) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    queue_.push_back(Job{key, std::move(result)});
    // Workers and finish() wait on the same variable, so notify_one could wake the wrong one.
    changed_.notify_all();
}

void Uploader::stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    queue_.clear();
    changed_.notify_all();
}

std::size_t Uploader::sent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
}

void Uploader::finish(const std::function<void(std::size_t pending)>& slow) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto idle = [this] { return queue_.empty() && busy_ == 0; };
    if (!changed_.wait_for(lock, std::chrono::seconds(1), idle)) {
        std::size_t pending = queue_.size() + busy_;
        // Unlocked so that `slow` may call back into the uploader without deadlock.
        lock.unlock();
        if (slow) slow(pending);
        lock.lock();
        changed_.wait(lock, idle);
    }
}

void Uploader::work() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
        changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_ && queue_.empty()) return;
        Job job = std::move(queue_.front());
        queue_.pop_front();
        // Counted under the same lock that took the job, or finish() could see an empty queue
        // while it is still being sent.
        ++busy_;
        lock.unlock();
        send(job);
        lock.lock();
        --busy_;
        changed_.notify_all();
    }
}

void Uploader::send(const Job& job) {
    std::vector<Digest> blobs;
    for (const auto& file : job.result.output_files) blobs.push_back(file.digest);
    if (job.result.stdout_digest) blobs.push_back(*job.result.stdout_digest);
    if (job.result.stderr_digest) blobs.push_back(*job.result.stderr_digest);
    for (const auto& digest : blobs) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) return;
        }
        auto present = remote_.has_blob(digest);
        if (!present) return;  // the remote failed: no action result without its blobs
        if (*present) continue;
        auto bytes = local_.get_blob(digest);
        // A blob that cannot be read or sent ends the job, which then does not count in sent().
        if (!bytes.value || !remote_.put_blob(digest, *bytes.value)) return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
    }
    if (remote_.put_action(job.key, job.result)) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++sent_;
    }
}

}  // namespace trelvanic::cache
