#include "fs/beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <utility>

#include "fs/file.hpp"

namespace trelvanic::fs {

namespace {

// Whether openat2 is worth trying: cleared for good once the kernel (or a seccomp
// filter) says it does not know the call.
std::atomic<bool> openat2_known{true};

// `dir_fd`'s directory `rel` through openat2 without following any link and without
// leaving it; -1 with errno set, ENOSYS when the call is not there.
int open_with_openat2(int dir_fd, const std::string& rel) {
#ifdef SYS_openat2
    // Relaxed order is enough: the flag guards no other data, and a thread that sees the old value
    // only makes one more attempt.
    if (openat2_known.load(std::memory_order_relaxed)) {
        open_how how{};
        how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
        int fd = static_cast<int>(syscall(SYS_openat2, dir_fd, rel.c_str(), &how, sizeof how));
        if (fd >= 0) return fd;
        // Other errors are real answers about the path and go to the caller; these two switch the
        // process to the segment walk.
        if (errno != ENOSYS && errno != EPERM) return -1;
        openat2_known.store(false, std::memory_order_relaxed);
    }
#else
    (void)dir_fd;
    (void)rel;
#endif
    errno = ENOSYS;
    return -1;
}

IoError in_the_way(std::string_view rel, const char* what) {
    return IoError{ENOTDIR, std::string(what) + " stands at '" + std::string(rel) + "'"};
}

}  // namespace

// Accepts "a/b" but refuses "", "/a", "a//b", "a/" and "../a". For "a/" the last segment starts at
// 2 and is empty. A NUL is refused because c_str() would end the path there.
bool is_plain_relative_path(std::string_view path) {
    if (path.empty() || path.front() == '/') return false;
    std::size_t start = 0;
    while (true) {
        std::size_t slash = path.find('/', start);
        std::string_view segment =
            path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (segment.empty() || segment == "." || segment == ".." ||
            segment.find('\0') != std::string_view::npos)
            return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

IoResult<StagedWrites> StagedWrites::open(const std::string& dir) {
    // O_NOFOLLOW covers the last component of dir only; links earlier in the path are followed.
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(io_error(errno));
    return StagedWrites(fd);
}

// A dir_fd_ of -1 marks the source as empty: its destructor returns at once, so one object alone
// cleans up.
StagedWrites::StagedWrites(StagedWrites&& other) noexcept
    : dir_fd_(std::exchange(other.dir_fd_, -1)),
      last_parent_(std::move(other.last_parent_)),
      last_fd_(std::exchange(other.last_fd_, -1)),
      staged_(std::move(other.staged_)),
      created_(std::move(other.created_)),
      committed_(other.committed_) {
    other.staged_.clear();
    other.created_.clear();
}

StagedWrites::~StagedWrites() {
    if (dir_fd_ < 0) return;
    for (const auto& s : staged_) {
        // An empty name means commit has already renamed this one.
        if (s.temporary.empty()) continue;
        if (auto fd = directory(s.parent, false)) unlinkat(*fd, s.temporary.c_str(), 0);
    }
    if (last_fd_ >= 0) close(last_fd_);
    if (!committed_) {
        // Newest first: a directory made inside another made here goes before it.
        for (auto it = created_.rbegin(); it != created_.rend(); ++it) {
            auto slash = it->rfind('/');
            std::string parent = slash == std::string::npos ? std::string() : it->substr(0, slash);
            std::string name = slash == std::string::npos ? *it : it->substr(slash + 1);
            auto fd = open_directory(parent, false);
            if (!fd) continue;
            // This removes empty directories only, so one that holds files by now stays.
            unlinkat(*fd, name.c_str(), AT_REMOVEDIR);
            close(*fd);
        }
    }
    close(dir_fd_);
}

// The caller owns the returned descriptor and has to close it. An empty rel gives a duplicate of
// dir_fd_, so closing it leaves the original open.
IoResult<int> StagedWrites::open_directory(std::string_view rel, bool create) {
    if (rel.empty()) {
        int fd = fcntl(dir_fd_, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) return std::unexpected(io_error(errno));
        return fd;
    }
    std::string path(rel);
    int fd = open_with_openat2(dir_fd_, path);
    if (fd >= 0) return fd;
    if (errno == ELOOP || errno == EXDEV) return std::unexpected(in_the_way(rel, "a symbolic link"));
    if (errno == ENOTDIR) return std::unexpected(in_the_way(rel, "a file or a symbolic link"));
    // ENOENT goes on to the walk as well, since that is where missing directories are created;
    // without create, the walk reports it again.
    if (errno != ENOSYS && errno != ENOENT) return std::unexpected(io_error(errno));

    // One segment at a time, none of them followed if it is a link.
    int current = fcntl(dir_fd_, F_DUPFD_CLOEXEC, 0);
    if (current < 0) return std::unexpected(io_error(errno));
    std::size_t start = 0;
    while (start < path.size()) {
        std::size_t slash = path.find('/', start);
        std::size_t end = slash == std::string::npos ? path.size() : slash;
        std::string segment = path.substr(start, end - start);
        int next = openat(current, segment.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT && create) {
            if (mkdirat(current, segment.c_str(), 0755) == 0) {
                // Recorded as the path from the top: for "a/b/c" with only "a" present, "a/b" and
                // then "a/b/c" are added, parents before children.
                created_.push_back(path.substr(0, end));
            } else if (errno != EEXIST) {  // made meanwhile by someone else: theirs, not removed
                int error = errno;
                close(current);
                return std::unexpected(io_error(error));
            }
            // Also reached when someone else made the entry first, so it is opened with the same
            // refusal of links.
            next = openat(current, segment.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        // Saved before close, which may change errno.
        int error = errno;
        close(current);
        if (next < 0) {
            std::string_view so_far = rel.substr(0, end);
            if (error == ELOOP) return std::unexpected(in_the_way(so_far, "a symbolic link"));
            if (error == ENOTDIR) return std::unexpected(in_the_way(so_far, "a file or a symbolic link"));
            return std::unexpected(io_error(error));
        }
        current = next;
        start = end + 1;
    }
    return current;
}

IoResult<int> StagedWrites::directory(const std::string& parent, bool create) {
    if (last_fd_ >= 0 && parent == last_parent_) return last_fd_;
    auto fd = open_directory(parent, create);
    if (!fd) return fd;
    // What an earlier restore that was killed left here goes first.
    if (create) remove_stale_temporaries(*fd);
    if (last_fd_ >= 0) close(last_fd_);
    last_fd_ = *fd;
    last_parent_ = parent;
    return last_fd_;
}

IoResult<void> StagedWrites::stage(std::string_view rel, std::string_view bytes, mode_t mode) {
    if (!is_plain_relative_path(rel))
        return std::unexpected(IoError{EINVAL, "not a path below the directory"});
    auto slash = rel.rfind('/');
    std::string_view parent = slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
    std::string name(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
    if (name.size() > NAME_MAX) return std::unexpected(io_error(ENAMETOOLONG));
    auto dir = directory(std::string(parent), true);
    if (!dir) return std::unexpected(dir.error());
    int dir_fd = *dir;
    Staged staged{std::string(parent), {}, name};
    auto fail = [&](IoError error) -> IoResult<void> {
        if (!staged.temporary.empty()) unlinkat(dir_fd, staged.temporary.c_str(), 0);
        return std::unexpected(std::move(error));
    };
    struct stat st {};
    if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) return fail(in_the_way(rel, "a symbolic link"));
        if (!S_ISREG(st.st_mode)) return fail(in_the_way(rel, "something other than a file"));
    } else if (errno != ENOENT) {
        return fail(io_error(errno));
    }
    for (int attempt = 0;; ++attempt) {
        std::string temporary = std::string(TEMPORARY_PREFIX) + "restore-" + std::to_string(getpid()) + "-" +
                                std::to_string(staged_.size()) + "-" + std::to_string(attempt);
        int fd =
            openat(dir_fd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno == EEXIST && attempt < 100) continue;
        if (fd < 0) return fail(io_error(errno));
        staged.temporary = std::move(temporary);
        auto written = write_all(fd, bytes);
        int error = !written ? 0 : (fchmod(fd, mode & 07777) != 0 ? errno : 0);
        if (close(fd) != 0 && written && error == 0) error = errno;
        if (!written) return fail(written.error());
        if (error != 0) return fail(io_error(error));
        break;
    }
    staged_.push_back(std::move(staged));
    return {};
}

IoResult<void> StagedWrites::commit() {
    // Every target is looked at again first: nothing is renamed unless all can be.
    for (const auto& s : staged_) {
        auto fd = directory(s.parent, false);
        if (!fd) return std::unexpected(fd.error());
        struct stat st {};
        if (fstatat(*fd, s.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode))
            return std::unexpected(
                in_the_way(s.parent.empty() ? s.name : s.parent + "/" + s.name,
                           S_ISLNK(st.st_mode) ? "a symbolic link" : "something other than a file"));
    }
    for (auto& s : staged_) {
        auto fd = directory(s.parent, false);
        if (!fd) return std::unexpected(fd.error());
        // Source and target share a directory, so the rename replaces an existing file in one
        // step. If the same path was staged twice, the later one wins.
        if (renameat(*fd, s.temporary.c_str(), *fd, s.name.c_str()) != 0)
            return std::unexpected(io_error(errno));
        s.temporary.clear();
    }
    // Set only after the last rename, so the destructor keeps the created directories.
    committed_ = true;
    return {};
}

}  // namespace trelvanic::fs
