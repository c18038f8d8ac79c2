#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "model/error.hpp"

// The content digests of a repository's files, kept between runs in
// `.trelvanic/digests` so that a file that did not change is never read again. An
// entry holds for as long as the file's size, modification and change times (ns) and
// inode are what they were. A file modified in the same second as the index was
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
};

struct FileDigest {
    std::string hash;  // SHA-256 of the bytes, lowercase hex
    std::uint64_t size = 0;
    bool executable = false;  // the owner's execute bit
    FileStamp stamp;          // not part of what the digest says
    // Why the file cannot be keyed ("" when it can): a symbolic link out of the
    // repository to something that is not a file.
    std::string refused;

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

    // Writes the entries through a temporary file and a rename: those asked about since
    // load(), and the others the racy rule would still trust (files found gone are dropped).
    Result<void> save(const std::string& path) const;

    // How many files were read (not answered from the index) since load().
    std::size_t files_read() const { return files_read_; }

  private:
    // Whether the entry still describes the file whose stat is `st`.
    struct Entry;
    bool holds(const Entry& entry, const struct stat& st) const;

    struct Entry {
        std::uint64_t size = 0;
        std::int64_t mtime_ns = 0;
        std::int64_t ctime_ns = 0;
        std::uint64_t inode = 0;
        std::uint32_t mode = 0;
        std::string hash;
        bool used = false;   // asked about since load(): kept by save()
        bool fresh = false;  // read by this process
    };
    std::unordered_map<std::string, Entry> entries_;
    std::int64_t written_ns_ = 0;  // when the loaded index was written
    std::size_t files_read_ = 0;
};

}  // namespace trelvanic::cache
