#include "fs/directory.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace trelvanic::fs {

EntryType type_of_mode(mode_t mode) {
    if (S_ISDIR(mode)) return EntryType::Directory;
    if (S_ISLNK(mode)) return EntryType::Symlink;
    if (S_ISREG(mode)) return EntryType::File;
    return EntryType::Other;
}

EntryType type_of_dirent(unsigned char d_type) {
    switch (d_type) {
        case DT_DIR:
            return EntryType::Directory;
        case DT_LNK:
            return EntryType::Symlink;
        case DT_REG:
            return EntryType::File;
        default:
            return EntryType::Other;
    }
}

// 2 s and 5 ns become 2000000005; the cast comes first so that the product is computed in 64 bits.
std::int64_t mtime_of(const struct stat& st) {
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

FileStat FileStat::of(const struct stat& st) {
    return FileStat{static_cast<std::uint64_t>(st.st_size), mtime_of(st),
                    static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec,
                    static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint32_t>(st.st_mode)};
}

struct stat FileStat::to_stat() const {
    struct stat st {};
    st.st_size = static_cast<off_t>(size);
    st.st_mtim = {static_cast<time_t>(mtime_ns / 1'000'000'000), static_cast<long>(mtime_ns % 1'000'000'000)};
    st.st_ctim = {static_cast<time_t>(ctime_ns / 1'000'000'000), static_cast<long>(ctime_ns % 1'000'000'000)};
    st.st_ino = static_cast<ino_t>(inode);
    st.st_mode = static_cast<mode_t>(mode);
    return st;
}

namespace {

constexpr long READ_BUFFER_BYTES = 32 * 1024;

}  // namespace

DirectoryReader::DirectoryReader(int fd) : fd_(fd), buffer_(new char[READ_BUFFER_BYTES]) {}

DirectoryReader::~DirectoryReader() {
    close(fd_);
}

bool DirectoryReader::next(Item& item) {
    while (true) {
        if (offset_ >= filled_) {
            // An error is remembered, so later calls return false without asking the kernel again.
            if (error_ != 0) return false;
            long n = syscall(SYS_getdents64, fd_, buffer_.get(), READ_BUFFER_BYTES);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (n < 0) error_ = errno;
                filled_ = offset_ = 0;
                return false;
            }
            filled_ = n;
            offset_ = 0;
        }
        // glibc's dirent64 has the layout of the kernel's records (its readdir64 hands them out as they are).
        const auto* record = reinterpret_cast<const struct dirent64*>(buffer_.get() + offset_);
        // Records differ in length, so d_reclen gives the step; it is taken before "." and ".."
        // are skipped, or the loop would meet them again.
        offset_ += record->d_reclen;
        std::string_view name(record->d_name);
        if (name == "." || name == "..") continue;
        item = Item{name, record->d_type};
        return true;
    }
}

int open_directory(const std::string& path, bool follow_last) {
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_last ? 0 : O_NOFOLLOW);
    int fd = open(path.c_str(), flags);
    if (fd >= 0 || errno != ENAMETOOLONG) return fd;
    // Too long for one call: a component at a time.
    fd = open(path.starts_with('/') ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (std::size_t start = 0; fd >= 0 && start < path.size();) {
        std::size_t slash = path.find('/', start);
        std::size_t end = slash == std::string::npos ? path.size() : slash;
        std::string part = path.substr(start, end - start);
        // Steps over the slash. In "/a/b" the part "b" moves start to 5, past the size of 4, which
        // marks it as the last.
        start = end + 1;
        if (part.empty()) continue;
        bool last = start >= path.size();
        int next = openat(fd, part.c_str(),
                          O_RDONLY | O_DIRECTORY | O_CLOEXEC | (last && follow_last ? 0 : O_NOFOLLOW));
        // close() may overwrite errno, which tells the caller why openat failed.
        int saved = errno;
        close(fd);
        errno = saved;
        fd = next;
    }
    return fd;
}

}  // namespace trelvanic::fs
