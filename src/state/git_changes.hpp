#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "discovery/discover.hpp"
#include "model/error.hpp"
#include "model/records.hpp"
#include "state/change_detection.hpp"

// The "git" state provider: which packages changed according to git rather than to
// file times. It asks the git command (so the user's configuration, worktrees,
// sparse checkouts and fsmonitor apply), never through a shell.
namespace trelvanic::state {

struct GitRange {
    std::string base = "HEAD";
    // With a head: what differs between the merge base of base and head, and head.
    // Without: what differs between base and the working tree, staged, unstaged and
    // untracked (not ignored) files included.
    std::optional<std::string> head;
};

// The changed files below `root`, relative to it and sorted; a rename counts at both
// paths, a deletion counts. Errors (State kind): not a work tree (the text above), git
// missing, a revision that does not exist, a shallow clone without the merge base.
Result<std::vector<std::string>> git_changed_files(const std::string& root, const GitRange& range);

// The files changed since `revision` left the current branch: between the merge base
// of the revision and HEAD (the revision itself when there is none) and the working
// tree, untracked files included; errors as above.
Result<std::vector<std::string>> git_changed_since(const std::string& root, const std::string& revision);

// What --affected compares with: TRELV_BASE, else the pull request's base branch
// (GITHUB_BASE_REF, or origin/ of it when only that is there), else the remote's
// default branch (origin/HEAD), else main, else master: the first that names a commit.
// Errors (Config kind, for --affected): outside a git work tree, or none of them there
// (saying which were tried, how to set one, and when the clone is shallow).
Result<std::string> affected_base(const std::string& root);

// The same, asked in two steps around a walk of the tree: git starts on what it alone
// knows (the probe, the diff, the list of tracked files) when the query is made; the
// walk's listing then says where untracked files can be at all, so that git looks
// there (and asks its ignore rules) instead of reading every directory again.
class GitQuery {
  public:
    GitQuery(std::string root, GitRange range, bool with_listing);
    GitQuery(GitQuery&&) noexcept;
    GitQuery& operator=(GitQuery&&) noexcept;
    ~GitQuery();

    // Where a walk of the root is to put what it read before changed_files() is asked
    // (DiscoveryOptions::listing); nullptr when no listing is needed (a commit range,
    // or a query made without one). Left unfilled, git lists every untracked file.
    discovery::TreeListing* listing();
    Result<std::vector<std::string>> changed_files();

  private:
    struct Running;
    std::unique_ptr<Running> running_;
};

// The packages the files hit (a file below a package's directory whose own name does
// not begin with "."; the state directory never counts), in package order with
// ChangedInGit and their file count, then those dirtied through package references.
std::vector<RebuildEntry> packages_changed_in_git(const std::vector<Package>& packages,
                                                  const PackageDependencies& dependencies,
                                                  const std::vector<std::string>& files);

}  // namespace trelvanic::state
