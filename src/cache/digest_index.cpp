#include "cache/digest_index.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/sha256.hpp"
#include "discovery/codec.hpp"
#include "fs/file.hpp"

namespace trelvanic::cache {

namespace {

constexpr std::string_view MAGIC = "trelv-digests 1\n";
constexpr std::int64_t SECOND_NS = 1'000'000'000;

std::int64_t ns_of(const struct timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * SECOND_NS + t.tv_nsec;
}

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Reads and hashes the file behind `fd`.
std::optional<std::string> hash_file(int fd) {
    sha256::Hasher hasher;
    char buf[1 << 16];
    while (true) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        hasher.update(std::string_view(buf, static_cast<std::size_t>(n)));
    }
    return hasher.hex();
}

}  // namespace

DigestIndex DigestIndex::load(const std::string& path) {
    DigestIndex index;
    auto bytes = fs::read_file(path);
    if (!bytes || !bytes->starts_with(MAGIC) || bytes->size() < MAGIC.size() + 8) return index;
    std::string_view body = std::string_view(*bytes).substr(MAGIC.size(), bytes->size() - MAGIC.size() - 8);
    std::string_view tail = std::string_view(*bytes).substr(bytes->size() - 8);
    std::uint64_t checksum = 0;
    if (!discovery::codec::get_fixed64(tail, checksum) || checksum != discovery::codec::checksum(body))
        return index;
    namespace codec = discovery::codec;
    std::uint64_t written = 0, count = 0;
    if (!codec::get_u64(body, written) || !codec::get_u64(body, count)) return index;
    std::unordered_map<std::string, Entry> entries;
    for (std::uint64_t i = 0; i < count; ++i) {
        std::string rel;
        Entry e;
        std::uint64_t mtime = 0, ctime = 0, mode = 0;
        if (!codec::get_string(body, rel) || !codec::get_u64(body, e.size) || !codec::get_u64(body, mtime) ||
            !codec::get_u64(body, ctime) || !codec::get_u64(body, e.inode) || !codec::get_u64(body, mode) ||
            !codec::get_string(body, e.hash) || e.hash.size() != 64)
            return index;
        e.mtime_ns = static_cast<std::int64_t>(mtime);
        e.ctime_ns = static_cast<std::int64_t>(ctime);
        e.mode = static_cast<std::uint32_t>(mode);
        entries.emplace(std::move(rel), std::move(e));
    }
    if (!body.empty()) return index;
    index.entries_ = std::move(entries);
    index.written_ns_ = static_cast<std::int64_t>(written);
    return index;
}

std::optional<FileDigest> DigestIndex::digest(const std::string& root, const std::string& rel) {
    std::string path = fs::join(root, rel);
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    Entry& entry = entries_[rel];
    bool same = entry.hash.size() == 64 && entry.size == static_cast<std::uint64_t>(st.st_size) &&
                entry.mtime_ns == ns_of(st.st_mtim) && entry.ctime_ns == ns_of(st.st_ctim) &&
                entry.inode == static_cast<std::uint64_t>(st.st_ino);
    // Changed in the second the index was written: it may have changed again unseen.
    // (An entry made by this process was read after its stat: it holds for the run.)
    bool racy = !entry.fresh && (entry.mtime_ns / SECOND_NS >= written_ns_ / SECOND_NS ||
                                 entry.ctime_ns / SECOND_NS >= written_ns_ / SECOND_NS);
    if (!same || racy) {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) {
            entries_.erase(rel);
            return std::nullopt;
        }
        struct stat opened {};
        auto hash = fstat(fd, &opened) == 0 ? hash_file(fd) : std::nullopt;
        close(fd);
        if (!hash) {
            entries_.erase(rel);
            return std::nullopt;
        }
        ++files_read_;
        // The times of the file as read: a write after the stat above shows next time.
        entry = Entry{static_cast<std::uint64_t>(opened.st_size),
                      ns_of(opened.st_mtim),
                      ns_of(opened.st_ctim),
                      static_cast<std::uint64_t>(opened.st_ino),
                      opened.st_mode,
                      std::move(*hash),
                      false,
                      true};
    }
    entry.used = true;
    return FileDigest{entry.hash, entry.size, (entry.mode & S_IXUSR) != 0};
}

Result<void> DigestIndex::save(const std::string& path) const {
    namespace codec = discovery::codec;
    std::string body;
    std::uint64_t count = 0;
    // Entries not asked about this time are kept for later runs (of other tasks), except
    // those the racy rule distrusts: under the new write time they would pass as sound.
    auto kept = [this](const Entry& e) {
        return e.used || (e.mtime_ns / SECOND_NS < written_ns_ / SECOND_NS &&
                          e.ctime_ns / SECOND_NS < written_ns_ / SECOND_NS);
    };
    for (const auto& [rel, e] : entries_) count += kept(e) ? 1 : 0;
    codec::put_u64(body, static_cast<std::uint64_t>(now_ns()));
    codec::put_u64(body, count);
    for (const auto& [rel, e] : entries_) {
        if (!kept(e)) continue;
        codec::put_string(body, rel);
        codec::put_u64(body, e.size);
        codec::put_u64(body, static_cast<std::uint64_t>(e.mtime_ns));
        codec::put_u64(body, static_cast<std::uint64_t>(e.ctime_ns));
        codec::put_u64(body, e.inode);
        codec::put_u64(body, e.mode);
        codec::put_string(body, e.hash);
    }
    std::string out(MAGIC);
    out += body;
    codec::put_fixed64(out, codec::checksum(body));
    if (auto written = fs::write_file_atomic(path, out, fs::Durability::Unsynced); !written)
        return std::unexpected(RunnerError::io(written.error()));
    return {};
}

}  // namespace trelvanic::cache
