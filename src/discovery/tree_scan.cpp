#include "discovery/tree_scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "base/parallel.hpp"
#include "base/paths.hpp"
#include "config/package_spec.hpp"
#include "discovery/discover.hpp"
#include "fs/directory.hpp"
#include "fs/io.hpp"
#include "model/layout.hpp"

namespace trelvanic::discovery {

namespace {}  // namespace

std::string io_message(const std::string& path, int err) {
    return fmt::format("IO error for operation on {}: {}", path, fs::os_error_text(err));
}

bool is_spec_name(std::string_view name) {
    return name == config::PACKAGE_SPEC_FILE;
}

// An excluded root rules out entering excluded directories for their times, so such a scan goes
// below its root only when skipped directories are counted.
bool scan_enters(DirKind kind, const ScanOptions& options) {
    switch (kind) {
        case DirKind::Normal:
            return true;
        case DirKind::Excluded:
            return options.count_skipped || (options.mod_times && !options.root_excluded);
        case DirKind::State:
            return options.count_skipped;
    }
    return false;
}

// A kind other than Normal is inherited by the whole subtree, so a directory src inside an
// Excluded one is Excluded too. The state directory is recognised only directly under a Normal
// root, and before the skip names are tried, so State wins if both match.
DirKind kind_of_child(DirKind parent, bool parent_is_root, std::string_view name) {
    if (parent != DirKind::Normal) return parent;
    if (parent_is_root && name == layout::STATE_DIR) return DirKind::State;
    if (layout::is_skip_dir(name)) return DirKind::Excluded;
    return DirKind::Normal;
}

TimeWindow TimeWindow::top(const ScanOptions& options) {
    TimeWindow window{{}, -1, options.time_limits == nullptr, false};
    window.enter(options);
    return window;
}

// Called on the parent's window, so limit is still the parent's here. With limit 100 and a newest
// own file of 150 in the parent, the child starts out satisfied. Paths grow from "" to "a" to
// "a/b", the form in which the limits are looked up. Without limits the window is passed down
// unchanged.
TimeWindow TimeWindow::child(const std::string& name, const ScannedDir& parent,
                             const ScanOptions& options) const {
    if (options.time_limits == nullptr) return *this;
    TimeWindow next{rel.empty() ? name : rel + "/" + name, limit, needed,
                    satisfied || (parent.timed && parent.newest_ns > limit)};
    next.enter(options);
    return next;
}

// A directory with a limit of its own needs its own answer, so what an enclosing directory already
// satisfied is reset. Taking the maximum keeps the limit from falling on the way down: 100 outside
// and 80 here stays 100, so a file beyond it is past both.
void TimeWindow::enter(const ScanOptions& options) {
    if (options.time_limits == nullptr) return;
    auto it = options.time_limits->find(rel);
    if (it == options.time_limits->end()) return;
    needed = true;
    satisfied = false;
    limit = std::max(limit, it->second);
}

std::optional<std::pair<std::uint32_t, TimeWindow>> admit_child(ScanResult& out, std::uint32_t parent,
                                                                const TimeWindow& window,
                                                                const std::string& name, DirKind kind,
                                                                std::size_t entry,
                                                                const ScanOptions& options) {
    // Counted before the checks below, so a skip directory counts even when it is not entered.
    if (layout::is_skip_dir(name)) ++out.dirs_skipped;
    if (!scan_enters(kind, options)) return std::nullopt;
    TimeWindow next = window.child(name, out.dirs[parent], options);
    if (!next.worth_entering(kind, options)) return std::nullopt;
    auto index = static_cast<std::uint32_t>(out.dirs.size());
    ScannedDir record;
    record.parent = parent;
    record.kind = kind;
    record.name = name;
    out.dirs.push_back(std::move(record));
    // Looked up by index again because the push may have moved the records. With 5 records before
    // the push the new index is 5 and the link is 6, which leaves 0 for "no record".
    if (entry != SIZE_MAX) out.dirs[parent].entries[entry].dir = index + 1;
    return std::pair{index, std::move(next)};
}

namespace {

class Scanner {
  public:
    Scanner(const std::string& root, const ScanOptions& options) : options_(options) {
        ScannedDir top;
        std::size_t slash = root.find_last_of('/');
        // "/tmp/x" gives "x"; a root without a slash or ending in one, such as "/", is kept whole.
        top.name = slash == std::string::npos || slash + 1 == root.size() ? root : root.substr(slash + 1);
        top.kind = options.root_excluded ? DirKind::Excluded : DirKind::Normal;
        if (layout::is_skip_dir(top.name)) ++result_.dirs_skipped;
        result_.dirs.push_back(std::move(top));
        Pending first{0, root, TimeWindow::top(options)};
        // If the root is not entered the queue stays empty, and the result is the root's bare
        // record.
        if (scan_enters(result_.dirs.front().kind, options_)) queue_.push_back(std::move(first));
    }

    ScanResult run() {
        unsigned threads = options_.threads;
        if (threads == 0) threads = parallel::default_threads();
        std::vector<std::thread> pool;
        for (unsigned i = 1; i < threads; ++i) pool.emplace_back([this] { work(); });
        work();
        for (auto& t : pool) t.join();
        return std::move(result_);
    }

  private:
    struct Pending {
        std::uint32_t index;
        std::string path;
        TimeWindow window;
    };

    struct Child {
        std::size_t entry;  // position in entries, or SIZE_MAX when entries are not kept
        std::string name;
        DirKind kind;
    };

    void work() {
        std::unique_lock lock(mutex_);
        while (true) {
            ready_.wait(lock, [this] { return !queue_.empty() || active_ == 0; });
            if (queue_.empty()) return;
            Pending job = std::move(queue_.back());
            queue_.pop_back();
            // Read into a record of this thread's own: the shared list may grow meanwhile.
            ScannedDir read_dir;
            read_dir.kind = result_.dirs[job.index].kind;
            ++active_;
            lock.unlock();
            std::vector<Child> children = read(read_dir, job);
            lock.lock();
            {
                ScannedDir& dir = result_.dirs[job.index];
                dir.entries = std::move(read_dir.entries);
                dir.stats = std::move(read_dir.stats);
                dir.newest_ns = read_dir.newest_ns;
                dir.timed = read_dir.timed;
                dir.error = std::move(read_dir.error);
                dir.error_code = read_dir.error_code;
                dir.opened = read_dir.opened;
            }
            for (auto& child : children) {
                auto admitted = admit_child(result_, job.index, job.window, child.name, child.kind,
                                            child.entry, options_);
                if (!admitted) continue;
                Pending next{admitted->first, job.path, std::move(admitted->second)};
                if (next.path.empty() || next.path.back() != '/') next.path.push_back('/');
                next.path += child.name;
                queue_.push_back(std::move(next));
            }
            --active_;
            ready_.notify_all();
        }
    }

    // Reads one directory whole; returns its subdirectories.
    std::vector<Child> read(ScannedDir& dir, const Pending& job) {
        const bool is_root = job.index == 0;
        const std::string& path = job.path;
        std::vector<Child> children;
        int fd = fs::open_directory(path, is_root);
        if (fd < 0) {
            dir.error_code = errno;
            dir.error = io_message(path, errno);
            return children;
        }
        fs::DirectoryReader stream(fd);
        dir.opened = true;
        const bool keep = dir.kind == DirKind::Normal;
        const bool stat_all = keep && options_.stat_files;
        bool times = job.window.timed(dir.kind, options_);
        dir.timed = times;
        fs::DirectoryReader::Item de{};
        while (stream.next(de)) {
            std::string_view name = de.name;
            fs::EntryType type = fs::type_of_dirent(de.d_type);
            bool counts = times && paths::counts_as_package_file(name);
            bool wanted = stat_all && paths::counts_as_package_file(name) && type != fs::EntryType::Directory;
            fs::FileStat kept;
            if (de.d_type == DT_UNKNOWN || wanted || (counts && type == fs::EntryType::File)) {
                struct stat st {};
                // The name ends in the reader's buffer with its terminating NUL.
                if (fstatat(stream.fd(), name.data(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                    continue;  // gone meanwhile
                type = fs::type_of_mode(st.st_mode);
                if (stat_all && paths::counts_as_package_file(name) && type != fs::EntryType::Directory)
                    kept = fs::FileStat::of(st);
                if (counts && type == fs::EntryType::File) {
                    std::int64_t ns = fs::mtime_of(st);
                    dir.newest_ns = std::max(dir.newest_ns, ns);
                    // Past every enclosing limit: the rest cannot change the answer.
                    if (options_.time_limits != nullptr && dir.newest_ns > job.window.limit) times = false;
                }
            }
            std::size_t at = SIZE_MAX;
            if (keep && (options_.file_entries || type == fs::EntryType::Directory || is_spec_name(name) ||
                         (!options_.member_manifest.empty() && name == options_.member_manifest))) {
                at = dir.entries.size();
                dir.entries.push_back(ScannedEntry{std::string(name), type, 0});
                if (stat_all) dir.stats.push_back(kept);
            }
            if (type == fs::EntryType::Directory) {
                children.push_back(Child{at, std::string(name), kind_of_child(dir.kind, is_root, name)});
            }
        }
        if (stream.error() != 0) {
            dir.error_code = stream.error();
            dir.error = io_message(path, stream.error());
        }
        return children;
    }

    ScanOptions options_;
    ScanResult result_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::vector<Pending> queue_;
    unsigned active_ = 0;
};

}  // namespace

ScanResult scan_tree(const std::string& root, const ScanOptions& options) {
    return Scanner(root, options).run();
}

}  // namespace trelvanic::discovery
