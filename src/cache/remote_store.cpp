#include "cache/remote_store.hpp"

#include <curl/curl.h>
#include <dlfcn.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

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
    if (sink->body->size() + size * count > sink->limit) {
        sink->over = true;
        return 0;  // curl fails the transfer
    }
    sink->body->append(data, size * count);
    return size * count;
}

struct Upload {
    std::string_view bytes;
    std::size_t offset = 0;
};

// What curl's progress callback looks at: a non-zero answer ends the transfer.
struct Abort {
    std::atomic<bool>* aborted;
    const std::function<bool()>* stopped;
};

int progress(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* abort = static_cast<Abort*>(data);
    if (!abort->aborted->load() && *abort->stopped && (*abort->stopped)()) abort->aborted->store(true);
    return abort->aborted->load() ? 1 : 0;
}

std::size_t feed(char* buffer, std::size_t size, std::size_t count, void* source) {
    auto* upload = static_cast<Upload*>(source);
    std::size_t n = std::min(size * count, upload->bytes.size() - upload->offset);
    std::memcpy(buffer, upload->bytes.data() + upload->offset, n);
    upload->offset += n;
    return n;
}

// Whether a variable's value turns a switch on ("1", "true", "yes", "on", any case).
bool switched_on(const char* value) {
    if (value == nullptr) return false;
    std::string v = text::to_lower_ascii(value);
    return v == "1" || v == "true" || v == "yes" || v == "on";
}

}  // namespace

std::string displayed_url(std::string_view url) {
    std::size_t scheme = url.find("://");
    std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
    std::size_t end = url.find_first_of("/?#", start);
    std::size_t at = url.substr(0, end).rfind('@');
    if (at == std::string_view::npos || at < start) return std::string(url);
    return std::string(url.substr(0, start)) + std::string(url.substr(at + 1));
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
    }
    if (const char* token = std::getenv("TRELV_REMOTE_CACHE_TOKEN"); token != nullptr && *token != '\0')
        options.token = token;
    if (const char* header = std::getenv("TRELV_REMOTE_CACHE_HEADER"); header != nullptr && *header != '\0')
        options.header = header;
    return options;
}

struct RemoteStore::Handle {
    CURL* curl = nullptr;
    ~Handle() {
        if (curl != nullptr) cache::curl().easy_cleanup(curl);
    }
};

RemoteStore::RemoteStore(RemoteOptions options) : options_(std::move(options)), base_(options_.url) {
    while (base_.ends_with('/')) base_.pop_back();
}

RemoteStore::~RemoteStore() = default;

std::string RemoteStore::first_failure() const {
    std::lock_guard<std::mutex> lock(const_cast<std::mutex&>(mutex_));
    return first_failure_;
}

void RemoteStore::failed(const std::string& why) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (first_failure_.empty()) first_failure_ = why;
    ++failures_;
}

std::unique_ptr<RemoteStore::Handle> RemoteStore::take() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!idle_.empty()) {
            auto handle = std::move(idle_.back());
            idle_.pop_back();
            return handle;
        }
    }
    auto handle = std::make_unique<Handle>();
    if (curl().error.empty()) handle->curl = curl().easy_init();
    return handle;
}

void RemoteStore::give_back(std::unique_ptr<Handle> handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    idle_.push_back(std::move(handle));
}

RemoteStore::Reply RemoteStore::transfer(Method method, const std::string& path, std::string_view upload,
                                         std::uint64_t size_hint, std::uint64_t limit) {
    Reply reply;
    long left = options_.budget_ms - spent_ms_.load();
    if (!aborted_ && stopped_ && stopped_()) aborted_ = true;
    if (left <= 0 || aborted_) {
        reply.error = aborted_ ? "stopped" : "no time left";
        return reply;
    }
    const CurlLibrary& lib = cache::curl();
    if (!lib.error.empty()) {
        reply.error = lib.error;
        return reply;
    }
    auto handle = take();
    CURL* curl = handle->curl;
    if (curl == nullptr) {
        reply.error = "cannot create a transfer";
        return reply;
    }
    lib.easy_reset(curl);  // keeps the handle's connections
    std::string url = base_ + "/" + path;
    char error[CURL_ERROR_SIZE] = {0};
    Sink sink{&reply.body, limit};
    // The size hint is at most the largest blob taken, so the time-out stays bounded;
    // the run's budget bounds it too.
    long timeout =
        options_.transfer_timeout_ms +
        static_cast<long>(std::min<std::uint64_t>(size_hint, options_.max_blob_bytes) >> 20) * 1000L;
    lib.easy_setopt(curl, CURLOPT_URL, url.c_str());
    lib.easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    lib.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    lib.easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
    lib.easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    lib.easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, std::min(options_.connect_timeout_ms, left));
    lib.easy_setopt(curl, CURLOPT_TIMEOUT_MS, std::min(timeout, left));
    lib.easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limit));
    lib.easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    lib.easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    lib.easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    lib.easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, progress);
    Abort abort{&aborted_, &stopped_};
    lib.easy_setopt(curl, CURLOPT_XFERINFODATA, &abort);
    curl_slist* headers = nullptr;
    std::string authorization;
    if (options_.token) {
        authorization = "Authorization: Bearer " + *options_.token;
        headers = lib.slist_append(headers, authorization.c_str());
    }
    if (options_.header) headers = lib.slist_append(headers, options_.header->c_str());
    Upload source{upload};
    if (method == Method::Head) {
        lib.easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (method == Method::Put) {
        lib.easy_setopt(curl, CURLOPT_UPLOAD, 1L);
        lib.easy_setopt(curl, CURLOPT_READFUNCTION, feed);
        lib.easy_setopt(curl, CURLOPT_READDATA, &source);
        lib.easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(upload.size()));
        headers = lib.slist_append(headers, "Content-Type: application/octet-stream");
    }
    if (headers != nullptr) lib.easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    auto started = std::chrono::steady_clock::now();
    CURLcode code = lib.easy_perform(curl);
    long took = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
            .count());
    lib.slist_free_all(headers);
    if (code == CURLE_FILESIZE_EXCEEDED || sink.over) {
        reply.error = fmt::format("the answer for {} is larger than the {} bytes allowed", path, limit);
        reply.body.clear();
    } else if (code != CURLE_OK) {
        // The error text names the host and the reason, never a header.
        reply.error = error[0] != '\0' ? error : lib.easy_strerror(code);
        reply.body.clear();
    } else {
        lib.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
        char* type = nullptr;
        // A web page where an entry should be: a proxy's or login page, never an entry.
        if (method == Method::Get && reply.status == 200 &&
            lib.easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type != nullptr &&
            text::to_lower_ascii(type).starts_with("text/html")) {
            reply.status = 0;
            reply.error = fmt::format("the server answered {} with a web page", path);
            reply.body.clear();
        }
    }
    give_back(std::move(handle));
    if (spent_ms_.fetch_add(took) + took >= options_.budget_ms) {
        failed(fmt::format("it took more than its budget of {} ms in this run", options_.budget_ms));
        out_of_budget_ = true;
        failures_ = MAX_FAILURES;
    }
    return reply;
}

Found<ActionResult> RemoteStore::get_action(const std::string& key) {
    if (!usable() || !is_digest_name(key)) return {};
    Reply reply = transfer(Method::Get, "ac/" + key, {}, 0);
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

Found<std::string> RemoteStore::get_blob(const Digest& digest) {
    if (!usable() || !is_digest_name(digest.hash)) return {};
    auto size = static_cast<std::uint64_t>(digest.size_bytes);
    if (digest.size_bytes < 0 || size > options_.max_blob_bytes) {
        std::string why = fmt::format("blob {} declares {} bytes, more than the {} allowed", digest.hash,
                                      digest.size_bytes, options_.max_blob_bytes);
        failed(why);
        return {std::nullopt, why};
    }
    Reply reply = transfer(Method::Get, "cas/" + digest.hash, {}, size, size);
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

std::optional<bool> RemoteStore::has(const std::string& path) {
    Reply reply = transfer(Method::Head, path, {}, 0);
    if (reply.status == 200) return true;
    if (reply.status == 404) return false;
    failed(reply.status == 0 ? reply.error : fmt::format("HTTP {} for {}", reply.status, path));
    return std::nullopt;
}

std::optional<bool> RemoteStore::has_blob(const Digest& digest) {
    if (!usable() || !is_digest_name(digest.hash)) return std::nullopt;
    return has("cas/" + digest.hash);
}

std::optional<bool> RemoteStore::has_action(const std::string& key) {
    if (!usable() || !is_digest_name(key)) return std::nullopt;
    return has("ac/" + key);
}

bool RemoteStore::put_blob(const Digest& digest, std::string_view bytes) {
    if (options_.read_only || !usable() || !is_digest_name(digest.hash)) return false;
    Reply reply = transfer(Method::Put, "cas/" + digest.hash, bytes, bytes.size());
    if (reply.status >= 200 && reply.status < 300) return true;
    failed(reply.status == 0 ? reply.error
                             : fmt::format("HTTP {} storing cas/{}", reply.status, digest.hash));
    return false;
}

bool RemoteStore::put_action(const std::string& key, const ActionResult& result) {
    if (options_.read_only || !usable() || !is_digest_name(key)) return false;
    std::string bytes = encode(result);
    Reply reply = transfer(Method::Put, "ac/" + key, bytes, bytes.size());
    if (reply.status >= 200 && reply.status < 300) return true;
    failed(reply.status == 0 ? reply.error : fmt::format("HTTP {} storing ac/{}", reply.status, key));
    return false;
}

}  // namespace trelvanic::cache
