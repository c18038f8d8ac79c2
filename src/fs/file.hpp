#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "fs/io.hpp"

namespace trelvanic::fs {

// The most bytes read_text_file and read_file take from one file.
inline constexpr std::uint64_t MAX_READ_BYTES = 1ULL << 30;

// The whole file as UTF-8 text. Missing, a directory, unreadable or not UTF-8: an error
// ("stream did not contain valid UTF-8" for the last). Only a regular file is read (a
// device, a FIFO or a socket is "not a regular file"), and none over MAX_READ_BYTES.
IoResult<std::string> read_text_file(const std::string& path);

// The whole file as bytes.
IoResult<std::string> read_file(const std::string& path);

// A regular file's bytes, mapped read-only for as long as the object lives: no copy,
// and no fresh memory to fault in page by page. Only for files that are replaced
// (write_file_atomic), never truncated in place, while they may be mapped.
class MappedFile {
  public:
    // `populate`: read the whole file in now; else each page when first touched, so
    // that parts never looked at cost no memory.
    static IoResult<MappedFile> open(const std::string& path, bool populate = true);

    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile();

    std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }

  private:
    MappedFile(void* data, std::size_t size) : data_(data), size_(size) {}
    void* data_ = nullptr;
    std::size_t size_ = 0;
};

// Synced: the new contents survive a crash once the call returns. Unsynced: a crash
// may leave the old contents or none (for caches), never a mix.
enum class Durability { Synced, Unsynced };

// Replaces `path` with `bytes` through a temporary file in the same directory, an
// fsync, a rename and an fsync of the directory (the fsyncs only when Synced), so that
// a crash or a failed write leaves the old file whole.
IoResult<void> write_file_atomic(const std::string& path, std::string_view bytes,
                                 Durability durability = Durability::Synced);

// Writes a file the user named (a profile, a picture): a regular file, or none yet, is
// replaced whole through a temporary file (a link to one keeps pointing at it, its
// target replaced); anything else there (a FIFO, a device, a terminal) is written as
// an ordinary open writes it, never replaced.
IoResult<void> write_named_file(const std::string& path, std::string_view bytes);

// Creates `path` with `bytes`, whole and synced, never replacing a file that is there
// by then (EEXIST), even one written since the caller last looked.
IoResult<void> write_new_file(const std::string& path, std::string_view bytes);

// trelv's own temporary files start so (".trelv-tmp-<pid>-...", ".trelv-restore-<pid>-..."):
// never taken as a task's output, and removed once the process that made them is gone.
inline constexpr std::string_view TEMPORARY_PREFIX = ".trelv-";
bool is_temporary_name(std::string_view name);

// Removes the temporary files in `dir` (not below it) of processes that no longer run:
// what a kill at the wrong moment left behind.
void remove_stale_temporaries(int dir_fd);
void remove_stale_temporaries(const std::string& dir);

// Creates `path` and its missing ancestors; an existing directory is fine.
IoResult<void> create_directories(const std::string& path);

// An exclusive advisory lock (flock) on a file, created when missing; released when
// the object goes away, or by the system when the process ends.
class FileLock {
  public:
    // Takes the lock, waiting as long as another process holds it. When the wait
    // lasts longer than `patience`, `on_wait` is called once and the wait goes on.
    // While waiting, `stop` (when given) is asked now and then: once it says yes, the
    // wait ends with ECANCELED.
    static IoResult<FileLock> acquire(const std::string& path, std::chrono::milliseconds patience,
                                      const std::function<void()>& on_wait,
                                      const std::function<bool()>& stop = {});

    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

  private:
    explicit FileLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// The parent of a "/"-separated path ("" when there is none).
std::string parent_path(const std::string& path);

// `base` joined with `rel`: an absolute `rel` replaces `base`; an empty one gives `base`.
std::string join(const std::string& base, const std::string& rel);

}  // namespace trelvanic::fs
