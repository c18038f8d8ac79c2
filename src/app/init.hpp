#pragma once

#include <string>

#include "model/error.hpp"
#include "run/reporter.hpp"

// `trelv init`: a trelvanic.json for the workspace in a directory, guessed from what
// its members' manifests share.
namespace trelvanic {

// Whether the command line asks for init: the one word "init". It never runs a task of
// a repository (one named "init" runs as :init or pkg:init), so that a repository found
// above the directory cannot make `trelv init` run anything.
bool asks_for_init(const std::vector<std::string>& task_names);

// Writes `dir`/trelvanic.json naming the workspace there (package.json workspaces,
// pnpm-workspace.yaml or Cargo.toml's [workspace]) and a task table for the scripts
// its members share, then says what it wrote and what to check. Never overwrites.
Result<void> init_repository(const std::string& dir, const Reporter& reporter);

}  // namespace trelvanic
