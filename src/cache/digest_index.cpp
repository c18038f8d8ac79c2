#include "cache/digest_index.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "base/codec.hpp"
#include "base/sha256.hpp"
#include "fs/file.hpp"

namespace trelvanic::cache {

namespace {

constexpr std::string_view MAGIC = "trelv-digests 2\n";  // 1: without the ignore verdicts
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

// The digest of the symbolic link `root`/`rel`: its target text, and the content of
// what it leads to when that is a regular file.
std::optional<FileDigest> link_digest(const std::string& root, const std::string& rel,
                                      const struct stat& link) {
    std::string path = fs::join(root, rel);
    std::string target(static_cast<std::size_t>(link.st_size > 0 ? link.st_size : 255) + 1, '\0');
    ssize_t n = readlink(path.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
    target.resize(static_cast<std::size_t>(n));
    FileDigest digest;
    digest.stamp = FileStamp::of(link);
    std::string text = "trelv-link\n" + target;
    text.push_back('\0');
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st {};
    bool file = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (file) {
        auto content = hash_file(fd);
        if (!content)
            file = false;
        else
            text += *content;
    }
    if (fd >= 0) close(fd);
    // Where the link leads, by its text: out of the repository when it is absolute or
    // climbs above the root.
    bool leaves = target.starts_with('/');
    if (!leaves) {
        // How deep the link's folder lies below the root: one per "/" in its path.
        auto depth = static_cast<long>(std::count(rel.begin(), rel.end(), '/'));
        std::string_view rest = target;
        while (!rest.empty() && !leaves) {
            std::size_t end = rest.find('/');
            std::string_view segment = rest.substr(0, end);
            if (segment == "..")
                leaves = --depth < 0;
            else if (!segment.empty() && segment != ".")
                ++depth;
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        }
    }
    if (leaves && !file) {
        digest.refused = fmt::format(
            "'{}' is a symbolic link out of the repository to '{}', which is not a "
            "readable file",
            rel, target);
        return digest;
    }
    digest.hash = sha256::hex_of(text).value_or("");
    digest.size = text.size();
    return digest;
}

}  // namespace

FileStamp FileStamp::of(const struct stat& st) {
    return FileStamp{static_cast<std::uint64_t>(st.st_size), ns_of(st.st_mtim), ns_of(st.st_ctim),
                     static_cast<std::uint64_t>(st.st_ino)};
}

bool unchanged_since(const std::string& root, const std::string& rel, const FileStamp& stamp) {
    struct stat st {};
    return lstat(fs::join(root, rel).c_str(), &st) == 0 && FileStamp::of(st) == stamp;
}

DigestIndex DigestIndex::load(const std::string& path) {
    DigestIndex index;
    auto bytes = fs::read_file(path);
    if (!bytes || !bytes->starts_with(MAGIC) || bytes->size() < MAGIC.size() + 8) return index;
    std::string_view body = std::string_view(*bytes).substr(MAGIC.size(), bytes->size() - MAGIC.size() - 8);
    std::string_view tail = std::string_view(*bytes).substr(bytes->size() - 8);
    std::uint64_t checksum = 0;
    if (!codec::get_fixed64(tail, checksum) || checksum != codec::checksum(body)) return index;
    std::uint64_t written = 0, count = 0;
    std::string rules;
    if (!codec::get_u64(body, written) || !codec::get_string(body, rules) || !codec::get_u64(body, count) ||
        count > body.size())
        return index;
    std::unordered_map<std::string, Entry> entries;
    entries.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        std::string rel;
        Entry e;
        std::uint64_t mtime = 0, ctime = 0, mode = 0, verdict = 0;
        if (!codec::get_string(body, rel) || !codec::get_u64(body, e.size) || !codec::get_u64(body, mtime) ||
            !codec::get_u64(body, ctime) || !codec::get_u64(body, e.inode) || !codec::get_u64(body, mode) ||
            !codec::get_string(body, e.hash) || (e.hash.size() != 64 && !e.hash.empty()) ||
            !codec::get_u64(body, verdict) || verdict > 2)
            return index;
        e.mtime_ns = static_cast<std::int64_t>(mtime);
        e.ctime_ns = static_cast<std::int64_t>(ctime);
        e.mode = static_cast<std::uint32_t>(mode);
        e.verdict = static_cast<Verdict>(verdict);
        entries.emplace(std::move(rel), std::move(e));
    }
    if (!body.empty()) return index;
    index.entries_ = std::move(entries);
    index.written_ns_ = static_cast<std::int64_t>(written);
    index.ignore_rules_ = std::move(rules);
    return index;
}

bool DigestIndex::holds(const Entry& entry, const struct stat& st) const {
    bool same = entry.hash.size() == 64 && entry.size == static_cast<std::uint64_t>(st.st_size) &&
                entry.mtime_ns == ns_of(st.st_mtim) && entry.ctime_ns == ns_of(st.st_ctim) &&
                entry.inode == static_cast<std::uint64_t>(st.st_ino);
    // Changed in the second the index was written: it may have changed again unseen.
    // (An entry made by this process was read after its stat: it holds for the run.)
    bool racy = !entry.fresh && (entry.mtime_ns / SECOND_NS >= written_ns_ / SECOND_NS ||
                                 entry.ctime_ns / SECOND_NS >= written_ns_ / SECOND_NS);
    return same && !racy;
}

std::optional<FileDigest> DigestIndex::digest(const std::string& root, const std::string& rel) {
    return digest_all(root, {rel}, 1).front();
}

std::vector<std::optional<FileDigest>> DigestIndex::digest_all(const std::string& root,
                                                               const std::vector<std::string>& rels,
                                                               unsigned threads) {
    return digest_all(root, rels, {}, threads);
}

std::vector<std::optional<FileDigest>> DigestIndex::digest_all(const std::string& root,
                                                               const std::vector<std::string>& rels,
                                                               const std::vector<fs::FileStat>& known,
                                                               unsigned threads) {
    if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
    std::size_t n = rels.size();
    // Runs `work(i)` for every i below `count`, on the threads.
    auto in_parallel = [&](std::size_t count, const auto& work) {
        std::size_t pool = std::min<std::size_t>(threads, (count + 255) / 256);
        if (pool <= 1) {
            for (std::size_t i = 0; i < count; ++i) work(i);
            return;
        }
        std::atomic<std::size_t> next{0};
        auto run = [&] {
            for (std::size_t i; (i = next.fetch_add(1)) < count;) work(i);
        };
        std::vector<std::thread> helpers;
        for (std::size_t t = 1; t < pool; ++t) helpers.emplace_back(run);
        run();
        for (auto& h : helpers) h.join();
    };

    // Look at every file not looked at already (without threads when the walk did).
    std::vector<struct stat> stats(n);
    std::vector<std::size_t> unseen;
    for (std::size_t i = 0; i < n; ++i) {
        if (i < known.size() && known[i].known())
            stats[i] = known[i].to_stat();
        else
            unseen.push_back(i);
    }
    in_parallel(unseen.size(), [&](std::size_t k) {
        std::size_t i = unseen[k];
        if (lstat(fs::join(root, rels[i]).c_str(), &stats[i]) != 0) stats[i].st_mode = 0;
    });
    std::vector<std::size_t> link_list;
    for (std::size_t i = 0; i < n; ++i)
        if (S_ISLNK(stats[i].st_mode)) link_list.push_back(i);
    std::vector<std::optional<FileDigest>> out(n);
    in_parallel(link_list.size(), [&](std::size_t k) {
        std::size_t i = link_list[k];
        out[i] = link_digest(root, rels[i], stats[i]);
    });

    // Each file's entry, looked up once (references into the map stay valid as it
    // grows); those that do not hold are read.
    std::vector<Entry*> found(n, nullptr);
    std::vector<std::size_t> to_read;
    for (std::size_t i = 0; i < n; ++i) {
        bool regular = S_ISREG(stats[i].st_mode);
        if (!regular && !S_ISLNK(stats[i].st_mode)) continue;
        auto it = entries_.find(rels[i]);
        if (it != entries_.end()) found[i] = &it->second;
        if (regular && (found[i] == nullptr || !holds(*found[i], stats[i]))) to_read.push_back(i);
    }
    std::vector<std::optional<Entry>> read(to_read.size());
    in_parallel(to_read.size(), [&](std::size_t k) {
        std::string path = fs::join(root, rels[to_read[k]]);
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) return;
        struct stat opened {};
        auto hash = fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) ? hash_file(fd) : std::nullopt;
        close(fd);
        if (!hash) return;
        // The times of the file as read: a write after the stat above shows next time.
        read[k] = Entry{static_cast<std::uint64_t>(opened.st_size),
                        ns_of(opened.st_mtim),
                        ns_of(opened.st_ctim),
                        static_cast<std::uint64_t>(opened.st_ino),
                        opened.st_mode,
                        std::move(*hash),
                        false,
                        true,
                        Verdict::Unknown};
    });
    for (std::size_t k = 0; k < to_read.size(); ++k) {
        std::size_t i = to_read[k];
        if (!read[k]) {
            entries_.erase(rels[i]);
            found[i] = nullptr;
            stats[i].st_mode = 0;  // not a file that can be read
            continue;
        }
        ++files_read_;
        Entry& slot = found[i] != nullptr ? *found[i] : entries_[rels[i]];
        Verdict verdict = slot.verdict;  // of the path, not of the content
        slot = std::move(*read[k]);
        slot.verdict = verdict;
        found[i] = &slot;
    }

    for (std::size_t i = 0; i < n; ++i) {
        Entry* entry = found[i];
        if (out[i]) {  // a link: its digest is its own, its entry (if any) only a verdict
            if (entry != nullptr) out[i]->ignore_match = verdict_of(*entry);
            continue;
        }
        if (!S_ISREG(stats[i].st_mode) || entry == nullptr) continue;
        entry->used = true;
        out[i] = FileDigest{entry->hash,
                            entry->size,
                            (entry->mode & S_IXUSR) != 0,
                            FileStamp{entry->size, entry->mtime_ns, entry->ctime_ns, entry->inode},
                            {},
                            verdict_of(*entry)};
    }
    return out;
}

void DigestIndex::use_ignore_rules(const std::string& digest) {
    if (digest == ignore_rules_) return;
    ignore_rules_ = digest;
    verdicts_changed_ = true;
    for (auto it = entries_.begin(); it != entries_.end();) {
        it->second.verdict = Verdict::Unknown;
        it = it->second.hash.empty() ? entries_.erase(it) : std::next(it);
    }
}

std::optional<bool> DigestIndex::verdict_of(const Entry& entry) {
    if (entry.verdict == Verdict::Unknown) return std::nullopt;
    return entry.verdict == Verdict::Matched;
}

void DigestIndex::set_ignore_verdict(const std::string& rel, bool matched) {
    Entry& entry = entries_[rel];  // a new entry keeps only the verdict
    if (entry.hash.empty()) entry.used = true;
    entry.verdict = matched ? Verdict::Matched : Verdict::NotMatched;
    verdicts_changed_ = true;
}

Result<void> DigestIndex::save(const std::string& path) const {
    std::string body;
    std::uint64_t count = 0;
    // Entries not asked about this time are kept for later runs (of other tasks), except
    // those the racy rule distrusts: under the new write time they would pass as sound.
    // An entry that only keeps a verdict is kept while it is asked about.
    auto kept = [this](const Entry& e) {
        if (e.hash.empty()) return e.used && e.verdict != Verdict::Unknown;
        return e.used || (e.mtime_ns / SECOND_NS < written_ns_ / SECOND_NS &&
                          e.ctime_ns / SECOND_NS < written_ns_ / SECOND_NS);
    };
    for (const auto& [rel, e] : entries_) count += kept(e) ? 1 : 0;
    codec::put_u64(body, static_cast<std::uint64_t>(now_ns()));
    codec::put_string(body, ignore_rules_);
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
        codec::put_u64(body, static_cast<std::uint64_t>(e.verdict));
    }
    std::string out(MAGIC);
    out += body;
    codec::put_fixed64(out, codec::checksum(body));
    if (auto written = fs::write_file_atomic(path, out, fs::Durability::Unsynced); !written)
        return std::unexpected(RunnerError::io(written.error()));
    return {};
}

}  // namespace trelvanic::cache
