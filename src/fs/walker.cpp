#include "fs/walker.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "fs/io.hpp"

namespace trelvanic::fs {

namespace {

EntryType type_of_mode(mode_t mode) {
    if (S_ISDIR(mode)) return EntryType::Directory;
    if (S_ISLNK(mode)) return EntryType::Symlink;
    if (S_ISREG(mode)) return EntryType::File;
    return EntryType::Other;
}

std::int64_t mtime_of(const struct stat& st) {
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

struct Walk {
    const Visitor& visit;
    const ErrorHandler& on_error;
    WalkOptions options;

    void report(const std::string& path, int err) {
        on_error(path, fmt::format("IO error for operation on {}: {}", path, os_error_text(err)));
    }

    // Reads the directory open at `fd` (owned here) and walks its entries.
    void contents(int fd, std::string& path, std::size_t depth) {
        DIR* dir = fdopendir(fd);
        if (dir == nullptr) {
            int err = errno;
            close(fd);
            report(path, err);
            return;
        }
        struct Child {
            std::string name;
            unsigned char d_type;
        };
        std::vector<Child> children;
        errno = 0;
        while (dirent* de = readdir(dir)) {
            std::string_view n(de->d_name);
            if (n == "." || n == "..") continue;
            children.push_back({std::string(n), de->d_type});
        }
        if (errno != 0) report(path, errno);
        int dfd = dirfd(dir);
        const std::size_t base = path.size();
        for (const Child& child : children) {
            path.resize(base);
            if (base == 0 || path.back() != '/') path.push_back('/');
            path += child.name;
            Entry e{path, std::string_view(path).substr(path.size() - child.name.size()), EntryType::Other,
                    depth + 1};
            bool need_stat = child.d_type == DT_UNKNOWN || (options.file_mtimes && child.d_type == DT_REG);
            if (need_stat) {
                struct stat st {};
                if (fstatat(dfd, child.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                e.type = type_of_mode(st.st_mode);
                if (e.type == EntryType::File && options.file_mtimes) {
                    e.mtime_ns = mtime_of(st);
                    e.mtime_known = true;
                }
            } else {
                switch (child.d_type) {
                    case DT_DIR:
                        e.type = EntryType::Directory;
                        break;
                    case DT_LNK:
                        e.type = EntryType::Symlink;
                        break;
                    case DT_REG:
                        e.type = EntryType::File;
                        break;
                    default:
                        e.type = EntryType::Other;
                        break;
                }
            }
            bool descend = visit(e);
            if (e.type == EntryType::Directory && descend) {
                int child_fd =
                    openat(dfd, child.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (child_fd < 0) {
                    report(path, errno);
                } else {
                    contents(child_fd, path, depth + 1);
                }
            }
        }
        path.resize(base);
        closedir(dir);
    }
};

}  // namespace

void walk(const std::string& start, const Visitor& visit, const ErrorHandler& on_error, WalkOptions options) {
    Walk w{visit, on_error, options};
    struct stat st {};
    if (stat(start.c_str(), &st) != 0) {
        w.report(start, errno);
        return;
    }
    std::string path = start;
    std::size_t slash = path.find_last_of('/');
    std::string_view name =
        slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
    if (name.empty()) name = path;
    Entry root{path, name, type_of_mode(st.st_mode), 0};
    if (!visit(root) || root.type != EntryType::Directory) return;
    int fd = open(start.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        w.report(start, errno);
        return;
    }
    w.contents(fd, path, 0);
}

}  // namespace trelvanic::fs
