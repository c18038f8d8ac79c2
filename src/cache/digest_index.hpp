#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fs/directory.hpp"
#include "model/error.hpp"

// The content digests of a repository's files, kept between runs in
// `.trelvanic/digests` so that a file that did not change is never read again. An
// entry holds for as long as the file's size, modification and change times (ns) and
// inode are what they were. It also keeps, by path, git's verdict on whether the file
// is ignored (see ignored_inputs.hpp). A file modified in the same second as the index was
// written may change again within that second without its times showing it, so such
// an entry is not trusted: the file is read again next time (as git does with its index).
namespace trelvanic::cache {

// What a file looked like when its digest was taken (its lstat).
struct FileStamp {
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    std::uint64_t inode = 0;

    bool operator==(const FileStamp&) const = default;
    static FileStamp of(const struct stat& st);
    static FileStamp of(const fs::FileStat& st);
};

struct FileDigest {
    std::string hash;  // SHA-256 of the bytes, lowercase hex
    std::uint64_t size = 0;
    bool executable = false;  // the owner's execute bit
    FileStamp stamp;          // not part of what the digest says
    // Why the file cannot be keyed ("" when it can): a symbolic link out of the
    // repository to something that is not a file.
    std::string refused;
    // Git's verdict on the path kept in the index (see use_ignore_rules): whether its
    // ignore rules match it, under the rules the index last held. Not part of the digest.
    std::optional<bool> ignore_match;

    bool operator==(const FileDigest& other) const {
        return hash == other.hash && size == other.size && executable == other.executable;
    }
};

// Whether `root`/`rel` still looks as `stamp` says (a file gone or replaced does not).
bool unchanged_since(const std::string& root, const std::string& rel, const FileStamp& stamp);

class DigestIndex {
  public:
    // The index at `path`; a missing, damaged or foreign file gives an empty one.
    static DigestIndex load(const std::string& path);

    // The digest of `root`/`rel` (a regular file, read only when its entry does not
    // hold); nullopt when it is not a regular file or cannot be read. A symbolic link's
    // digest is of its target text and, when it leads to a regular file, that file's
    // content; it is taken afresh each time. A link that leaves the repository must
    // lead to a regular file: any other is refused.
    std::optional<FileDigest> digest(const std::string& root, const std::string& rel);

    // The same for many files at once: the files are looked at and read on up to
    // `threads` threads (0: from the machine), the index itself is only touched here.
    std::vector<std::optional<FileDigest>> digest_all(const std::string& root,
                                                      const std::vector<std::string>& rels,
                                                      unsigned threads = 0);
    // The same where a walk just took the files' lstat: `known` (per file, or empty)
    // stands in for a stat of its own wherever it is known.
    std::vector<std::optional<FileDigest>> digest_all(const std::string& root,
                                                      const std::vector<std::string>& rels,
                                                      const std::vector<fs::FileStat>& known,
                                                      unsigned threads = 0);

    // Keeps what changed since load(): the entries read or given a verdict, and those
    // found gone, appended to the journal beside `path` (path + ".journal"), so that a
    // run that read a few files writes a few entries. Now and then (the journal past
    // half the size of the index, the ignore rules changed, no index yet) the journal is
    // folded in: the whole index is written through a temporary file and a rename, with
    // the entries asked about since load() and the others the racy rule still trusts.
    // A run that finds the index folded by another since its load() keeps nothing.
    Result<void> save(const std::string& path) const;

    // What the last save() wrote: the whole index (true) or a journal segment.
    bool last_save_folded() const { return folded_; }

    // How many files were read (not answered from the index) since load().
    std::size_t files_read() const { return files_read_; }

    // Git's verdicts on whether its ignore rules match a path, kept under the digest of
    // the rules last named here: naming other rules forgets every verdict.
    void use_ignore_rules(const std::string& digest);
    void set_ignore_verdict(const std::string& rel, bool matched);
    // The digest the verdicts that digest_all hands out hold under ("" for none).
    const std::string& ignore_rules() const { return ignore_rules_; }

    // Whether save() has something new to keep: files read or verdicts learnt.
    bool changed() const { return files_read_ > 0 || verdicts_changed_; }

  private:
    enum class Verdict : std::uint8_t { Unknown, NotMatched, Matched };
    struct Entry {
        fs::FileStat stat;            // the file's when it was read
        std::array<char, 64> hash{};  // lowercase hex
        bool has_hash = false;        // false: the entry only keeps a verdict (a link, a file not read)
        bool used = false;            // asked about since load(): kept by save()
        bool fresh = false;           // read by this process
        bool dirty = false;           // read or given a verdict by this process: saved in the journal
        Verdict verdict = Verdict::Unknown;
        std::int64_t written_ns = 0;  // when the index or journal segment it came from was written
    };
    // Whether the entry still describes the file whose stat is `st`.
    bool holds(const Entry& entry, const fs::FileStat& st) const;
    static std::optional<bool> verdict_of(const Entry& entry);
    // The entry of `rel`, or nullptr; `hint` (kept between calls) makes questions in
    // path order cheap.
    Entry* find(std::string_view rel, std::size_t& hint);
    Entry& find_or_add(std::string_view rel);
    template <class Visit>
    void each_in_order(const Visit& visit) const;

    // The loaded entries sorted by path, their paths pointing into the file's bytes, and
    // those added since (an entry is never removed: one emptied is not saved).
    std::unique_ptr<const std::string> bytes_;
    std::vector<std::pair<std::string_view, Entry>> loaded_;
    std::map<std::string, Entry, std::less<>> added_;
    std::int64_t written_ns_ = 0;       // when the loaded index was written (its generation)
    std::uint64_t base_bytes_ = 0;      // the loaded index's size
    std::uint64_t journal_bytes_ = 0;   // how much of its journal was sound when loaded
    std::vector<std::string> removed_;  // entries found gone since load()
    bool rules_reset_ = false;          // other ignore rules named since load(): every verdict forgotten
    mutable bool folded_ = false;
    // Applies one journal segment's entries; false when it does not decode.
    bool apply_segment(std::string_view body);
    Result<void> save_whole(const std::string& path) const;
    std::size_t files_read_ = 0;
    std::string ignore_rules_;  // the digest the verdicts hold under
    bool verdicts_changed_ = false;
};

// The index at a path, loaded the first time it is needed: a run whose keys all come
// from their recorded listings never reads it.
class DigestIndexOnDemand {
  public:
    explicit DigestIndexOnDemand(std::string path) : path_(std::move(path)) {}
    DigestIndex& get() {
        if (!index_) index_ = DigestIndex::load(path_);
        return *index_;
    }
    DigestIndex* if_loaded() { return index_ ? &*index_ : nullptr; }

  private:
    std::string path_;
    std::optional<DigestIndex> index_;
};

}  // namespace trelvanic::cache
