#include "fs/file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "base/try.hpp"

namespace trelvanic::fs {

namespace {

// Closes `fd` on scope exit unless released.
struct FdGuard {
    int fd;
    ~FdGuard() {
        if (fd >= 0) close(fd);
    }
    // Leaves -1 behind, so the destructor does not close a descriptor that now belongs to someone
    // else.
    int release() { return std::exchange(fd, -1); }
};

IoResult<void> fsync_directory(const std::string& dir) {
    int fd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(io_error(errno));
    FdGuard guard{fd};
    // Some file systems cannot sync a directory; the rename itself has happened.
    if (fsync(fd) != 0 && errno != EINVAL && errno != EROFS) return std::unexpected(io_error(errno));
    return {};
}

}  // namespace

namespace {

IoResult<std::string> read_whole(const std::string& path, bool sized) {
    // Not blocking on open: a FIFO planted where a file should be would wait for a writer.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::unexpected(io_error(errno));
    FdGuard guard{fd};
    // Only a regular file of a sane size is read: a device such as /dev/zero never ends.
    struct stat st {};
    if (fstat(fd, &st) != 0) return std::unexpected(io_error(errno));
    if (S_ISDIR(st.st_mode)) return std::unexpected(io_error(EISDIR));
    if (!S_ISREG(st.st_mode)) return std::unexpected(IoError{EINVAL, "not a regular file"});
    if (static_cast<std::uint64_t>(st.st_size) > MAX_READ_BYTES)
        return std::unexpected(IoError{EFBIG, fmt::format("larger than the {} bytes read", MAX_READ_BYTES)});
    if (int flags = fcntl(fd, F_GETFL); flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    std::string data;
    // A large file is read in place, one allocation for its known size.
    if (sized && st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    while (true) {
        if (data.size() > MAX_READ_BYTES)
            return std::unexpected(
                IoError{EFBIG, fmt::format("larger than the {} bytes read", MAX_READ_BYTES)});
        if (data.capacity() - data.size() >= sizeof buf) {
            std::optional<IoError> failed;
            std::size_t got = 0;
            const std::size_t at = data.size();
            // Into the spare capacity, without clearing it first.
            data.resize_and_overwrite(data.capacity(), [&](char* p, std::size_t size) {
                auto n = read_some(fd, p + at, size - at);
                if (!n) failed = n.error();
                got = n ? *n : 0;
                return at + got;
            });
            if (failed) return std::unexpected(*failed);
            if (got == 0) break;
            continue;
        }
        TRY_ASSIGN(n, read_some(fd, buf, sizeof buf));
        if (n == 0) break;
        data.append(buf, n);
    }
    return data;
}

}  // namespace

IoResult<std::string> read_file(const std::string& path) {
    return read_whole(path, true);
}

IoResult<MappedFile> MappedFile::open(const std::string& path, bool populate) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::unexpected(io_error(errno));
    FdGuard guard{fd};
    struct stat st {};
    if (fstat(fd, &st) != 0) return std::unexpected(io_error(errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(io_error(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
    if (st.st_size == 0) return MappedFile(nullptr, 0);
    auto size = static_cast<std::size_t>(st.st_size);
    if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > MAX_READ_BYTES)
        return std::unexpected(io_error(EFBIG));
    void* data = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | (populate ? MAP_POPULATE : 0), fd, 0);
    if (data == MAP_FAILED) return std::unexpected(io_error(errno));
    return MappedFile(data, size);
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    if (this != &other) {
        if (data_ != nullptr) munmap(data_, size_);
        // The source is left null, so the mapping is released once.
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

MappedFile::~MappedFile() {
    if (data_ != nullptr) munmap(data_, size_);
}

IoResult<std::string> read_text_file(const std::string& path) {
    TRY_ASSIGN(data, read_whole(path, false));
    // Code 0, because no errno value describes this fault.
    if (!text::is_valid_utf8(data)) return std::unexpected(IoError{0, "stream did not contain valid UTF-8"});
    return data;
}

// A temporary beside `path` for mkostemp: ".trelv-tmp-<pid>-<name>-XXXXXX".
std::string temporary_for(const std::string& dir, const std::string& path) {
    return (dir.empty() ? std::string(".") : dir) + "/" + std::string(TEMPORARY_PREFIX) + "tmp-" +
           std::to_string(getpid()) + "-" + path.substr(path.find_last_of('/') + 1) + "-XXXXXX";
}

// Writes `bytes` to a new temporary beside `path` (closed, synced when asked); its name.
IoResult<std::string> write_temporary(const std::string& dir, const std::string& path, std::string_view bytes,
                                      Durability durability) {
    std::string tmp = temporary_for(dir, path);
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(io_error(errno));
    FdGuard guard{fd};
    auto fail = [&](IoError error) -> IoResult<std::string> {
        unlink(tmp.c_str());
        return std::unexpected(std::move(error));
    };
    if (fchmod(fd, 0644) != 0) return fail(io_error(errno));
    if (auto w = write_all(fd, bytes); !w) return fail(w.error());
    if (durability == Durability::Synced && fsync(fd) != 0) return fail(io_error(errno));
    if (close(guard.release()) != 0) return fail(io_error(errno));
    return tmp;
}

IoResult<void> write_file_atomic(const std::string& path, std::string_view bytes, Durability durability) {
    // A failure names the file: "No space left on device" alone says not where.
    auto named = [&](IoError error) -> IoResult<void> {
        error.text = text::decode_lossy(path) + ": " + error.text;
        return std::unexpected(std::move(error));
    };
    std::string dir = parent_path(path);
    auto tmp = write_temporary(dir, path, bytes, durability);
    if (!tmp) return named(tmp.error());
    if (rename(tmp->c_str(), path.c_str()) != 0) {
        IoError error = io_error(errno);
        unlink(tmp->c_str());
        return named(std::move(error));
    }
    if (durability == Durability::Unsynced) return {};
    if (auto synced = fsync_directory(dir); !synced) return named(synced.error());
    return {};
}

bool is_temporary_name(std::string_view name) {
    return name.starts_with(TEMPORARY_PREFIX);
}

void remove_stale_temporaries(int dir_fd) {
    int fd = dup(dir_fd);
    if (fd < 0) return;
    DIR* listing = fdopendir(fd);
    if (listing == nullptr) {
        close(fd);
        return;
    }
    std::vector<std::string> stale;
    while (dirent* entry = readdir(listing)) {
        std::string_view name = entry->d_name;
        if (!is_temporary_name(name)) continue;
        // ".trelv-<kind>-<pid>-...": the pid is the second field.
        std::string_view rest = name.substr(TEMPORARY_PREFIX.size());
        std::size_t dash = rest.find('-');
        if (dash == std::string_view::npos) continue;
        rest.remove_prefix(dash + 1);
        long pid = 0;
        std::size_t digits = 0;
        while (digits < rest.size() && digits < 10 && rest[digits] >= '0' && rest[digits] <= '9')
            pid = pid * 10 + (rest[digits++] - '0');
        if (digits == 0 || pid <= 0) continue;
        if (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM) continue;  // still running
        stale.emplace_back(name);
    }
    for (const auto& name : stale) unlinkat(dirfd(listing), name.c_str(), 0);
    closedir(listing);
    // The copy shared the descriptor's place in the listing: back to its start.
    lseek(dir_fd, 0, SEEK_SET);
}

void remove_stale_temporaries(const std::string& dir) {
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    remove_stale_temporaries(fd);
    close(fd);
}

IoResult<void> write_new_file(const std::string& path, std::string_view bytes) {
    std::string dir = parent_path(path);
    TRY_ASSIGN(tmp, write_temporary(dir, path, bytes, Durability::Synced));
    // A hard link is made only where no name is: the whole file appears, or nothing does.
    int linked = link(tmp.c_str(), path.c_str()) == 0 ? 0 : errno;
    unlink(tmp.c_str());
    if (linked != 0) return std::unexpected(io_error(linked));
    return fsync_directory(dir);
}

IoResult<void> write_named_file(const std::string& path, std::string_view bytes) {
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        if (S_ISDIR(st.st_mode)) return std::unexpected(io_error(EISDIR));
        int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) return std::unexpected(io_error(errno));
        FdGuard guard{fd};
        TRY(write_all(fd, bytes));
        if (close(guard.release()) != 0) return std::unexpected(io_error(errno));
        return {};
    }
    std::string target = path;
    struct stat link {};
    if (lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        char* real = realpath(path.c_str(), nullptr);
        if (real == nullptr) return std::unexpected(io_error(errno));
        target = real;
        std::free(real);
    }
    return write_file_atomic(target, bytes, Durability::Unsynced);
}

IoResult<void> create_directories(const std::string& path) {
    if (path.empty()) return {};
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return std::unexpected(io_error(EEXIST));
    }
    // Recursion ends at an empty parent, as for "a", or at "/", which is its own parent.
    if (auto parent = parent_path(path); !parent.empty() && parent != path) {
        TRY(create_directories(parent));
    }
    // EEXIST is accepted because another process may have created the directory since the stat
    // above.
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return std::unexpected(io_error(errno));
    return {};
}

IoResult<FileLock> FileLock::acquire(const std::string& path, std::chrono::milliseconds patience,
                                     const std::function<void()>& on_wait,
                                     const std::function<bool()>& stop) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(io_error(errno));
    FdGuard guard{fd};
    auto deadline = std::chrono::steady_clock::now() + patience;
    bool told = false;
    auto pause = std::chrono::milliseconds(20);
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return std::unexpected(io_error(errno));
        if (stop && stop()) return std::unexpected(io_error(ECANCELED));
        if (!told && std::chrono::steady_clock::now() >= deadline) {
            told = true;
            if (on_wait) on_wait();
            if (!stop) {
                // Nobody can call the wait off: block until the holder lets go.
                while (flock(fd, LOCK_EX) != 0) {
                    if (errno != EINTR) return std::unexpected(io_error(errno));
                }
                break;
            }
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(100));
    }
    return FileLock(guard.release());
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        // Gives up the lock held so far before taking over the other one.
        if (fd_ >= 0) close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

FileLock::~FileLock() {
    if (fd_ >= 0) close(fd_);  // closing the last descriptor releases the lock
}

std::string parent_path(const std::string& path) {
    std::size_t end = path.size();
    while (end > 1 && path[end - 1] == '/') --end;
    // Trailing slashes are left out of the search: "a/b/" gives "a", "/a" gives "/", and "a" gives
    // "".
    std::size_t slash = path.rfind('/', end - 1);
    if (slash == std::string::npos) return {};
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string join(const std::string& base, const std::string& rel) {
    if (rel.empty()) return base;
    if (rel.front() == '/') return rel;
    if (base.empty()) return rel;
    if (base.back() == '/') return base + rel;
    return base + "/" + rel;
}

}  // namespace trelvanic::fs
