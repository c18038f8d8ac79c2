#pragma once

#include <map>
#include <string>
#include <vector>

#include "config/workspace.hpp"
#include "model/records.hpp"

// The packages of a package manager's workspace: each member directory becomes a
// package named by its manifest, with a task for each script (run through the package
// manager), the root's task table applied, and the member's own trelv.json, when it
// has one, adding tasks and overriding them member by member.
namespace trelvanic::discovery {

class WorkspaceMembers {
  public:
    // The workspace the root marker names (its root manifest read), with the marker's
    // task table (null for none).
    static Result<WorkspaceMembers> open(const std::string& root, const Repo& repo);

    // The file a directory must hold to be a member ("package.json", "Cargo.toml").
    const std::string& member_manifest() const { return layout_.member_manifest; }
    const config::WorkspaceLayout& layout() const { return layout_; }

    // Whether the root-relative directory `rel`, holding the member manifest, is a member.
    bool is_member(const std::string& rel);

    // The member in `rel` as a package, with its trelv.json when it has one, and what
    // its manifest said. Safe to call on several threads at once.
    struct Loaded {
        Package package;
        config::WorkspaceMember member;
    };
    Result<Loaded> read(const std::string& rel, bool has_spec_file) const;
    // Keeps what a member's manifest said for link().
    void remember(const std::string& rel, config::WorkspaceMember member);

    // Each member's `depends_on`, from the dependencies its manifest names that are
    // other members; called once every package is known.
    void link(std::vector<Package>& packages) const;

    // "Warning" texts: the member globs that matched no directory.
    std::vector<std::string> unmatched() const;

  private:
    std::string root_;
    config::WorkspaceLayout layout_;
    const nlohmann::json* table_ = nullptr;
    std::vector<bool> matched_;  // per include glob
    // What each member's manifest said, by its directory, for link().
    std::map<std::string, config::WorkspaceMember> members_;
};

}  // namespace trelvanic::discovery
