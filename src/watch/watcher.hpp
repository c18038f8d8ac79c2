#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

// Waits for changes below a repository root, for `trelv --watch`: through a watchman
// subscription when watchman watches the root, else through inotify directly. The
// state directory is never looked at.
namespace trelvanic::watch {

struct Changes {
    std::vector<std::string> paths;  // root-relative, in the order first seen, each once
    bool overflow = false;           // some changes were lost: what changed is not known
    int signal = 0;                  // a stopping signal ended the wait

    // Adds `path` unless it is already there or lies in the state directory.
    void add(std::string path);

  private:
    std::unordered_set<std::string> seen_;
};

class ChangeWatcher {
  public:
    virtual ~ChangeWatcher() = default;

    // Blocks until something changes, then until nothing has changed for `quiet_ms`;
    // returns what changed meanwhile (changes made before the call included). Returns
    // at once, with `signal` set, when a stopping signal arrives. An error text when
    // the watch broke.
    std::expected<Changes, std::string> wait(int quiet_ms);

    // Takes in what changed so far without waiting; it is returned by the next wait(),
    // except the paths for which `drop` says true.
    std::expected<void, std::string> collect(const std::function<bool(const std::string&)>& drop);
    // The paths collect() and earlier calls took in, not yet returned by wait().
    const std::vector<std::string>& pending_paths() const { return pending_.paths; }

    // "watchman" or "inotify".
    virtual std::string_view name() const = 0;

  protected:
    // The descriptor to poll for what take() reads.
    virtual int fd() const = 0;
    // Takes in what is ready without blocking.
    virtual std::expected<void, std::string> take(Changes& into) = 0;
    // Makes sure that what changed before the call is ready for take().
    virtual std::expected<void, std::string> sync() { return {}; }

  private:
    Changes pending_;
};

// A watchman subscription on `root`; an error text when watchman cannot be used.
std::expected<std::unique_ptr<ChangeWatcher>, std::string> watch_with_watchman(const std::string& root);

// inotify watches on every directory below `root`.
std::expected<std::unique_ptr<ChangeWatcher>, std::string> watch_with_inotify(const std::string& root);

}  // namespace trelvanic::watch
