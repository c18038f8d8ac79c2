#include "cache/local_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <unordered_map>
#include <vector>

#include "base/sha256.hpp"
#include "base/text.hpp"
#include "fs/directory.hpp"
#include "fs/file.hpp"

namespace trelvanic::cache {

bool is_digest_name(std::string_view name) {
    return name.size() == 64 && std::all_of(name.begin(), name.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

namespace {

// Marks an entry as just used, for eviction.
void touch(const std::string& path) {
    // A null times argument sets both access and modification time to now. The result is ignored:
    // on failure the entry merely looks older to evict.
    utimensat(AT_FDCWD, path.c_str(), nullptr, 0);
}

Result<void> store(const std::string& path, std::string_view bytes) {
    // The folders are made on the first store, so a LocalStore can be built on a root that does
    // not exist yet.
    if (auto made = fs::create_directories(fs::parent_path(path)); !made)
        return std::unexpected(RunnerError::io(made.error()));
    // A crash may lose an entry, never leave half of one: what is read is checked.
    if (auto written = fs::write_file_atomic(path, bytes, fs::Durability::Unsynced); !written)
        return std::unexpected(RunnerError::io(written.error()));
    return {};
}

}  // namespace

bool shared_store(bool marked) {
    const char* v = std::getenv("TRELV_CACHE_SHARED");
    // The variable can only turn sharing on: with `marked` true it is not consulted, so
    // TRELV_CACHE_SHARED=0 does not undo the marker.
    if (marked || v == nullptr) return marked;
    std::string value = text::to_lower_ascii(v);
    return value == "1" || value == "true" || value == "yes" || value == "on";
}

std::optional<std::string> default_cache_dir() {
    // A variable set to the empty string counts as unset, so the next one is tried.
    auto set = [](const char* name) -> const char* {
        const char* v = std::getenv(name);
        return v != nullptr && *v != '\0' ? v : nullptr;
    };
    if (const char* dir = set("TRELV_CACHE_DIR")) return std::string(dir);
    if (const char* dir = set("XDG_CACHE_HOME")) return fs::join(dir, "trelvanic");
    if (const char* home = set("HOME")) return fs::join(home, ".cache/trelvanic");
    return std::nullopt;
}

// Does not check `name`. Callers test it with is_digest_name first, pass a hash just computed, or,
// in evict, pass names read from the folder itself.
std::string LocalStore::path_of(std::string_view kind, const std::string& name) const {
    return fmt::format("{}/{}/{}", root_, kind, name);
}

Result<Digest> LocalStore::put_blob(std::string_view bytes) {
    auto hash = sha256::hex_of(bytes);
    if (!hash) return std::unexpected(RunnerError::state("SHA-256 digest failed"));
    Digest digest{*hash, static_cast<std::int64_t>(bytes.size())};
    if (has_blob(digest)) {
        // A blob stored again counts as used, so evict does not treat it as old as its first
        // store.
        touch(path_of("cas", digest.hash));
        return digest;
    }
    TRY(store(path_of("cas", digest.hash), bytes));
    return digest;
}

bool LocalStore::has_action(const std::string& key) const {
    if (!is_digest_name(key)) return false;
    struct stat st {};
    return stat(path_of("ac", key).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool LocalStore::has_blob(const Digest& digest) const {
    if (!is_digest_name(digest.hash)) return false;
    struct stat st {};
    // Compares the size without reading the contents, so a truncated blob counts as absent and
    // put_blob writes it again. Hashing is left to get_blob.
    return stat(path_of("cas", digest.hash).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           st.st_size == digest.size_bytes;
}

Found<std::string> LocalStore::get_blob(const Digest& digest) {
    if (!is_digest_name(digest.hash))
        return {std::nullopt, fmt::format("'{}' is not a SHA-256 digest", digest.hash)};
    std::string path = path_of("cas", digest.hash);
    auto bytes = fs::read_file(path);
    if (!bytes) {
        // No file is a plain miss with empty damage. Other read errors are reported, and the file
        // stays in place.
        if (bytes.error().code == ENOENT) return {};
        return {std::nullopt, fmt::format("cannot read {}: {}", path, bytes.error().text)};
    }
    auto hash = sha256::hex_of(*bytes);
    if (static_cast<std::int64_t>(bytes->size()) != digest.size_bytes || !hash || *hash != digest.hash) {
        // Without this removal, a blob with altered bytes but the right size would still satisfy
        // has_blob, and put_blob would keep it instead of writing it anew.
        unlink(path.c_str());
        return {std::nullopt, fmt::format("blob {} does not match its digest", digest.hash)};
    }
    touch(path);
    return {std::move(*bytes), {}};
}

Result<void> LocalStore::put_action(const std::string& key, const ActionResult& result) {
    if (!is_digest_name(key))
        return std::unexpected(RunnerError::state(fmt::format("'{}' is not a cache key", key)));
    return store(path_of("ac", key), encode(result));
}

Found<ActionResult> LocalStore::get_action(const std::string& key) {
    if (!is_digest_name(key)) return {};
    std::string path = path_of("ac", key);
    auto bytes = fs::read_file(path);
    if (!bytes) {
        if (bytes.error().code == ENOENT) return {};
        return {std::nullopt, fmt::format("cannot read {}: {}", path, bytes.error().text)};
    }
    auto result = decode_action_result(*bytes);
    // An entry must name its blobs by digest: anything else is not one of ours.
    bool sound = result && std::all_of(result->output_files.begin(), result->output_files.end(),
                                       [](const OutputFile& f) { return is_digest_name(f.digest.hash); });
    if (!sound) {
        unlink(path.c_str());
        return {std::nullopt, fmt::format("action result {} is damaged", key)};
    }
    touch(path);
    return {std::move(*result), {}};
}

Result<void> LocalStore::check_trust(bool shared) const {
    if (shared) return {};
    // The empty kind stands for the root itself. A folder that does not exist yet is passed over,
    // so a new store is accepted.
    for (const char* kind : {"", "ac", "cas"}) {
        std::string dir = *kind == '\0' ? root_ : fmt::format("{}/{}", root_, kind);
        struct stat st {};
        // lstat does not follow links, so a symbolic link in place of one of these directories is
        // refused as not a directory.
        if (lstat(dir.c_str(), &st) != 0) {
            if (errno == ENOENT) continue;
            return std::unexpected(RunnerError::io(fmt::format("{}: {}", dir, fs::os_error_text(errno))));
        }
        std::string why;
        if (!S_ISDIR(st.st_mode)) {
            why = "is not a directory";
        } else if (st.st_uid != geteuid()) {
            why = fmt::format("belongs to another user (uid {})", st.st_uid);
        } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
            why = fmt::format("may be written by other users (mode {:04o})", st.st_mode & 07777);
        }
        if (why.empty()) continue;
        return std::unexpected(RunnerError::config(
            dir, fmt::format("this cache directory {}: whoever can write it can make a lookup restore "
                             "anything. Make it yours alone (chmod go-w), use a store of your own "
                             "(TRELV_CACHE_DIR), or, for a store shared on purpose, set \"shared_cache\": "
                             "true in trelvanic.json or TRELV_CACHE_SHARED=1",
                             why)));
    }
    return {};
}

Result<void> LocalStore::evict() {
    struct Entry {
        std::string name;
        std::uint64_t size;
        std::int64_t used_ns;
    };
    std::vector<Entry> actions;
    std::unordered_map<std::string, Entry> blobs;
    std::uint64_t total = 0;
    for (const char* kind : {"ac", "cas"}) {
        int fd = fs::open_directory(fmt::format("{}/{}", root_, kind), true);
        if (fd < 0) continue;
        // Entries half written by runs that were killed at a rename.
        fs::remove_stale_temporaries(fd);
        fs::DirectoryReader reader(fd);
        fs::DirectoryReader::Item item{};
        while (reader.next(item)) {
            struct stat st {};
            if (fstatat(reader.fd(), item.name.data(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
                continue;
            Entry entry{std::string(item.name), static_cast<std::uint64_t>(st.st_size), fs::mtime_of(st)};
            total += entry.size;
            if (kind[0] == 'a') {
                actions.push_back(std::move(entry));
            } else {
                std::string name = entry.name;
                blobs.emplace(std::move(name), std::move(entry));
            }
        }
    }
    if (total <= max_bytes_) return {};
    // Down to nine tenths of the limit, so that the next runs do not evict again at once.
    std::uint64_t target = max_bytes_ / 10 * 9;
    auto remove = [&](std::string_view kind, const Entry& entry) {
        if (unlink(path_of(kind, entry.name).c_str()) == 0) total -= entry.size;
    };
    // Which blobs each action result names, and how many action results name each blob.
    std::vector<std::vector<std::string>> named(actions.size());
    std::unordered_map<std::string, std::size_t> references;
    for (std::size_t i = 0; i < actions.size(); ++i) {
        auto bytes = fs::read_file(path_of("ac", actions[i].name));
        auto result = bytes ? decode_action_result(*bytes) : std::nullopt;
        if (!result) {
            actions[i].used_ns = INT64_MIN;  // damaged: goes first
            continue;
        }
        for (const auto& digest : blobs_of(*result)) named[i].push_back(digest.hash);
        std::sort(named[i].begin(), named[i].end());
        named[i].erase(std::unique(named[i].begin(), named[i].end()), named[i].end());
        for (const auto& hash : named[i]) ++references[hash];
    }
    std::vector<const Entry*> orphans;
    for (const auto& [hash, entry] : blobs)
        if (!references.contains(hash)) orphans.push_back(&entry);
    std::sort(orphans.begin(), orphans.end(),
              [](const Entry* a, const Entry* b) { return a->used_ns < b->used_ns; });
    for (const Entry* entry : orphans) {
        if (total <= target) return {};
        remove("cas", *entry);
    }
    std::vector<std::size_t> order(actions.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return actions[a].used_ns < actions[b].used_ns; });
    for (std::size_t i : order) {
        if (total <= target) break;
        remove("ac", actions[i]);
        for (const auto& hash : named[i]) {
            if (--references[hash] > 0) continue;
            if (auto it = blobs.find(hash); it != blobs.end()) remove("cas", it->second);
        }
    }
    return {};
}

}  // namespace trelvanic::cache
