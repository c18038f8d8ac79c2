#pragma once

#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/glob.hpp"
#include "cache/action_result.hpp"
#include "cache/local_store.hpp"
#include "cache/remote_store.hpp"

// A run's remote entries, fetched together before its tasks need them. A task's key
// depends on its inputs and its dependencies' keys, never on their outputs, so the plan
// knows every key before the first task starts: the action results of all the planned
// tasks the local store lacks are asked at once, then every blob they name that the
// local store lacks, at once (each checked against its digest as it arrives and written
// into the local store), and an entry goes into the local store once all its blobs are
// in. The tasks are then restored from the local store as they come up, with every
// check of a local restore; the wait overlaps with the tasks that have nothing to fetch.
namespace trelvanic::cache {

class Prefetcher {
  public:
    struct Wanted {
        std::string key;
        std::string task;  // its full name, for the warnings
        globs::GlobSet outputs;
    };
    // What became of one entry.
    struct Outcome {
        bool fetched = false;  // now in the local store, from the remote
        std::string warning;   // an entry that does not check out
    };

    Prefetcher(LocalStore& local, RemoteStore& remote);
    ~Prefetcher();  // waits for the answers under way (an aborted remote ends them at once)
    Prefetcher(const Prefetcher&) = delete;
    Prefetcher& operator=(const Prefetcher&) = delete;

    // Starts fetching every entry of `wanted`; returns at once.
    void start(std::vector<Wanted> wanted);
    // Whether `key` was one of them.
    bool covers(const std::string& key) const;
    // Waits until the entry of `key` is in the local store or known not to come.
    Outcome wait(const std::string& key);

  private:
    struct Entry {
        std::string task;
        globs::GlobSet outputs;
        std::optional<ActionResult> action = {};
        std::size_t waiting = 0;  // blobs not in yet
        bool failed = false;
        bool settled = false;
        Outcome outcome = {};
    };
    struct Blob {
        bool done = false;
        bool ok = false;
        std::vector<std::string> keys;  // the entries waiting for it
    };

    void action_arrived(const std::string& key, Found<ActionResult> found);
    void blob_arrived(const Digest& digest, Found<std::string> found);
    // Puts a complete entry into the local store (no lock held) and settles it.
    void complete(const std::string& key);
    void settle(const std::string& key, std::string warning);  // under mutex_
    void answered();

    LocalStore& local_;
    RemoteStore& remote_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, Entry> entries_;  // by key
    std::map<std::string, Blob> blobs_;     // by digest hash
    std::size_t outstanding_ = 0;           // requests handed to the remote, not answered yet
};

}  // namespace trelvanic::cache
