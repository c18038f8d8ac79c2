#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "model/records.hpp"

// The workspaces package managers define: which directories are members (package.json
// `workspaces` for npm, yarn and bun; pnpm-workspace.yaml; Cargo.toml's [workspace]),
// and what each member's manifest says (its name, scripts and dependencies). What the
// files hold is checked as any other input: globs may not leave the root, and a
// manifest that does not parse is an error naming the file and the place.
namespace trelvanic::config {

struct WorkspaceLayout {
    WorkspaceSource source = WorkspaceSource::None;
    std::string manifest;               // the root manifest, root-relative ("package.json")
    std::vector<std::string> includes;  // member globs, root-relative ("packages/*")
    std::vector<std::string> excludes;  // directories left out ("!" in the manifest, Cargo's exclude)
    std::string member_manifest;        // "package.json" or "Cargo.toml"
    std::string runner;                 // what runs a script: "npm", "yarn", "bun", "pnpm" ("" for Cargo)
    // Cargo's [workspace.dependencies] with a path: name -> root-relative directory.
    std::map<std::string, std::string> shared_paths;
    // Cargo: the root manifest has a [package] beside its [workspace] (the root crate).
    bool root_member = false;
};

// The root manifest of `source` below `root`.
Result<WorkspaceLayout> read_workspace_layout(const std::string& root, WorkspaceSource source);

struct WorkspaceMember {
    std::string name;  // as the manifest names it; "" when it names none
    // npm and pnpm: the scripts, by name (command as written).
    std::vector<std::pair<std::string, std::string>> scripts;
    // npm and pnpm: every package it depends on by name (members among them count).
    std::vector<std::string> dependency_names;
    // Cargo: the root-relative directories of its path dependencies.
    std::vector<std::string> dependency_dirs;
};

// The manifest of the member in `dir` (root-relative).
Result<WorkspaceMember> read_workspace_member(const std::string& root, const std::string& dir,
                                              const WorkspaceLayout& layout);

// The shell command that runs script `name` as the workspace's package manager does
// (lifecycle hooks and node_modules/.bin included): "npm run build".
std::string script_command(const WorkspaceLayout& layout, const std::string& name);

// `word` as one word of a shell command: as it is when it is a plain word, else quoted.
std::string shell_word(const std::string& word);

// A task table's command template for a member without a script of the task's name:
// "{package}" becomes the member's name as one shell word ("cargo build -p {package}").
std::string expand_template(std::string_view script, const std::string& package);

}  // namespace trelvanic::config
