/*
 * Walks a directory tree and hands its entries to a visitor. walk() checks and visits the start
 * itself, then Walk::contents lists a directory into memory, closes it, and visits and descends
 * into its children one after another. A single path string is shared by all levels of the
 * recursion: each level appends a child's name and cuts the string back to its own length
 * afterwards.
 */
#include "fs/walker.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "fs/io.hpp"

namespace trelvanic::fs {

namespace {

struct Walk {
    const Visitor& visit;
    const ErrorHandler& on_error;
    WalkOptions options;

    void report(const std::string& path, int err) {
        on_error(path, fmt::format("IO error for operation on {}: {}", path, os_error_text(err)));
    }

    // Reads the directory open at `fd` (owned here) whole and closes it, then walks
    // its entries: one directory is open at a time, whatever the depth.
    void contents(int fd, std::string& path, std::size_t depth) {
        struct Child {
            std::string name;
            EntryType type;
            std::int64_t mtime_ns;
            bool mtime_known;
        };
        std::vector<Child> children;
        {
            DirectoryReader dir(fd);
            DirectoryReader::Item de{};
            while (dir.next(de)) {
                Child child{std::string(de.name), type_of_dirent(de.d_type), 0, false};
                // Costs a stat per entry, so it is done only when the listing gives no type or a
                // file's time is wanted.
                if (de.d_type == DT_UNKNOWN || (options.file_mtimes && de.d_type == DT_REG)) {
                    struct stat st {};
                    // An entry that cannot be examined, for instance because it was deleted after
                    // being listed, is left out without a report.
                    if (fstatat(dir.fd(), child.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                    child.type = type_of_mode(st.st_mode);
                    if (child.type == EntryType::File && options.file_mtimes) {
                        child.mtime_ns = mtime_of(st);
                        child.mtime_known = true;
                    }
                }
                children.push_back(std::move(child));
            }
            if (dir.error() != 0) report(path, dir.error());
        }  // closed before descending
        const std::size_t base = path.size();
        for (const Child& child : children) {
            path.resize(base);
            // A start of "/" already ends in a slash, so its child is "/etc" and not "//etc".
            if (base == 0 || path.back() != '/') path.push_back('/');
            path += child.name;
            // Both views point into the shared path, so they hold during the visit but not after
            // the path changes; a visitor copies what it keeps.
            Entry e{path,           std::string_view(path).substr(path.size() - child.name.size()),
                    child.type,     depth + 1,
                    child.mtime_ns, child.mtime_known};
            bool descend = visit(e);
            if (e.type == EntryType::Directory && descend) {
                // Refuses a link, in case the directory was replaced by one since it was listed.
                // The descriptor then belongs to contents().
                int child_fd = open_directory(path, false);
                if (child_fd < 0) {
                    report(path, errno);
                } else {
                    contents(child_fd, path, depth + 1);
                }
            }
        }
        path.resize(base);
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
    // A start ending in a slash, such as "dir/", has nothing after it, so the whole path serves as
    // the name.
    if (name.empty()) name = path;
    Entry root{path, name, type_of_mode(st.st_mode), 0};
    if (!visit(root) || root.type != EntryType::Directory) return;
    // Follows a link, as the stat above did: only the start may be one.
    int fd = open_directory(start, true);
    if (fd < 0) {
        w.report(start, errno);
        return;
    }
    w.contents(fd, path, 0);
}

}  // namespace trelvanic::fs
