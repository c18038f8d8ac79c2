#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "discovery/discover.hpp"
#include "discovery/tree_mirror.hpp"
#include "watchman/client.hpp"

// Answers discovery's scans from a copy of the tree kept in the state directory and
// brought up to date with what the watchman service reports changed since the last
// run, so that a run costs what changed rather than the size of the tree. Used only
// when the service runs and already watches the root: it never starts either. A
// cache that is missing, damaged, from another root or from another instance of the
// watch means one full read of the tree, never a wrong answer.
namespace trelvanic::watchman {

inline constexpr const char* CACHE_FILE = "watchman-cache";

class WatchmanTree : public discovery::TreeSource {
  public:
    // The source for `root` (an absolute path), or why watchman cannot be used.
    static std::expected<std::unique_ptr<WatchmanTree>, std::string> open(const std::string& root);

    discovery::ScanResult scan(const std::string& root, const discovery::ScanOptions& options) override;

    // How this run learnt the tree, for the verbose output.
    const std::string& description() const { return description_; }

    Client& client() { return client_; }
    const std::string& watch_root() const { return watch_root_; }

    // The query for changed files below the root (the state directory left out), since
    // `clock` when given (a subscription takes none); fresh instances answer no files.
    json::Value changes_query(const std::optional<std::string>& since = std::nullopt) const;
    // The changed paths of a query's or a subscription's answer (root-relative).
    static std::vector<std::string> changed_paths(const json::Value& answer);

  private:
    struct Cache;
    static std::optional<Cache> read_cache(const std::string& root);
    explicit WatchmanTree(Client client) : client_(std::move(client)) {}
    std::expected<void, std::string> load(const std::string& root, const std::string& socket,
                                          const std::optional<Cache>& cache);
    void save(const std::string& root, const std::string& socket) const;
    // Directories whose changes the watch does not report (see TreeMirror).
    discovery::TreeMirror::Unobserved unobserved() const;

    Client client_;
    std::string watch_root_;
    std::string relative_;
    std::string clock_;
    std::vector<std::string> ignored_;  // root-relative directories the watch ignores
    std::vector<std::string> vcs_;      // directory names whose contents the watch ignores
    std::optional<discovery::TreeMirror> mirror_;
    std::string description_;
};

}  // namespace trelvanic::watchman
