#pragma once

#include <future>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "cache/digest_index.hpp"

// Which of a task's default inputs git ignores. Asking git about every file is the
// slow part of keying a large tree, so its verdicts are kept in the digest index
// under a digest of everything its ignore rules come from: the ".gitignore" files,
// the repository's info/exclude, the excludes file the configuration names (or the
// default one) and the configuration that changes matching. Any change to those
// forgets every verdict.
namespace trelvanic::cache {

// Those of `paths` (relative to `root`) that git ignores, when `root` lies in a git
// work tree; none when it does not or git cannot be run. Tracked files are never
// ignored.
std::unordered_set<std::string> git_ignored(const std::string& root, const std::vector<std::string>& paths);

struct IgnoreRules {
    bool work_tree = false;  // `root` lies in a git work tree (false too when git cannot be run)
    std::string digest;      // of every source of the rules, when it does
    std::string index_path;  // git's index, which says what is tracked (a tracked file is never ignored)
};

// The rules that apply below `root`. `ignore_files` are the root-relative paths of
// every ".gitignore" below the root that a walk found (those above it, up to the top
// of the work tree, are looked for here).
IgnoreRules ignore_rules(const std::string& root, const std::vector<std::string>& ignore_files);

// Which of a run's files git ignores, answered from the verdicts the index keeps
// while it holds them under the same rules. Git is asked only about the rest (and
// about tracking, for the few paths its rules match), and its answers are kept in
// the index.
class IgnoredInputs {
  public:
    // The question about those of `paths` (root-relative) marked in `asked`. When the
    // index holds no verdicts under `rules`, git starts on every such path at once, so
    // that it works while the digests are taken.
    IgnoredInputs(const std::string& root, IgnoreRules rules, const std::vector<std::string>& paths,
                  const std::vector<char>& asked, const DigestIndex& index);
    IgnoredInputs(const IgnoredInputs&) = delete;
    IgnoredInputs& operator=(const IgnoredInputs&) = delete;
    ~IgnoredInputs();

    // Which are ignored (per path), given the `digests` digest_all handed out for the
    // paths since (with the verdicts it keeps); the verdicts learnt go to `index`.
    std::vector<char> answer(const std::vector<std::optional<FileDigest>>& digests, DigestIndex& index);

  private:
    const std::string& root_;
    IgnoreRules rules_;
    const std::vector<std::string>& paths_;
    const std::vector<char>& asked_;
    bool held_ = false;  // the index holds verdicts under these rules
    std::future<std::optional<std::vector<std::string>>> matched_;  // git's matches, when asked at once
};

}  // namespace trelvanic::cache
