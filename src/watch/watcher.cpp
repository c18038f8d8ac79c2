/*
 * Gathers changed paths from watchman or from inotify behind one interface. Each backend supplies
 * a file descriptor to poll and a take step that moves what has arrived into a set of changes; the
 * base class builds the waiting and the filtering on top. Paths collected during a run are kept
 * pending and seed the next wait. An overflow flag travels with the paths and means that the list
 * may be incomplete.
 */
#include "watch/watcher.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <unordered_set>

#include "discovery/discover.hpp"
#include "execution/interrupt.hpp"
#include "fs/directory.hpp"
#include "fs/io.hpp"
#include "model/layout.hpp"
#include "watchman/watchman_tree.hpp"

namespace trelvanic::watch {

// Keeps each path once, in order of first arrival. The state directory is left out here for both
// backends, so writes there cannot start a round.
void Changes::add(std::string path) {
    if (layout::in_state_dir(path)) return;
    if (seen_.insert(path).second) paths.push_back(std::move(path));
}

// Returns once changes exist and the quiet period has passed without new ones, or as soon as a
// signal is seen. With nothing pending it waits without limit.
std::expected<Changes, std::string> ChangeWatcher::wait(int quiet_ms) {
    Changes changes = std::move(pending_);
    // A moved-from object has no certain content, so it is replaced; leftover seen paths would
    // make later changes vanish as duplicates.
    pending_ = Changes{};
    execution::InterruptScope scope;
    auto deadline = std::chrono::steady_clock::time_point::max();
    if (!changes.paths.empty() || changes.overflow) {
        // Changes left from a run need no new event to end this wait, only the quiet period.
        deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(quiet_ms);
    }
    while (true) {
        if (int signal = execution::interrupt_signal(); signal != 0) {
            changes.signal = signal;
            return changes;
        }
        std::size_t before = changes.paths.size();
        bool overflow_before = changes.overflow;
        // Taken before the deadline is tested, so changes that are already queued can still extend
        // the wait.
        if (auto taken = take(changes); !taken) return std::unexpected(taken.error());
        auto now = std::chrono::steady_clock::now();
        if (changes.paths.size() != before || changes.overflow != overflow_before) {
            deadline = now + std::chrono::milliseconds(quiet_ms);
        }
        int timeout = -1;
        if (deadline != std::chrono::steady_clock::time_point::max()) {
            if (now >= deadline) return changes;
            // The cast cuts off fractions: with 0.4 ms left it gives 0, and poll would spin until
            // the deadline. The added millisecond makes it sleep past that point.
            timeout = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1);
        }
        // The second descriptor lets a signal end the poll even if it arrives just after the check
        // at the top of the loop.
        pollfd fds[2] = {{fd(), POLLIN, 0}, {execution::signal_wake_fd(), POLLIN, 0}};
        int ready = poll(fds, 2, timeout);
        // An interrupted poll is no failure; the loop goes round and looks at the signal.
        if (ready < 0 && errno != EINTR) return std::unexpected(fs::os_error_text(errno));
        // Left undrained, the descriptor would stay readable and each later poll would return at
        // once.
        if (fds[1].revents != 0) execution::drain_signal_wake_fd();
    }
}

// Moves what has changed so far into the pending set, except the paths `drop` claims. The filter
// is applied now and not at the next wait, so the caller's state at this moment decides.
std::expected<void, std::string> ChangeWatcher::collect(const std::function<bool(const std::string&)>& drop) {
    // Changes still held by the backend must arrive first, or they would be judged by a later
    // state of the caller.
    if (auto synced = sync(); !synced) return synced;
    Changes taken;
    if (auto took = take(taken); !took) return took;
    // Kept whatever `drop` says, since the lost paths cannot be shown to it.
    if (taken.overflow) pending_.overflow = true;
    for (auto& path : taken.paths) {
        if (!drop(path)) pending_.add(std::move(path));
    }
    return {};
}

namespace {

// Receives changes as messages the service sends unasked. The one connection carries both these
// and the answers to commands.
class WatchmanWatcher : public ChangeWatcher {
  public:
    explicit WatchmanWatcher(std::unique_ptr<watchman::WatchmanTree> tree) : tree_(std::move(tree)) {}

    std::expected<void, std::string> subscribe() {
        // The subscription name must be the one that sync flushes, hence the shared constant.
        auto answer = tree_->client().command(
            json::Value::array({"subscribe", tree_->watch_root(), NAME, tree_->changes_query()}));
        if (!answer) return std::unexpected(answer.error());
        return {};
    }

    std::string_view name() const override { return "watchman"; }

  protected:
    int fd() const override { return tree_->client().fd(); }

    // The service holds changes back until the tree settles; this has it send them.
    std::expected<void, std::string> sync() override {
        json::Value options{{"sync_timeout", 3000}, {"subscriptions", json::Value::array({NAME})}};
        auto answer = tree_->client().command(
            json::Value::array({"flush-subscriptions", tree_->watch_root(), options}));
        if (!answer) return std::unexpected(answer.error());
        return {};
    }

    std::expected<void, std::string> take(Changes& into) override {
        while (true) {
            auto message = tree_->client().next_unilateral(0);
            if (!message) return std::unexpected(message.error());
            // No message left: the connection is emptied and control returns to the caller.
            if (!*message) return {};
            const json::Value& pdu = **message;
            if (!pdu.contains("subscription")) continue;
            bool fresh = pdu.contains("is_fresh_instance") && pdu["is_fresh_instance"] == true;
            if (fresh && !initial_seen_) {
                initial_seen_ = true;  // the answer to subscribing: nothing changed yet
                continue;
            }
            // Also set by an ordinary message, so a fresh instance after that counts as a recrawl
            // and not as the opening answer.
            initial_seen_ = true;
            if (fresh) into.overflow = true;  // recrawled: what changed is not known
            for (auto& path : watchman::WatchmanTree::changed_paths(pdu)) into.add(std::move(path));
        }
    }

  private:
    static constexpr const char* NAME = "trelv-watch";
    std::unique_ptr<watchman::WatchmanTree> tree_;
    bool initial_seen_ = false;
};

// Keeps one watch per directory, since inotify does not look below the directory it is given.
// Events carry only a watch number and an entry name, and the map turns the number back into a
// path relative to the root.
class InotifyWatcher : public ChangeWatcher {
  public:
    InotifyWatcher(int fd, std::string root) : fd_(fd), root_(std::move(root)) {}
    ~InotifyWatcher() override { close(fd_); }

    std::string_view name() const override { return "inotify"; }

    // Watches `rel` and every directory below it (not the state directory, not
    // through symbolic links); directories read whole, one open at a time.
    std::expected<void, std::string> add_tree(const std::string& rel) {
        // A stack instead of recursion, so depth costs no call frames and each directory is closed
        // before the next is opened.
        std::vector<std::string> pending{rel};
        while (!pending.empty()) {
            std::string at = std::move(pending.back());
            pending.pop_back();
            if (layout::in_state_dir(at)) continue;
            std::string path = at.empty() ? root_ : root_ + "/" + at;
            int wd = inotify_add_watch(fd_, path.c_str(), MASK);
            if (wd < 0) {
                // The limit on watches is the one failure that ends the walk: going on would leave
                // parts of the tree unwatched without notice.
                if (errno == ENOSPC) {
                    return std::unexpected(std::string(
                        "too many directories for inotify: raise fs.inotify.max_user_watches, or let "
                        "watchman watch the repository"));
                }
                continue;  // gone meanwhile, or unreadable
            }
            // For a directory already watched, the kernel returns the same number. After a rename
            // inside the tree this line therefore replaces the old path with the new one.
            paths_[wd] = at;
            int dir = fs::open_directory(path, at.empty());
            if (dir < 0) continue;
            fs::DirectoryReader reader(dir);
            fs::DirectoryReader::Item item{};
            while (reader.next(item)) {
                // Some filesystems do not report the type. Such entries are tried as well, and
                // IN_ONLYDIR makes the watch fail for those that are not directories.
                if (item.d_type == DT_DIR || item.d_type == DT_UNKNOWN) {
                    pending.push_back(at.empty() ? std::string(item.name)
                                                 : at + "/" + std::string(item.name));
                }
            }
        }
        return {};
    }

  protected:
    int fd() const override { return fd_; }

    std::expected<void, std::string> take(Changes& into) override {
        // Aligned because events are read in place through a cast pointer. The size leaves ample
        // room for the longest single event, and the kernel hands over whole events only.
        alignas(inotify_event) char buffer[64 * 1024];
        while (true) {
            ssize_t n = read(fd_, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            // The descriptor is non-blocking, so this is the normal end: the queue is empty.
            if (n < 0 && errno == EAGAIN) return {};
            if (n <= 0) return std::unexpected(fs::os_error_text(errno));
            for (char* at = buffer; at < buffer + n;) {
                auto* event = reinterpret_cast<inotify_event*>(at);
                // Advanced before any `continue`, or a skipped event would be read again forever.
                // The length covers the padded name.
                at += sizeof(inotify_event) + event->len;
                // Tested before the lookup because an overflow event has watch number -1, which no
                // directory owns.
                if ((event->mask & IN_Q_OVERFLOW) != 0) {
                    into.overflow = true;
                    continue;
                }
                auto it = paths_.find(event->wd);
                if (it == paths_.end()) continue;
                // The kernel has ended this watch, so the number must no longer lead to a path.
                if ((event->mask & IN_IGNORED) != 0) {
                    paths_.erase(it);
                    continue;
                }
                // A copy, because add_tree may insert into the map and invalidate the iterator.
                std::string path = it->second;
                // Without a name the event concerns the watched directory itself, and its own path
                // is reported.
                if (event->len > 0 && event->name[0] != '\0') {
                    path = path.empty() ? std::string(event->name) : path + "/" + event->name;
                }
                if (layout::in_state_dir(path)) continue;
                // A directory that appears needs watches for its whole subtree; one moved in may
                // already hold many levels.
                if ((event->mask & IN_ISDIR) != 0 && (event->mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
                    if (auto added = add_tree(path); !added) return added;
                }
                into.add(std::move(path));
            }
        }
    }

  private:
    // The last three are options, not events: directories only, no following of links, and no
    // events for entries already unlinked.
    static constexpr std::uint32_t MASK = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM |
                                          IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF |
                                          IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;
    int fd_;
    std::string root_;
    std::unordered_map<int, std::string> paths_;
};

}  // namespace

std::expected<std::unique_ptr<ChangeWatcher>, std::string> watch_with_watchman(const std::string& root) {
    auto tree = watchman::WatchmanTree::open(root);
    if (!tree) return std::unexpected(tree.error());
    auto watcher = std::make_unique<WatchmanWatcher>(std::move(*tree));
    // A refused subscription is returned as text, and the tree is released with the watcher.
    if (auto subscribed = watcher->subscribe(); !subscribed)
        return std::unexpected(fmt::format("watchman failed: {}", subscribed.error()));
    return watcher;
}

std::expected<std::unique_ptr<ChangeWatcher>, std::string> watch_with_inotify(const std::string& root) {
    // Non-blocking so that take can read until the queue is empty; close-on-exec keeps the
    // descriptor out of the programs that tasks start.
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return std::unexpected(fmt::format("inotify: {}", fs::os_error_text(errno)));
    // The watcher owns the descriptor before the walk begins, so a failed walk closes it on
    // return.
    auto watcher = std::make_unique<InotifyWatcher>(fd, root);
    if (auto added = watcher->add_tree(""); !added) return std::unexpected(added.error());
    return watcher;
}

}  // namespace trelvanic::watch
