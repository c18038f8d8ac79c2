#include "cache/digest_index.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <vector>

#include "base/codec.hpp"
#include "base/parallel.hpp"
#include "base/sha256.hpp"
#include "fs/file.hpp"

namespace trelvanic::cache {

namespace {

constexpr std::string_view MAGIC = "trelv-digests 2\n";  // 1: without the ignore verdicts
constexpr std::string_view JOURNAL_MAGIC = "trelv-digests-journal 1\n";
constexpr std::int64_t SECOND_NS = 1'000'000'000;
constexpr std::uint64_t JOURNAL_UPSERT = 0;
constexpr std::uint64_t JOURNAL_REMOVE = 1;

std::string journal_path(const std::string& path) {
    return path + ".journal";
}

// When the index at `path` was written (its generation), as its head says; -1 when it
// cannot be read.
std::int64_t base_generation(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return -1;
    std::string head(MAGIC.size() + 10, '\0');
    ssize_t n = pread(fd, head.data(), head.size(), 0);
    close(fd);
    std::string_view in(head.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
    std::uint64_t written = 0;
    if (!in.starts_with(MAGIC)) return -1;
    in.remove_prefix(MAGIC.size());
    return codec::get_u64(in, written) ? static_cast<std::int64_t>(written) : -1;
}

std::int64_t ns_of(const struct timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * SECOND_NS + t.tv_nsec;
}

// Wall clock time, because holds() compares it with the times the file system gives to files; a
// steady clock has another origin.
std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Reads and hashes the file behind `fd`.
std::optional<std::string> hash_file(int fd) {
    // Reads from the descriptor's current position to the end and leaves closing to the caller. A
    // read interrupted by a signal is retried; another error gives nullopt, so a partial hash does
    // not get out.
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
                                      const fs::FileStat& link) {
    std::string path = fs::join(root, rel);
    std::string target(static_cast<std::size_t>(link.size > 0 ? link.size : 255) + 1, '\0');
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

FileStamp FileStamp::of(const fs::FileStat& st) {
    return FileStamp{st.size, st.mtime_ns, st.ctime_ns, st.inode};
}

// lstat looks at a link itself, which is also what link_digest() stamps.
bool unchanged_since(const std::string& root, const std::string& rel, const FileStamp& stamp) {
    struct stat st {};
    return lstat(fs::join(root, rel).c_str(), &st) == 0 && FileStamp::of(st) == stamp;
}

namespace {

// One entry's fields after its path, as the index and its journal write them.
template <class Entry>
void put_entry_fields(std::string& body, const Entry& e) {
    codec::put_u64(body, e.stat.size);
    codec::put_u64(body, static_cast<std::uint64_t>(e.stat.mtime_ns));
    codec::put_u64(body, static_cast<std::uint64_t>(e.stat.ctime_ns));
    codec::put_u64(body, e.stat.inode);
    codec::put_u64(body, e.stat.mode);
    codec::put_string(body, e.has_hash ? std::string_view(e.hash.data(), e.hash.size()) : std::string_view());
    codec::put_u64(body, static_cast<std::uint64_t>(e.verdict));
}

template <class Entry, class Verdict>
bool get_entry_fields(std::string_view& body, Entry& e) {
    std::string_view hash;
    std::uint64_t mtime = 0, ctime = 0, mode = 0, verdict = 0;
    if (!codec::get_u64(body, e.stat.size) || !codec::get_u64(body, mtime) || !codec::get_u64(body, ctime) ||
        !codec::get_u64(body, e.stat.inode) || !codec::get_u64(body, mode) || !codec::get_view(body, hash) ||
        (hash.size() != 64 && !hash.empty()) || !codec::get_u64(body, verdict) || verdict > 2)
        return false;
    e.stat.mtime_ns = static_cast<std::int64_t>(mtime);
    e.stat.ctime_ns = static_cast<std::int64_t>(ctime);
    e.stat.mode = static_cast<std::uint32_t>(mode);
    e.has_hash = !hash.empty();
    std::copy(hash.begin(), hash.end(), e.hash.begin());
    e.verdict = static_cast<Verdict>(verdict);
    return true;
}

}  // namespace

DigestIndex DigestIndex::load(const std::string& path) {
    DigestIndex index;
    auto read = fs::read_file(path);
    if (!read || !read->starts_with(MAGIC) || read->size() < MAGIC.size() + 8) return index;
    index.bytes_ = std::make_unique<const std::string>(std::move(*read));
    const std::string& bytes = *index.bytes_;
    std::string_view body = std::string_view(bytes).substr(MAGIC.size(), bytes.size() - MAGIC.size() - 8);
    std::string_view tail = std::string_view(bytes).substr(bytes.size() - 8);
    std::uint64_t checksum = 0;
    std::uint64_t written = 0, count = 0;
    std::string rules;
    // Every way it can be wrong gives an empty index.
    auto empty = [] { return DigestIndex(); };
    if (!codec::get_fixed64(tail, checksum) || checksum != codec::checksum(body)) return empty();
    if (!codec::get_u64(body, written) || !codec::get_string(body, rules) || !codec::get_u64(body, count) ||
        count > body.size())
        return empty();
    index.loaded_.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        std::string_view rel;
        Entry e;
        if (!codec::get_view(body, rel) || !get_entry_fields<Entry, Verdict>(body, e)) return empty();
        // Written in path order, each path once.
        if (!index.loaded_.empty() && !(index.loaded_.back().first < rel)) return empty();
        e.written_ns = static_cast<std::int64_t>(written);
        index.loaded_.emplace_back(rel, e);
    }
    if (!body.empty()) return empty();
    index.written_ns_ = static_cast<std::int64_t>(written);
    index.ignore_rules_ = std::move(rules);
    index.base_bytes_ = bytes.size();

    // Then what later runs appended, segment by segment, up to the first that does not
    // hold (a run killed while appending): a journal of another generation of the
    // index is not this one's.
    auto journal = fs::read_file(journal_path(path));
    if (!journal || !journal->starts_with(JOURNAL_MAGIC)) return index;
    std::string_view in = std::string_view(*journal).substr(JOURNAL_MAGIC.size());
    std::uint64_t generation = 0;
    if (!codec::get_fixed64(in, generation) || generation != written) return index;
    std::size_t sound = journal->size() - in.size();
    while (auto segment = codec::get_frame(in)) {
        if (!index.apply_segment(*segment)) break;
        sound = journal->size() - in.size();
    }
    index.journal_bytes_ = sound;
    // What the journal held is now part of what the index says, not this run's news.
    index.removed_.clear();
    index.rules_reset_ = false;
    index.verdicts_changed_ = false;
    for (auto& [rel, e] : index.loaded_) e.dirty = false;
    for (auto& [rel, e] : index.added_) e.dirty = false;
    return index;
}

bool DigestIndex::apply_segment(std::string_view body) {
    std::uint64_t written = 0, count = 0;
    std::string rules;
    if (!codec::get_u64(body, written) || !codec::get_string(body, rules) || !codec::get_u64(body, count) ||
        count > body.size())
        return false;
    use_ignore_rules(rules);
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint64_t op = 0;
        std::string_view rel;
        if (!codec::get_u64(body, op) || !codec::get_view(body, rel)) return false;
        if (op == JOURNAL_REMOVE) {
            std::size_t hint = 0;
            if (Entry* e = find(rel, hint)) *e = Entry{};
            continue;
        }
        Entry e;
        if (op != JOURNAL_UPSERT || !get_entry_fields<Entry, Verdict>(body, e)) return false;
        e.written_ns = static_cast<std::int64_t>(written);
        find_or_add(rel) = e;
    }
    return body.empty();
}

bool DigestIndex::holds(const Entry& entry, const fs::FileStat& st) const {
    bool same = entry.has_hash && entry.stat.size == st.size && entry.stat.mtime_ns == st.mtime_ns &&
                entry.stat.ctime_ns == st.ctime_ns && entry.stat.inode == st.inode;
    // Changed in the second the index was written: it may have changed again unseen.
    // (An entry made by this process was read after its stat: it holds for the run.)
    bool racy = !entry.fresh && (entry.stat.mtime_ns / SECOND_NS >= entry.written_ns / SECOND_NS ||
                                 entry.stat.ctime_ns / SECOND_NS >= entry.written_ns / SECOND_NS);
    return same && !racy;
}

DigestIndex::Entry* DigestIndex::find(std::string_view rel, std::size_t& hint) {
    auto before = [](const std::pair<std::string_view, Entry>& e, std::string_view r) { return e.first < r; };
    std::size_t at = hint;
    // In path order the answer is mostly where the last one left off.
    if (!(at <= loaded_.size() && (at == loaded_.size() || !(loaded_[at].first < rel)) &&
          (at == 0 || loaded_[at - 1].first < rel)))
        at = static_cast<std::size_t>(std::lower_bound(loaded_.begin(), loaded_.end(), rel, before) -
                                      loaded_.begin());
    hint = at;
    if (at < loaded_.size() && loaded_[at].first == rel) {
        hint = at + 1;
        return &loaded_[at].second;
    }
    if (added_.empty()) return nullptr;
    auto it = added_.find(rel);
    return it == added_.end() ? nullptr : &it->second;
}

DigestIndex::Entry& DigestIndex::find_or_add(std::string_view rel) {
    std::size_t hint = 0;
    if (Entry* entry = find(rel, hint)) return *entry;
    return added_.emplace(std::string(rel), Entry{}).first->second;
}

template <class Visit>
void DigestIndex::each_in_order(const Visit& visit) const {
    auto old = loaded_.begin();
    auto added = added_.begin();
    while (old != loaded_.end() || added != added_.end()) {
        if (added == added_.end() || (old != loaded_.end() && old->first < added->first)) {
            visit(old->first, old->second);
            ++old;
        } else {
            visit(std::string_view(added->first), added->second);
            ++added;
        }
    }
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
    std::size_t n = rels.size();
    auto in_parallel = [threads](std::size_t count, const std::function<void(std::size_t)>& work) {
        parallel::for_each_index(count, work, threads);
    };

    // Look at every file not looked at already (without threads when the walk did).
    std::vector<fs::FileStat> stats(n);
    std::vector<std::size_t> unseen;
    for (std::size_t i = 0; i < n; ++i) {
        if (i < known.size() && known[i].known())
            stats[i] = known[i];
        else
            unseen.push_back(i);
    }
    in_parallel(unseen.size(), [&](std::size_t k) {
        std::size_t i = unseen[k];
        struct stat st {};
        if (lstat(fs::join(root, rels[i]).c_str(), &st) == 0) stats[i] = fs::FileStat::of(st);
    });
    std::vector<std::size_t> link_list;
    for (std::size_t i = 0; i < n; ++i)
        if (S_ISLNK(stats[i].mode)) link_list.push_back(i);
    std::vector<std::optional<FileDigest>> out(n);
    in_parallel(link_list.size(), [&](std::size_t k) {
        std::size_t i = link_list[k];
        out[i] = link_digest(root, rels[i], stats[i]);
    });

    // Each file's entry, looked up once (entries never move); those that do not hold
    // are read.
    std::vector<Entry*> found(n, nullptr);
    std::vector<std::size_t> to_read;
    std::size_t hint = 0;
    for (std::size_t i = 0; i < n; ++i) {
        bool regular = S_ISREG(stats[i].mode);
        if (!regular && !S_ISLNK(stats[i].mode)) continue;
        found[i] = find(rels[i], hint);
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
        if (!hash || hash->size() != 64) return;
        // The times of the file as read: a write after the stat above shows next time.
        Entry entry;
        entry.stat = fs::FileStat::of(opened);
        std::copy(hash->begin(), hash->end(), entry.hash.begin());
        entry.has_hash = true;
        entry.fresh = true;
        read[k] = entry;
    });
    for (std::size_t k = 0; k < to_read.size(); ++k) {
        std::size_t i = to_read[k];
        Entry* slot = found[i];
        if (!read[k]) {
            if (slot != nullptr && (slot->has_hash || slot->verdict != Verdict::Unknown))
                removed_.emplace_back(rels[i]);
            if (slot != nullptr) *slot = Entry{};  // not saved
            found[i] = nullptr;
            stats[i].mode = 0;  // not a file that can be read
            continue;
        }
        ++files_read_;
        if (slot == nullptr) slot = &find_or_add(rels[i]);
        Verdict verdict = slot->verdict;  // of the path, not of the content
        *slot = *read[k];
        slot->verdict = verdict;
        slot->dirty = true;
        found[i] = slot;
    }

    for (std::size_t i = 0; i < n; ++i) {
        Entry* entry = found[i];
        if (out[i]) {  // a link: its digest is its own, its entry (if any) only a verdict
            if (entry != nullptr) out[i]->ignore_match = verdict_of(*entry);
            continue;
        }
        if (!S_ISREG(stats[i].mode) || entry == nullptr) continue;
        entry->used = true;
        out[i] = FileDigest{std::string(entry->hash.data(), entry->hash.size()),
                            entry->stat.size,
                            (entry->stat.mode & S_IXUSR) != 0,
                            FileStamp::of(entry->stat),
                            {},
                            verdict_of(*entry)};
    }
    return out;
}

std::optional<bool> DigestIndex::verdict_of(const Entry& entry) {
    if (entry.verdict == Verdict::Unknown) return std::nullopt;
    return entry.verdict == Verdict::Matched;
}

void DigestIndex::use_ignore_rules(const std::string& digest) {
    if (digest == ignore_rules_) return;
    ignore_rules_ = digest;
    verdicts_changed_ = true;
    rules_reset_ = true;
    for (auto& [rel, entry] : loaded_) entry.verdict = Verdict::Unknown;
    for (auto& [rel, entry] : added_) entry.verdict = Verdict::Unknown;
}

void DigestIndex::set_ignore_verdict(const std::string& rel, bool matched) {
    Entry& entry = find_or_add(rel);
    if (!entry.has_hash) entry.used = true;  // a verdict-only entry is kept while asked about
    Verdict verdict = matched ? Verdict::Matched : Verdict::NotMatched;
    if (entry.verdict == verdict) return;
    entry.verdict = verdict;
    entry.dirty = true;
    verdicts_changed_ = true;
}

Result<void> DigestIndex::save(const std::string& path) const {
    folded_ = false;
    std::string body;
    std::uint64_t count = 0;
    codec::put_u64(body, static_cast<std::uint64_t>(now_ns()));
    codec::put_string(body, ignore_rules_);
    std::string entries;
    for (const auto& rel : removed_) {
        codec::put_u64(entries, JOURNAL_REMOVE);
        codec::put_string(entries, rel);
        ++count;
    }
    each_in_order([&](std::string_view rel, const Entry& e) {
        if (!e.dirty) return;
        codec::put_u64(entries, JOURNAL_UPSERT);
        codec::put_string(entries, rel);
        put_entry_fields(entries, e);
        ++count;
    });
    if (count == 0 && !rules_reset_) return {};
    codec::put_u64(body, count);
    body += entries;
    bool fold = bytes_ == nullptr || rules_reset_ || journal_bytes_ + body.size() > base_bytes_ / 2;
    if (fold) return save_whole(path);

    // Appended under a lock of its own, and only to the journal of the index this
    // process loaded (a run that folded meanwhile started a new one).
    std::string journal = journal_path(path);
    auto lock = fs::FileLock::acquire(journal + ".lock", std::chrono::seconds(5), {});
    if (!lock) return std::unexpected(RunnerError::io(fmt::format("{}: {}", journal, lock.error().text)));
    int fd = open(journal.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return std::unexpected(RunnerError::io(fmt::format("{}: {}", journal, fs::os_error_text(errno))));
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return {};
    std::string head(JOURNAL_MAGIC);
    codec::put_fixed64(head, static_cast<std::uint64_t>(written_ns_));
    auto size = static_cast<std::uint64_t>(st.st_size);
    std::string found(head.size(), '\0');
    bool ours = size >= head.size() &&
                pread(fd, found.data(), found.size(), 0) == static_cast<ssize_t>(found.size()) &&
                found == head;
    std::uint64_t from = std::max<std::uint64_t>(journal_bytes_, head.size());
    if (ours && size >= from) {
        // After what this process read and what other runs appended since (under this
        // lock), up to the first segment that does not hold: a run killed while
        // appending left it, and it would hide every one after it.
        std::string tail(size - from, '\0');
        if (pread(fd, tail.data(), tail.size(), static_cast<off_t>(from)) !=
            static_cast<ssize_t>(tail.size()))
            return {};
        std::string_view rest = tail;
        while (codec::get_frame(rest)) {
        }
        size -= rest.size();
        head.clear();
    } else if (ours || base_generation(path) != written_ns_) {
        // Cut short by someone, or folded by another run since this one loaded it: what
        // this one learnt waits for the next run.
        return {};
    } else {
        size = 0;  // none yet, another generation's, or torn in its header: this one starts it
    }
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) return {};
    std::string out = std::move(head);
    codec::put_frame(out, body);
    if (pwrite(fd, out.data(), out.size(), static_cast<off_t>(size)) != static_cast<ssize_t>(out.size()))
        return std::unexpected(RunnerError::io(fmt::format("{}: {}", journal, fs::os_error_text(errno))));
    return {};
}

Result<void> DigestIndex::save_whole(const std::string& path) const {
    folded_ = true;
    // Entries not asked about this time are kept for later runs (of other tasks), except
    // those the racy rule distrusts: under the new write time they would pass as sound.
    // An entry that only keeps a verdict is kept while it is asked about.
    auto kept = [](const Entry& e) {
        if (!e.has_hash) return e.used && e.verdict != Verdict::Unknown;
        return e.used || (e.stat.mtime_ns / SECOND_NS < e.written_ns / SECOND_NS &&
                          e.stat.ctime_ns / SECOND_NS < e.written_ns / SECOND_NS);
    };
    std::uint64_t count = 0;
    each_in_order([&](std::string_view, const Entry& e) { count += kept(e) ? 1U : 0U; });
    std::string body;
    body.reserve((bytes_ ? bytes_->size() : 0) + added_.size() * 128);
    auto written = static_cast<std::uint64_t>(now_ns());
    codec::put_u64(body, written);
    codec::put_string(body, ignore_rules_);
    codec::put_u64(body, count);
    each_in_order([&](std::string_view rel, const Entry& e) {
        if (!kept(e)) return;
        codec::put_string(body, rel);
        put_entry_fields(body, e);
    });
    std::string out(MAGIC);
    out += body;
    codec::put_fixed64(out, codec::checksum(body));
    // The journal of the index it replaces is folded in: a new one starts with the new
    // generation. Written under the journal's lock, so that no run appends to the old
    // journal of the new index.
    std::string journal = journal_path(path);
    auto lock = fs::FileLock::acquire(journal + ".lock", std::chrono::seconds(5), {});
    if (auto saved = fs::write_file_atomic(path, out, fs::Durability::Unsynced); !saved)
        return std::unexpected(RunnerError::io(saved.error()));
    std::string head(JOURNAL_MAGIC);
    codec::put_fixed64(head, written);
    (void)fs::write_file_atomic(journal, head, fs::Durability::Unsynced);
    return {};
}

}  // namespace trelvanic::cache
