#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cache/action_result.hpp"
#include "cache/local_store.hpp"
#include "cache/remote_store.hpp"

// Sends stored task results to the remote cache in the background while the run goes
// on. Each entry's blobs go first (those the server lacks, asked with HEAD), its action
// result last, so that a reader never finds an action result whose blobs are missing,
// even when the uploads stop half way.
namespace trelvanic::cache {

class Uploader {
  public:
    // The blobs are read from `local`, where the entries were stored first.
    Uploader(LocalStore& local, RemoteStore& remote, unsigned threads = 2);
    ~Uploader();  // stops: what is not sent yet is dropped, a transfer under way ends
    Uploader(const Uploader&) = delete;
    Uploader& operator=(const Uploader&) = delete;

    void add(const std::string& key, ActionResult result);

    // Waits for every upload; calls `slow(pending)` once when that takes over a second.
    void finish(const std::function<void(std::size_t pending)>& slow);
    // Drops what is not sent yet (the run was interrupted); a transfer under way ends
    // when the remote store is aborted too.
    void stop();

    std::size_t sent() const;  // action results sent

  private:
    struct Job {
        std::string key;
        ActionResult result;
    };
    void work();
    void send(const Job& job);

    LocalStore& local_;
    RemoteStore& remote_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Job> queue_;
    std::size_t busy_ = 0;
    std::size_t sent_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace trelvanic::cache
