#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cache/action_result.hpp"
#include "cache/local_store.hpp"
#include "cache/remote_store.hpp"

// Sends stored task results to the remote cache while the run goes on, all at once on
// the remote's transfers (many on few connections). Each entry's blobs go first, its
// action result only once they are all in, so that a reader never finds an action
// result whose blobs are missing, even when the uploads stop half way. A small blob is
// put without asking (it is named by its digest: putting it again is harmless), a large
// one after a HEAD; a blob shared by several entries goes once.
namespace trelvanic::cache {

class Uploader {
  public:
    // The blobs are read from `local`, where the entries were stored first, when their
    // transfer starts.
    Uploader(LocalStore& local, RemoteStore& remote);
    ~Uploader();  // stops, and waits for the answers of what is under way
    Uploader(const Uploader&) = delete;
    Uploader& operator=(const Uploader&) = delete;

    void add(const std::string& key, ActionResult result);

    // Waits for every upload; calls `slow(pending)` once when that takes over a second.
    void finish(const std::function<void(std::size_t pending)>& slow);
    // Sends nothing more (the run was interrupted); a transfer under way ends when the
    // remote store is aborted too.
    void stop();

    std::size_t sent() const;  // action results sent

    // Blobs up to this size are put without a HEAD first.
    static constexpr std::int64_t SMALL_BLOB_BYTES = 1 << 20;

  private:
    struct Job {
        std::string key;
        ActionResult result;
        std::size_t waiting = 0;  // blobs not in yet
        bool failed = false;
    };
    // A blob on its way up, and the jobs that wait for it.
    struct Blob {
        bool done = false;
        bool ok = false;
        std::vector<std::size_t> jobs;
    };

    // Each request handed to the remote is counted in `outstanding_` until its answer
    // has been dealt with; the remote is never called with `mutex_` held.
    void send_blob(const Digest& digest);
    void put_blob(const Digest& digest);
    void blob_done(const std::string& hash, bool ok);
    void job_ready(std::size_t job);
    void answered();

    LocalStore& local_;
    RemoteStore& remote_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Job> jobs_;
    std::map<std::string, Blob> blobs_;  // by digest hash
    std::size_t pending_jobs_ = 0;       // jobs whose action result is not answered yet
    std::size_t outstanding_ = 0;        // requests handed to the remote, not answered yet
    std::size_t sent_ = 0;
    bool stopping_ = false;
};

}  // namespace trelvanic::cache
