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

#include "discovery/discover.hpp"
#include "fs/io.hpp"
#include "fs/walker.hpp"

namespace trelvanic::discovery {

namespace {

std::string io_message(const std::string& path, int err) {
    return fmt::format("IO error for operation on {}: {}", path, fs::os_error_text(err));
}

class Scanner {
  public:
    Scanner(const std::string& root, const ScanOptions& options) : options_(options) {
        ScannedDir top;
        std::size_t slash = root.find_last_of('/');
        top.name = slash == std::string::npos || slash + 1 == root.size() ? root : root.substr(slash + 1);
        top.kind = options.root_excluded ? DirKind::Excluded : DirKind::Normal;
        if (is_skip_dir(top.name)) ++result_.dirs_skipped;
        result_.dirs.push_back(std::move(top));
        Pending first{0, root, {}, -1, options.time_limits == nullptr, false};
        limit_at(first);
        if (enters(result_.dirs.front().kind)) queue_.push_back(std::move(first));
    }

    ScanResult run() {
        unsigned threads = options_.threads;
        if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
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
        std::string rel;     // root-relative, for the time limits
        std::int64_t limit;  // the largest limit of the listed paths enclosing it
        bool needed;         // inside a listed path (always, without limits)
        bool satisfied;      // every enclosing listed path is known to be exceeded
    };

    // A listed path starts here: it needs its own look at every file below.
    void limit_at(Pending& job) const {
        if (options_.time_limits == nullptr) return;
        auto it = options_.time_limits->find(job.rel);
        if (it == options_.time_limits->end()) return;
        job.needed = true;
        job.satisfied = false;
        job.limit = std::max(job.limit, it->second);
    }
    struct Child {
        std::size_t entry;  // position in entries, or SIZE_MAX when entries are not kept
        std::string name;
        DirKind kind;
    };

    bool enters(DirKind kind) const {
        switch (kind) {
            case DirKind::Normal:
                return true;
            case DirKind::Excluded:
                return options_.count_skipped || (options_.mod_times && !options_.root_excluded);
            case DirKind::State:
                return options_.count_skipped;
        }
        return false;
    }

    DirKind kind_of_child(const ScannedDir& parent, bool parent_is_root, std::string_view name) const {
        if (parent.kind != DirKind::Normal) return parent.kind;
        if (parent_is_root && name == STATE_DIR) return DirKind::State;
        if (is_skip_dir(name)) return DirKind::Excluded;
        return DirKind::Normal;
    }

    void work() {
        std::unique_lock lock(mutex_);
        while (true) {
            ready_.wait(lock, [this] { return !queue_.empty() || active_ == 0; });
            if (queue_.empty()) return;
            Pending job = std::move(queue_.back());
            queue_.pop_back();
            ScannedDir& dir = result_.dirs[job.index];
            ++active_;
            lock.unlock();
            std::vector<Child> children = read(dir, job);
            lock.lock();
            for (auto& child : children) {
                if (is_skip_dir(child.name)) ++result_.dirs_skipped;
                if (!enters(child.kind)) continue;
                auto index = static_cast<std::uint32_t>(result_.dirs.size());
                ScannedDir record;
                record.parent = job.index;
                record.kind = child.kind;
                record.name = child.name;
                result_.dirs.push_back(std::move(record));
                if (child.entry != SIZE_MAX) dir.entries[child.entry].dir = index + 1;
                Pending next{index,
                             job.path,
                             options_.time_limits == nullptr ? std::string()
                             : job.rel.empty()               ? child.name
                                                             : job.rel + "/" + child.name,
                             job.limit,
                             job.needed,
                             job.satisfied ||
                                 (options_.time_limits != nullptr && dir.timed && dir.newest_ns > job.limit)};
                if (next.path.empty() || next.path.back() != '/') next.path.push_back('/');
                next.path += child.name;
                limit_at(next);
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
            dir.error = io_message(path, errno);
            return children;
        }
        fs::DirectoryReader stream(fd);
        const bool keep = dir.kind == DirKind::Normal;
        bool times = options_.mod_times && dir.kind != DirKind::State && job.needed && !job.satisfied;
        dir.timed = times;
        fs::DirectoryReader::Item de{};
        while (stream.next(de)) {
            std::string_view name = de.name;
            fs::EntryType type = fs::type_of_dirent(de.d_type);
            bool counts = times && !name.starts_with('.');
            if (de.d_type == DT_UNKNOWN || (counts && type == fs::EntryType::File)) {
                struct stat st {};
                // The name ends in the reader's buffer with its terminating NUL.
                if (fstatat(stream.fd(), name.data(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                    continue;  // gone meanwhile
                type = fs::type_of_mode(st.st_mode);
                if (counts && type == fs::EntryType::File) {
                    std::int64_t ns = fs::mtime_of(st);
                    dir.newest_ns = std::max(dir.newest_ns, ns);
                    // Past every enclosing limit: the rest cannot change the answer.
                    if (options_.time_limits != nullptr && dir.newest_ns > job.limit) times = false;
                }
            }
            std::size_t at = SIZE_MAX;
            if (keep) {
                at = dir.entries.size();
                dir.entries.push_back(ScannedEntry{std::string(name), type, 0});
            }
            if (type == fs::EntryType::Directory) {
                children.push_back(Child{at, std::string(name), kind_of_child(dir, is_root, name)});
            }
        }
        if (stream.error() != 0) dir.error = io_message(path, stream.error());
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
