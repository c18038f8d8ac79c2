#include "cache/local_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/sha256.hpp"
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
    utimensat(AT_FDCWD, path.c_str(), nullptr, 0);
}

Result<void> store(const std::string& path, std::string_view bytes) {
    if (auto made = fs::create_directories(fs::parent_path(path)); !made)
        return std::unexpected(RunnerError::io(made.error()));
    // A crash may lose an entry, never leave half of one: what is read is checked.
    if (auto written = fs::write_file_atomic(path, bytes, fs::Durability::Unsynced); !written)
        return std::unexpected(RunnerError::io(written.error()));
    return {};
}

}  // namespace

std::optional<std::string> default_cache_dir() {
    auto set = [](const char* name) -> const char* {
        const char* v = std::getenv(name);
        return v != nullptr && *v != '\0' ? v : nullptr;
    };
    if (const char* dir = set("TRELV_CACHE_DIR")) return std::string(dir);
    if (const char* dir = set("XDG_CACHE_HOME")) return fs::join(dir, "trelvanic");
    if (const char* home = set("HOME")) return fs::join(home, ".cache/trelvanic");
    return std::nullopt;
}

std::string LocalStore::path_of(std::string_view kind, const std::string& name) const {
    return fmt::format("{}/{}/{}", root_, kind, name);
}

Result<Digest> LocalStore::put_blob(std::string_view bytes) {
    auto hash = sha256::hex_of(bytes);
    if (!hash) return std::unexpected(RunnerError::state("SHA-256 digest failed"));
    Digest digest{*hash, static_cast<std::int64_t>(bytes.size())};
    if (has_blob(digest)) {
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
    return stat(path_of("cas", digest.hash).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           st.st_size == digest.size_bytes;
}

Found<std::string> LocalStore::get_blob(const Digest& digest) {
    if (!is_digest_name(digest.hash))
        return {std::nullopt, fmt::format("'{}' is not a SHA-256 digest", digest.hash)};
    std::string path = path_of("cas", digest.hash);
    auto bytes = fs::read_file(path);
    if (!bytes) {
        if (bytes.error().code == ENOENT) return {};
        return {std::nullopt, fmt::format("cannot read {}: {}", path, bytes.error().text)};
    }
    auto hash = sha256::hex_of(*bytes);
    if (static_cast<std::int64_t>(bytes->size()) != digest.size_bytes || !hash || *hash != digest.hash) {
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

Result<void> LocalStore::evict() {
    struct Entry {
        std::string path;
        std::uint64_t size;
        std::int64_t used_ns;
    };
    std::vector<Entry> entries;
    std::uint64_t total = 0;
    for (const char* kind : {"ac", "cas"}) {
        std::string dir = fmt::format("{}/{}", root_, kind);
        int fd = fs::open_directory(dir, true);
        if (fd < 0) continue;
        fs::DirectoryReader reader(fd);
        fs::DirectoryReader::Item item{};
        while (reader.next(item)) {
            struct stat st {};
            if (fstatat(reader.fd(), item.name.data(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
                continue;
            auto size = static_cast<std::uint64_t>(st.st_size);
            entries.push_back(Entry{dir + "/" + std::string(item.name), size, fs::mtime_of(st)});
            total += size;
        }
    }
    if (total <= max_bytes_) return {};
    // Down to nine tenths of the limit, so that the next runs do not evict again at once.
    std::uint64_t target = max_bytes_ / 10 * 9;
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.used_ns < b.used_ns; });
    for (const auto& entry : entries) {
        if (total <= target) break;
        if (unlink(entry.path.c_str()) == 0) total -= entry.size;
    }
    return {};
}

}  // namespace trelvanic::cache
