#include "cache/remote_store.hpp"

#include <curl/curl.h>
#include <dlfcn.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <thread>
#include <unordered_map>

#include "base/sha256.hpp"
#include "base/text.hpp"

namespace trelvanic::cache {

namespace {

// The system's libcurl, loaded the first time a remote cache is used: with its
// dependencies (TLS, HTTP/2, ...) it costs a start-up several MiB and dozens of
// libraries, which a run without a remote cache does not pay.
struct CurlLibrary {
    CURLcode (*global_init)(long) = nullptr;
    CURL* (*easy_init)() = nullptr;
    void (*easy_cleanup)(CURL*) = nullptr;
    void (*easy_reset)(CURL*) = nullptr;
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
    CURLcode (*easy_perform)(CURL*) = nullptr;
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
    const char* (*easy_strerror)(CURLcode) = nullptr;
    curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
    void (*slist_free_all)(curl_slist*) = nullptr;
    CURLM* (*multi_init)() = nullptr;
    CURLMcode (*multi_cleanup)(CURLM*) = nullptr;
    CURLMcode (*multi_setopt)(CURLM*, CURLMoption, ...) = nullptr;
    CURLMcode (*multi_add_handle)(CURLM*, CURL*) = nullptr;
    CURLMcode (*multi_remove_handle)(CURLM*, CURL*) = nullptr;
    CURLMcode (*multi_perform)(CURLM*, int*) = nullptr;
    CURLMcode (*multi_poll)(CURLM*, curl_waitfd[], unsigned, int, int*) = nullptr;
    CURLMcode (*multi_wakeup)(CURLM*) = nullptr;
    CURLMsg* (*multi_info_read)(CURLM*, int*) = nullptr;
    std::string error;  // why it is not there
};

const CurlLibrary& curl() {
    static const CurlLibrary library = [] {
        CurlLibrary lib;
        void* handle = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char* why = dlerror();
            lib.error = fmt::format("a remote cache needs libcurl: install Debian's package libcurl4{}{}",
                                    why != nullptr ? ": " : "", why != nullptr ? why : "");
            return lib;
        }
        auto symbol = [&](const char* name, auto& target) {
            target = reinterpret_cast<std::remove_reference_t<decltype(target)>>(dlsym(handle, name));
            if (target == nullptr && lib.error.empty())
                lib.error = fmt::format("libcurl has no {}: is libcurl4 damaged?", name);
        };
        symbol("curl_global_init", lib.global_init);
        symbol("curl_easy_init", lib.easy_init);
        symbol("curl_easy_cleanup", lib.easy_cleanup);
        symbol("curl_easy_reset", lib.easy_reset);
        symbol("curl_easy_setopt", lib.easy_setopt);
        symbol("curl_easy_perform", lib.easy_perform);
        symbol("curl_easy_getinfo", lib.easy_getinfo);
        symbol("curl_easy_strerror", lib.easy_strerror);
        symbol("curl_slist_append", lib.slist_append);
        symbol("curl_slist_free_all", lib.slist_free_all);
        symbol("curl_multi_init", lib.multi_init);
        symbol("curl_multi_cleanup", lib.multi_cleanup);
        symbol("curl_multi_setopt", lib.multi_setopt);
        symbol("curl_multi_add_handle", lib.multi_add_handle);
        symbol("curl_multi_remove_handle", lib.multi_remove_handle);
        symbol("curl_multi_perform", lib.multi_perform);
        symbol("curl_multi_poll", lib.multi_poll);
        symbol("curl_multi_wakeup", lib.multi_wakeup);
        symbol("curl_multi_info_read", lib.multi_info_read);
        // libcurl's global state, set up once for the process before the first handle.
        if (lib.error.empty() && lib.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            lib.error = "libcurl could not be set up";
        return lib;
    }();
    return library;
}

// An answer's body, received up to a limit: a larger one stops the transfer.
struct Sink {
    std::string* body;
    std::uint64_t limit;
    bool over = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* target) {
    auto* sink = static_cast<Sink*>(target);
    std::string& body = *sink->body;
    std::size_t n = size * count;
    if (body.size() + n > sink->limit) {
        sink->over = true;
        return 0;  // curl fails the transfer
    }
    // Grown by doubling, but never past the limit: many answers at once that run up to
    // it hold no more than it each.
    if (body.size() + n > body.capacity())
        body.reserve(std::min<std::size_t>(sink->limit, std::max(body.capacity() * 2, body.size() + n)));
    body.append(data, n);
    return size * count;
}

struct Upload {
    std::string bytes;
    std::size_t offset = 0;
};

// Hands out the next part of the upload: 10 bytes with room for 4 go out as 4, 4 and 2. A further
// call returns 0, which curl takes as the end of the data.
std::size_t feed(char* buffer, std::size_t size, std::size_t count, void* source) {
    auto* upload = static_cast<Upload*>(source);
    std::size_t n = std::min(size * count, upload->bytes.size() - upload->offset);
    std::memcpy(buffer, upload->bytes.data() + upload->offset, n);
    upload->offset += n;
    return n;
}

// An upload may start over (HTTP/2 retries a stream on a fresh connection): its bytes
// are in memory, so any place can be gone back to.
int rewind(void* source, curl_off_t offset, int origin) {
    auto* upload = static_cast<Upload*>(source);
    if (origin != SEEK_SET || offset < 0 || static_cast<std::size_t>(offset) > upload->bytes.size())
        return CURL_SEEKFUNC_CANTSEEK;
    upload->offset = static_cast<std::size_t>(offset);
    return CURL_SEEKFUNC_OK;
}

long elapsed_ms(std::chrono::steady_clock::time_point since) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since)
            .count());
}

// Whether a variable's value turns a switch on ("1", "true", "yes", "on", any case).
bool switched_on(const char* value) {
    if (value == nullptr) return false;
    std::string v = text::to_lower_ascii(value);
    return v == "1" || v == "true" || v == "yes" || v == "on";
}

}  // namespace

std::string displayed_url(std::string_view url) {
    // A query or fragment may carry a signature or a token: never shown.
    std::string_view shown = url.substr(0, url.find_first_of("?#"));
    std::string tail = shown.size() < url.size() ? "?..." : "";
    std::size_t scheme = shown.find("://");
    std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
    std::size_t end = shown.find('/', start);
    std::size_t at = shown.substr(0, end).rfind('@');
    if (at == std::string_view::npos || at < start) return std::string(shown) + tail;
    return std::string(shown.substr(0, start)) + std::string(shown.substr(at + 1)) + tail;
}

std::expected<std::optional<RemoteOptions>, std::string> remote_options(
    const std::optional<std::string>& url, bool read_only, const std::optional<RemoteCacheSetting>& setting) {
    RemoteOptions options;
    if (url) {
        options.url = *url;
    } else if (setting) {
        options.url = setting->url;
    } else {
        return std::nullopt;
    }
    if (!options.url.starts_with("http://") && !options.url.starts_with("https://"))
        return std::unexpected(
            fmt::format("'{}' is not an http:// or https:// URL", displayed_url(options.url)));
    options.read_only = read_only || (setting && setting->read_only) ||
                        switched_on(std::getenv("TRELV_REMOTE_CACHE_READ_ONLY"));
    if (setting) {
        if (setting->connect_timeout_ms) options.connect_timeout_ms = *setting->connect_timeout_ms;
        if (setting->timeout_ms) options.transfer_timeout_ms = *setting->timeout_ms;
        if (setting->max_blob_bytes)
            options.max_blob_bytes = static_cast<std::uint64_t>(*setting->max_blob_bytes);
        if (setting->budget_ms) options.budget_ms = *setting->budget_ms;
        if (setting->max_transfers) options.max_transfers = static_cast<std::size_t>(*setting->max_transfers);
        if (setting->max_bytes_in_flight)
            options.max_bytes_in_flight = static_cast<std::uint64_t>(*setting->max_bytes_in_flight);
        options.ca_file = setting->ca_file;
        options.http2_prior_knowledge = setting->http2;
    }
    if (const char* token = std::getenv("TRELV_REMOTE_CACHE_TOKEN"); token != nullptr && *token != '\0')
        options.token = token;
    if (const char* header = std::getenv("TRELV_REMOTE_CACHE_HEADER"); header != nullptr && *header != '\0')
        options.header = header;
    return options;
}

// The transfers of a store: one thread with one libcurl multi handle, so that they
// share its connections (HTTP/2 streams on one, where the server offers it, else one
// connection a transfer, kept for the next)
// and the run's budget is the wall time any of them was under way. Requests wait in a
// queue until a place is free: at most max_transfers at once, and no more bytes than
// max_bytes_in_flight (one always goes).
class RemoteStore::Engine {
  public:
    explicit Engine(RemoteStore& store) : store_(store), lib_(cache::curl()) {
        multi_ = lib_.multi_init();
        if (multi_ != nullptr) {
            lib_.multi_setopt(multi_, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
            // HTTP/1.1 carries one transfer a connection: as many as may be in flight.
            lib_.multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS,
                              static_cast<long>(std::max<std::size_t>(store_.options_.max_transfers, 1)));
            lib_.multi_setopt(multi_, CURLMOPT_MAX_CONCURRENT_STREAMS,
                              static_cast<long>(std::max<std::size_t>(store_.options_.max_transfers, 1)));
        }
        thread_ = std::thread([this] { run(); });
    }

    ~Engine() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closing_ = true;
        }
        wake();
        thread_.join();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            helpers_closing_ = true;
        }
        helper_wanted_.notify_all();
        for (auto& h : helpers_) h.join();
        if (multi_ != nullptr) lib_.multi_cleanup(multi_);
    }

    void add(Request request) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            incoming_.push_back(std::move(request));
        }
        wake();
    }

  private:
    struct Transfer {
        Request request;
        CURL* curl = nullptr;
        std::string url;
        std::string authorization;
        curl_slist* headers = nullptr;
        char error[CURL_ERROR_SIZE] = {0};
        Reply reply;
        Sink sink{nullptr, 0};
        Upload upload;
    };

    // Bodies up to this size are sent with the request's headers.
    static constexpr std::size_t SENT_WITH_HEADERS = 64 << 10;

    void wake() {
        if (multi_ != nullptr) lib_.multi_wakeup(multi_);
    }

    // Ends a request that never started (or could not) with `why`.
    static void refuse(Request& request, std::string why) {
        Reply reply;
        reply.error = std::move(why);
        if (request.done) request.done(std::move(reply));
    }

    bool stopped() {
        if (!store_.aborted_ && store_.stopped_ && store_.stopped_()) store_.aborted_ = true;
        return store_.aborted_;
    }

    long left_ms() {
        std::lock_guard<std::mutex> lock(mutex_);
        return store_.options_.budget_ms - (waited_ms_ + (busy_ ? elapsed_ms(busy_since_) : 0));
    }

    // Marks the wall time under way: from the first transfer started to the last ended.
    void mark_busy(bool busy) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (busy == busy_) return;
        if (busy) {
            busy_since_ = std::chrono::steady_clock::now();
        } else {
            waited_ms_ += elapsed_ms(busy_since_);
        }
        busy_ = busy;
    }

    void out_of_budget() {
        if (store_.out_of_budget_.exchange(true)) return;
        store_.failed(
            fmt::format("it took more than its budget of {} ms in this run", store_.options_.budget_ms));
        store_.failures_ = MAX_FAILURES;
    }

    void start(Request request, long left) {
        auto t = std::make_unique<Transfer>();
        t->request = std::move(request);
        if (t->request.method == Method::Put) {
            auto bytes = t->request.body ? t->request.body() : std::nullopt;
            if (!bytes) {
                refuse(t->request, "the blob to upload could not be read from the local store");
                return;
            }
            t->upload.bytes = std::move(*bytes);
        }
        t->curl = lib_.easy_init();
        if (t->curl == nullptr) {
            refuse(t->request, "cannot create a transfer");
            return;
        }
        const RemoteOptions& o = store_.options_;
        CURL* curl = t->curl;
        t->url = store_.base_ + "/" + t->request.path;
        t->sink = Sink{&t->reply.body, t->request.limit};
        // A blob's size is known: its bytes land in place, with no copies as they grow.
        if (t->request.method == Method::Get && t->request.size_hint > 0)
            t->reply.body.reserve(t->request.size_hint);
        // Large bodies in large pieces: this one thread moves every transfer's bytes.
        // Small ones in small pieces: many at once then hold little.
        lib_.easy_setopt(curl, CURLOPT_BUFFERSIZE,
                         t->request.size_hint >= HELPED_BYTES ? 512L << 10 : 4L << 10);
        // The size hint is at most the largest blob taken, so the time-out stays bounded;
        // the run's budget bounds it too.
        long timeout =
            o.transfer_timeout_ms +
            static_cast<long>(std::min<std::uint64_t>(t->request.size_hint, o.max_blob_bytes) >> 20) * 1000L;
        bool plain = t->url.starts_with("http://");
        lib_.easy_setopt(curl, CURLOPT_URL, t->url.c_str());
        lib_.easy_setopt(curl, CURLOPT_PRIVATE, t.get());
        lib_.easy_setopt(curl, CURLOPT_ERRORBUFFER, t->error);
        lib_.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        lib_.easy_setopt(curl, CURLOPT_HTTP_VERSION,
                         plain && o.http2_prior_knowledge
                             ? static_cast<long>(CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE)
                             : static_cast<long>(CURL_HTTP_VERSION_2TLS));
        // Wait for a connection that can carry one more stream rather than open another.
        lib_.easy_setopt(curl, CURLOPT_PIPEWAIT, 1L);
        lib_.easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        if (o.ca_file) lib_.easy_setopt(curl, CURLOPT_CAINFO, o.ca_file->c_str());
        lib_.easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, std::min(o.connect_timeout_ms, left));
        lib_.easy_setopt(curl, CURLOPT_TIMEOUT_MS, std::min(timeout, left));
        lib_.easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(t->request.limit));
        lib_.easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
        lib_.easy_setopt(curl, CURLOPT_WRITEDATA, &t->sink);
        if (o.token) {
            t->authorization = "Authorization: Bearer " + *o.token;
            t->headers = lib_.slist_append(t->headers, t->authorization.c_str());
        }
        if (o.header) t->headers = lib_.slist_append(t->headers, o.header->c_str());
        if (t->request.method == Method::Head) {
            lib_.easy_setopt(curl, CURLOPT_NOBODY, 1L);
        } else if (t->request.method == Method::Put && t->upload.bytes.size() <= SENT_WITH_HEADERS) {
            // A small body goes out with the headers, in one round trip.
            lib_.easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT");
            lib_.easy_setopt(curl, CURLOPT_POSTFIELDS, t->upload.bytes.data());
            lib_.easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(t->upload.bytes.size()));
            t->headers = lib_.slist_append(t->headers, "Content-Type: application/octet-stream");
        } else if (t->request.method == Method::Put) {
            lib_.easy_setopt(curl, CURLOPT_UPLOAD, 1L);
            lib_.easy_setopt(curl, CURLOPT_READFUNCTION, feed);
            lib_.easy_setopt(curl, CURLOPT_READDATA, &t->upload);
            lib_.easy_setopt(curl, CURLOPT_SEEKFUNCTION, rewind);
            lib_.easy_setopt(curl, CURLOPT_SEEKDATA, &t->upload);
            lib_.easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(t->upload.bytes.size()));
            t->headers = lib_.slist_append(t->headers, "Content-Type: application/octet-stream");
            // No wait for "100 Continue": a round trip for each upload.
            t->headers = lib_.slist_append(t->headers, "Expect:");
        }
        if (t->headers != nullptr) lib_.easy_setopt(curl, CURLOPT_HTTPHEADER, t->headers);
        if (lib_.multi_add_handle(multi_, curl) != CURLM_OK) {
            Request failed = std::move(t->request);
            close(*t);
            refuse(failed, "cannot start a transfer");
            return;
        }
        in_flight_bytes_.fetch_add(t->request.size_hint);
        active_.emplace(curl, std::move(t));
    }

    void close(Transfer& t) {
        if (t.headers != nullptr) lib_.slist_free_all(t.headers);
        if (t.curl != nullptr) lib_.easy_cleanup(t.curl);
        t.headers = nullptr;
        t.curl = nullptr;
    }

    // Takes a transfer out of the multi handle and answers its request.
    void end(CURL* curl, CURLcode code, const std::string& forced = {}) {
        auto it = active_.find(curl);
        if (it == active_.end()) return;
        std::unique_ptr<Transfer> t = std::move(it->second);
        active_.erase(it);
        lib_.multi_remove_handle(multi_, curl);
        Reply& reply = t->reply;
        const std::string& path = t->request.path;
        if (!forced.empty()) {
            reply.error = forced;
            reply.body.clear();
        } else if (code == CURLE_FILESIZE_EXCEEDED || t->sink.over) {
            reply.error =
                fmt::format("the answer for {} is larger than the {} bytes allowed", path, t->request.limit);
            reply.body.clear();
        } else if (code == CURLE_OPERATION_TIMEDOUT && left_ms() <= 20) {
            // Its time-out was what was left of the budget: the budget ran out.
            out_of_budget();
            reply.error = "no time left";
            reply.body.clear();
        } else if (code != CURLE_OK) {
            // The error text names the host and the reason, never a header.
            reply.error = t->error[0] != '\0' ? t->error : lib_.easy_strerror(code);
            reply.body.clear();
        } else {
            lib_.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
            char* type = nullptr;
            // A web page where an entry should be: a proxy's or login page, never an entry.
            if (t->request.method == Method::Get && reply.status == 200 &&
                lib_.easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type != nullptr &&
                text::to_lower_ascii(type).starts_with("text/html")) {
                reply.status = 0;
                reply.error = fmt::format("the server answered {} with a web page", path);
                reply.body.clear();
            }
        }
        close(*t);
        answer(std::move(t->request), std::move(reply));
    }

    // Hands a request its answer. What a large answer asks (checking its digest, writing
    // it to disk) is done on the helpers, so that this thread goes on moving bytes; its
    // bytes count as in flight until then, which keeps the memory bound.
    void answer(Request request, Reply reply) {
        std::uint64_t bytes = request.size_hint;
        if (bytes < HELPED_BYTES || !request.done) {
            if (request.done) request.done(std::move(reply));
            in_flight_bytes_.fetch_sub(bytes);
            return;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (helpers_.empty()) {
            for (unsigned i = 0; i < HELPERS; ++i) helpers_.emplace_back([this] { help(); });
        }
        helped_.push_back([this, bytes, request = std::move(request), reply = std::move(reply)]() mutable {
            request.done(std::move(reply));
            in_flight_bytes_.fetch_sub(bytes);
            wake();
        });
        helper_wanted_.notify_one();
    }

    void help() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (true) {
            helper_wanted_.wait(lock, [this] { return !helped_.empty() || helpers_closing_; });
            if (helped_.empty()) return;
            auto job = std::move(helped_.front());
            helped_.pop_front();
            lock.unlock();
            job();
            lock.lock();
        }
    }

    void end_all(const std::string& why) {
        while (!active_.empty()) end(active_.begin()->first, CURLE_OK, why);
        while (!pending_.empty()) {
            Request r = std::move(pending_.front());
            pending_.pop_front();
            refuse(r, why);
        }
    }

    // Whether the next request waiting may start: a place is free, and its bytes fit
    // beside those in flight, counted until its answer has been dealt with (one always
    // goes when nothing is).
    bool can_start() const {
        return !pending_.empty() &&
               active_.size() < std::max<std::size_t>(store_.options_.max_transfers, 1) &&
               (in_flight_bytes_.load() == 0 ||
                in_flight_bytes_.load() + pending_.front().size_hint <= store_.options_.max_bytes_in_flight);
    }

    void run() {
        while (true) {
            bool closing;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                closing = closing_;
                for (auto& r : incoming_) pending_.push_back(std::move(r));
                incoming_.clear();
            }
            if (closing || multi_ == nullptr) {
                end_all(multi_ == nullptr ? "libcurl could not start its transfers" : "stopped");
                if (closing) {
                    mark_busy(false);
                    return;
                }
            }
            if (stopped()) end_all("stopped");
            long left = left_ms();
            if (left <= 0 && (!active_.empty() || !pending_.empty())) {
                out_of_budget();
                end_all("no time left");
            }
            while (can_start()) {
                Request r = std::move(pending_.front());
                pending_.pop_front();
                if (!store_.usable()) {
                    refuse(r, "the remote cache is off for this run");
                    continue;
                }
                mark_busy(true);
                start(std::move(r), std::max(left, 1L));
            }
            if (active_.empty()) mark_busy(false);
            int running = 0;
            if (!active_.empty()) lib_.multi_perform(multi_, &running);
            int queued = 0;
            while (CURLMsg* msg = lib_.multi_info_read(multi_, &queued)) {
                if (msg->msg == CURLMSG_DONE) end(msg->easy_handle, msg->data.result);
            }
            bool more;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                more = !incoming_.empty() || closing_;
            }
            // A place freed up for what waits: start it now, not after a poll.
            if (more || can_start()) continue;
            if (active_.empty() && pending_.empty()) mark_busy(false);
            // Wakes on traffic, a new request, or after a while to look at the budget and
            // at interrupts.
            int ready = 0;
            lib_.multi_poll(multi_, nullptr, 0, active_.empty() ? 500 : 50, &ready);
        }
    }

    RemoteStore& store_;
    const CurlLibrary& lib_;
    CURLM* multi_ = nullptr;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<Request> incoming_;  // under mutex_
    bool closing_ = false;           // under mutex_
    bool busy_ = false;              // under mutex_
    std::chrono::steady_clock::time_point busy_since_;
    long waited_ms_ = 0;
    // The engine's thread only:
    std::deque<Request> pending_;
    std::unordered_map<CURL*, std::unique_ptr<Transfer>> active_;
    std::atomic<std::uint64_t> in_flight_bytes_{0};  // also lowered by the helpers
    // Helpers for the answers of large transfers (under mutex_).
    static constexpr unsigned HELPERS = 8;
    static constexpr std::uint64_t HELPED_BYTES = 1 << 20;
    std::vector<std::thread> helpers_;
    std::deque<std::function<void()>> helped_;
    std::condition_variable helper_wanted_;
    bool helpers_closing_ = false;
};

// base_ reads options_, not the moved-from parameter, so options_ must be declared first in the
// class. Trailing slashes go because transfer() puts its own between base and path.
RemoteStore::RemoteStore(RemoteOptions options) : options_(std::move(options)), base_(options_.url) {
    while (base_.ends_with('/')) base_.pop_back();
}

RemoteStore::~RemoteStore() {
    std::unique_ptr<Engine> engine;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        engine = std::move(engine_);
    }
    engine.reset();
}

// The method is const but has to lock mutex_, hence the cast. It returns a copy, so the caller
// holds no reference once the lock is gone.
std::string RemoteStore::first_failure() const {
    std::lock_guard<std::mutex> lock(const_cast<std::mutex&>(mutex_));
    return first_failure_;
}

// Keeps the first reason, as later failures often follow from it, but counts them all.
void RemoteStore::failed(const std::string& why) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (first_failure_.empty()) first_failure_ = why;
    ++failures_;
}

void RemoteStore::submit(Request request) {
    const CurlLibrary& lib = cache::curl();
    if (!lib.error.empty()) {
        Reply reply;
        reply.error = lib.error;
        if (request.done) request.done(std::move(reply));
        return;
    }
    Engine* engine;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!engine_) engine_ = std::make_unique<Engine>(*this);
        engine = engine_.get();
    }
    engine->add(std::move(request));
}

RemoteStore::Reply RemoteStore::transfer(Method method, const std::string& path, std::string_view upload,
                                         std::uint64_t size_hint, std::uint64_t limit) {
    std::promise<Reply> answer;
    auto future = answer.get_future();
    Request request{method,    path,  {},
                    size_hint, limit, [&answer](Reply reply) { answer.set_value(std::move(reply)); }};
    if (method == Method::Put)
        request.body = [bytes = std::string(upload)] { return std::optional<std::string>(bytes); };
    submit(std::move(request));
    return future.get();
}

Found<ActionResult> RemoteStore::action_of(const std::string& key, Reply reply) {
    if (reply.status == 404) return {};
    if (reply.status != 200) {
        std::string why =
            reply.status == 0 ? reply.error : fmt::format("HTTP {} for ac/{}", reply.status, key);
        failed(why);
        return {std::nullopt, why, true};
    }
    auto decoded = decode_action_result(reply.body);
    if (!decoded) {
        std::string why = fmt::format("the action result of {} does not decode", key);
        failed(why);
        return {std::nullopt, why};
    }
    return {std::move(*decoded), {}};
}

std::optional<std::string> RemoteStore::oversized(const Digest& digest) const {
    auto size = static_cast<std::uint64_t>(digest.size_bytes);
    if (digest.size_bytes >= 0 && size <= options_.max_blob_bytes) return std::nullopt;
    return fmt::format("blob {} declares {} bytes, more than the {} allowed", digest.hash, digest.size_bytes,
                       options_.max_blob_bytes);
}

Found<std::string> RemoteStore::blob_of(const Digest& digest, Reply reply) {
    if (reply.status == 404) return {};
    if (reply.status != 200) {
        std::string why =
            reply.status == 0 ? reply.error : fmt::format("HTTP {} for cas/{}", reply.status, digest.hash);
        failed(why);
        return {std::nullopt, why, true};
    }
    auto hash = sha256::hex_of(reply.body);
    if (static_cast<std::int64_t>(reply.body.size()) != digest.size_bytes || !hash || *hash != digest.hash) {
        std::string why = fmt::format("blob {} from the remote cache does not match its digest", digest.hash);
        failed(why);
        return {std::nullopt, why};
    }
    return {std::move(reply.body), {}};
}

std::optional<bool> RemoteStore::presence_of(const std::string& path, const Reply& reply) {
    if (reply.status == 200) return true;
    if (reply.status == 404) return false;
    failed(reply.status == 0 ? reply.error : fmt::format("HTTP {} for {}", reply.status, path));
    return std::nullopt;
}

bool RemoteStore::stored(const std::string& path, const Reply& reply) {
    if (reply.status >= 200 && reply.status < 300) return true;
    failed(reply.status == 0 ? reply.error : fmt::format("HTTP {} storing {}", reply.status, path));
    return false;
}

Found<ActionResult> RemoteStore::get_action(const std::string& key) {
    if (!usable() || !is_digest_name(key)) return {};
    return action_of(key, transfer(Method::Get, "ac/" + key, {}, 0));
}

void RemoteStore::get_action_async(const std::string& key, std::function<void(Found<ActionResult>)> done) {
    if (!usable() || !is_digest_name(key)) return done({});
    submit(Request{
        Method::Get, "ac/" + key, {}, 0, MAX_ACTION_BYTES, [this, key, done = std::move(done)](Reply reply) {
            done(action_of(key, std::move(reply)));
        }});
}

Found<std::string> RemoteStore::get_blob(const Digest& digest) {
    if (!usable() || !is_digest_name(digest.hash)) return {};
    if (auto why = oversized(digest)) {
        failed(*why);
        return {std::nullopt, *why};
    }
    auto size = static_cast<std::uint64_t>(digest.size_bytes);
    return blob_of(digest, transfer(Method::Get, "cas/" + digest.hash, {}, size, size));
}

void RemoteStore::get_blob_async(const Digest& digest, std::function<void(Found<std::string>)> done) {
    if (!usable() || !is_digest_name(digest.hash)) return done({});
    if (auto why = oversized(digest)) {
        failed(*why);
        return done({std::nullopt, *why});
    }
    auto size = static_cast<std::uint64_t>(digest.size_bytes);
    submit(Request{
        Method::Get,
        "cas/" + digest.hash,
        {},
        size,
        size,
        [this, digest, done = std::move(done)](Reply reply) { done(blob_of(digest, std::move(reply))); }});
}

std::optional<bool> RemoteStore::has(const std::string& path) {
    return presence_of(path, transfer(Method::Head, path, {}, 0));
}

// Also gives an empty optional when nothing was asked, and records no failure for that.
std::optional<bool> RemoteStore::has_blob(const Digest& digest) {
    if (!usable() || !is_digest_name(digest.hash)) return std::nullopt;
    return has("cas/" + digest.hash);
}

void RemoteStore::has_blob_async(const Digest& digest, std::function<void(std::optional<bool>)> done) {
    if (!usable() || !is_digest_name(digest.hash)) return done(std::nullopt);
    std::string path = "cas/" + digest.hash;
    submit(Request{
        Method::Head, path, {}, 0, MAX_ACTION_BYTES, [this, path, done = std::move(done)](Reply reply) {
            done(presence_of(path, reply));
        }});
}

std::optional<bool> RemoteStore::has_action(const std::string& key) {
    if (!usable() || !is_digest_name(key)) return std::nullopt;
    return has("ac/" + key);
}

bool RemoteStore::put_blob(const Digest& digest, std::string_view bytes) {
    if (options_.read_only || !usable() || !is_digest_name(digest.hash)) return false;
    return stored("cas/" + digest.hash, transfer(Method::Put, "cas/" + digest.hash, bytes, bytes.size()));
}

void RemoteStore::put_blob_async(const Digest& digest, std::function<std::optional<std::string>()> bytes,
                                 std::function<void(bool)> done) {
    if (options_.read_only || !usable() || !is_digest_name(digest.hash)) return done(false);
    std::string path = "cas/" + digest.hash;
    submit(Request{Method::Put, path, std::move(bytes),
                   static_cast<std::uint64_t>(std::max<std::int64_t>(digest.size_bytes, 0)), MAX_ACTION_BYTES,
                   [this, path, done = std::move(done)](Reply reply) { done(stored(path, reply)); }});
}

bool RemoteStore::put_action(const std::string& key, const ActionResult& result) {
    if (options_.read_only || !usable() || !is_digest_name(key)) return false;
    std::string bytes = encode(result);
    return stored("ac/" + key, transfer(Method::Put, "ac/" + key, bytes, bytes.size()));
}

void RemoteStore::put_action_async(const std::string& key, const ActionResult& result,
                                   std::function<void(bool)> done) {
    if (options_.read_only || !usable() || !is_digest_name(key)) return done(false);
    std::string path = "ac/" + key;
    std::string bytes = encode(result);
    std::uint64_t size = bytes.size();
    submit(Request{
        Method::Put, path, [bytes = std::move(bytes)] { return std::optional<std::string>(bytes); }, size,
        MAX_ACTION_BYTES, [this, path, done = std::move(done)](Reply reply) { done(stored(path, reply)); }});
}

}  // namespace trelvanic::cache
