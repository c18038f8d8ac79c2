#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

// Reading one directory: the listing every tree reader uses (the walk, the discovery
// scan, the tree mirror, the inotify watcher).
namespace trelvanic::fs {

enum class EntryType { Directory, Symlink, File, Other };

EntryType type_of_mode(mode_t mode);
// The type a directory listing gives; Other when the file system leaves it unknown.
EntryType type_of_dirent(unsigned char d_type);
std::int64_t mtime_of(const struct stat& st);

// What a tree reader keeps of a file's lstat: enough to tell later whether the file
// is still the one it saw. `mode` 0: not taken.
struct FileStat {
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    std::uint64_t inode = 0;
    std::uint32_t mode = 0;

    bool known() const { return mode != 0; }
    static FileStat of(const struct stat& st);
    // A struct stat holding these fields (the others zero).
    struct stat to_stat() const;
};

// Lists an open directory with getdents64 into a buffer of its own, without the
// fstat and fcntl that fdopendir spends on every directory. Owns and closes `fd`.
class DirectoryReader {
  public:
    struct Item {
        std::string_view name;  // valid until the next call of next()
        unsigned char d_type;
    };

    explicit DirectoryReader(int fd);
    ~DirectoryReader();
    DirectoryReader(const DirectoryReader&) = delete;
    DirectoryReader& operator=(const DirectoryReader&) = delete;

    // The next entry other than "." and ".."; false at the end or on an error (see error()).
    bool next(Item& item);
    int error() const { return error_; }
    int fd() const { return fd_; }

  private:
    int fd_;
    int error_ = 0;
    std::unique_ptr<char[]> buffer_;
    long filled_ = 0;
    long offset_ = 0;
};

// Opens a directory for reading, not following a final symbolic link unless
// `follow_last`; a path too long for one call is opened a component at a time.
// Returns the descriptor, or -1 with errno set.
int open_directory(const std::string& path, bool follow_last);

}  // namespace trelvanic::fs
