#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

// Depth-first directory walk: the start directory first, each directory before its
// contents, entries in the order the file system lists them. Symbolic links are
// reported as entries and never followed. A directory that cannot be read is
// reported through `on_error` and the walk goes on; the visitor prunes by returning
// false for a directory it does not want entered.
namespace trelvanic::fs {

enum class EntryType { Directory, Symlink, File, Other };

struct Entry {
    std::string_view path;  // the start path joined with the relative part
    std::string_view name;  // the entry's own file name
    EntryType type;
    std::size_t depth;  // 0 for the start directory
    // Modification time in nanoseconds since the epoch; filled for regular files
    // only when the walk asks for it (WalkOptions::file_mtimes), else 0.
    std::int64_t mtime_ns = 0;
    bool mtime_known = false;
};

struct WalkOptions {
    bool file_mtimes = false;
};

using Visitor = std::function<bool(const Entry&)>;
using ErrorHandler = std::function<void(std::string_view path, std::string_view message)>;

EntryType type_of_mode(mode_t mode);
// The type a directory listing gives; Other when the file system leaves it unknown.
EntryType type_of_dirent(unsigned char d_type);
std::int64_t mtime_of(const struct stat& st);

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

// Walks from `start`; one directory is open at a time, whatever the depth. The error message reads "IO error
// for operation on {path}: {os text}".
void walk(const std::string& start, const Visitor& visit, const ErrorHandler& on_error,
          WalkOptions options = {});

}  // namespace trelvanic::fs
