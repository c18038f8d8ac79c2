#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cache/action_result.hpp"
#include "cache/local_store.hpp"
#include "model/records.hpp"

// A cache shared between machines, spoken to in the Bazel remote-cache HTTP protocol:
// GET, PUT and HEAD on <url>/ac/<key> (an ActionResult message) and <url>/cas/<sha256>
// (a blob). Any server of that protocol will do (bazel-remote, nginx with WebDAV PUT,
// hosted services). Transfers reuse connections (a pool of handles, each keeping its
// own), may run on several threads at once, verify TLS, and use HTTP/2 where the
// server offers it.
//
// A remote that fails never fails a run: each failure is counted and described, and
// after three the remote is not asked again (the caller warns once and goes on
// locally). Every fault counts: a refused or timed-out transfer, an error status, an
// answer that does not decode, is too large or does not match its digest. What a
// server sends is bounded: an action result to MAX_ACTION_BYTES, a blob to the
// setting's maximum (checked against its declared size before it is asked for, and
// while it arrives), and a run waits on the remote for at most its time budget in all.
namespace trelvanic::cache {

struct RemoteOptions {
    std::string url;         // e.g. https://cache.example.com/instance; no trailing "/" needed
    bool read_only = false;  // never PUT
    // From the environment only: never printed, never logged.
    std::optional<std::string> token;   // sent as "Authorization: Bearer ..."
    std::optional<std::string> header;  // one more "Name: value" header
    long connect_timeout_ms = 2000;
    // A transfer may take this long, plus a second per MiB of its size.
    long transfer_timeout_ms = 10000;
    std::uint64_t max_blob_bytes = 1ULL << 30;
    // The wall time a run may wait on the remote (while any transfer is under way),
    // after which it is not asked again in that run.
    long budget_ms = 30000;
    // Transfers in flight at once (streams of one connection over HTTP/2, else a pool
    // of connections), and the bytes they may hold: a large restore is never all in memory.
    std::size_t max_transfers = 64;
    std::uint64_t max_bytes_in_flight = 256ULL << 20;
    std::optional<std::string> ca_file;  // certificates to trust beside the system's
    bool http2_prior_knowledge = false;  // http:// speaks HTTP/2 from the start
};

// The largest action result taken from a server: ours are a few hundred bytes a file.
inline constexpr std::uint64_t MAX_ACTION_BYTES = 4ULL << 20;

// The URL as it may be shown: without user information ("user:secret@").
std::string displayed_url(std::string_view url);

// The remote cache to use: `url` (the command line or TRELV_REMOTE_CACHE) over the root
// marker's setting; read-only when `read_only`, the setting or
// TRELV_REMOTE_CACHE_READ_ONLY (1, true, yes, on) says so; the token and
// extra header from TRELV_REMOTE_CACHE_TOKEN and TRELV_REMOTE_CACHE_HEADER only.
// nullopt without a URL; the error text for one that is not http(s).
std::expected<std::optional<RemoteOptions>, std::string> remote_options(
    const std::optional<std::string>& url, bool read_only, const std::optional<RemoteCacheSetting>& setting);

class RemoteStore {
  public:
    explicit RemoteStore(RemoteOptions options);
    ~RemoteStore();
    RemoteStore(const RemoteStore&) = delete;
    RemoteStore& operator=(const RemoteStore&) = delete;

    const RemoteOptions& options() const { return options_; }
    // Whether the remote is still asked (fewer than three failures so far).
    bool usable() const { return failures_.load() < MAX_FAILURES; }
    // The first failure's description ("" while there was none).
    std::string first_failure() const;
    int failures() const { return failures_.load(); }
    // Whether the run's time budget ran out (the remote may well be reachable).
    bool out_of_budget() const { return out_of_budget_.load(); }

    // A missing entry is a miss with no damage; a failed transfer a miss whose damage
    // says why (and counts as a failure); a blob or action result that does not check
    // out a miss whose damage names it.
    Found<ActionResult> get_action(const std::string& key);
    Found<std::string> get_blob(const Digest& digest);

    // Whether the server has the blob or action result (HEAD); nullopt when it could
    // not be asked.
    std::optional<bool> has_blob(const Digest& digest);
    std::optional<bool> has_action(const std::string& key);
    // Ends every transfer under way within moments, and asks nothing more (the run was
    // interrupted or cancelled).
    void abort() { aborted_ = true; }
    // Asked while transfers go on (a few times a second): true aborts, as abort() does.
    // Set before the first transfer; called from the transfers' threads.
    void stop_when(std::function<bool()> stopped) { stopped_ = std::move(stopped); }

    // Uploads; false when the transfer failed (or the remote is read-only or unusable).
    bool put_blob(const Digest& digest, std::string_view bytes);
    bool put_action(const std::string& key, const ActionResult& result);

    // The same, started at once and answered on the transfers' own thread (keep the
    // callbacks short: they hold up other transfers). Many go at once on few
    // connections. A blob to put is read by `bytes` only when its transfer starts, so
    // that what waits holds no memory; nullopt from it is a failed upload.
    void get_action_async(const std::string& key, std::function<void(Found<ActionResult>)> done);
    void get_blob_async(const Digest& digest, std::function<void(Found<std::string>)> done);
    void has_blob_async(const Digest& digest, std::function<void(std::optional<bool>)> done);
    void put_blob_async(const Digest& digest, std::function<std::optional<std::string>()> bytes,
                        std::function<void(bool)> done);
    void put_action_async(const std::string& key, const ActionResult& result, std::function<void(bool)> done);

  private:
    static constexpr int MAX_FAILURES = 3;
    class Engine;
    friend class Engine;
    struct Reply {
        long status = 0;  // the HTTP status, 0 when the transfer failed
        std::string body;
        std::string error;  // why the transfer failed
    };
    enum class Method { Get, Head, Put };
    struct Request {
        Method method = Method::Get;
        std::string path;
        std::function<std::optional<std::string>()> body;  // Put: read when it starts
        std::uint64_t size_hint = 0;                       // what it sends or receives, for the bounds
        std::uint64_t limit = MAX_ACTION_BYTES;            // the most bytes the answer's body may have
        std::function<void(Reply)> done;
    };

    // Hands the request to the transfers' thread.
    void submit(Request request);
    // The same, waiting for the answer (never from the transfers' own thread).
    Reply transfer(Method method, const std::string& path, std::string_view upload, std::uint64_t size_hint,
                   std::uint64_t limit = MAX_ACTION_BYTES);
    std::optional<bool> has(const std::string& path);
    void failed(const std::string& why);
    // What the answers mean, shared by the waiting and the started forms.
    Found<ActionResult> action_of(const std::string& key, Reply reply);
    Found<std::string> blob_of(const Digest& digest, Reply reply);
    std::optional<bool> presence_of(const std::string& path, const Reply& reply);
    bool stored(const std::string& path, const Reply& reply);
    std::optional<std::string> oversized(const Digest& digest) const;

    RemoteOptions options_;
    std::string base_;  // the URL without a trailing "/"
    std::mutex mutex_;
    std::unique_ptr<Engine> engine_;  // started with the first transfer
    std::atomic<int> failures_{0};
    std::atomic<bool> out_of_budget_{false};
    std::atomic<bool> aborted_{false};
    std::function<bool()> stopped_;
    std::string first_failure_;
};

}  // namespace trelvanic::cache
