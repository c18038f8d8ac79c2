#pragma once

#include <optional>
#include <string>
#include <vector>

#include "records.hpp"
#include "tasks/task_list.hpp"

namespace trelvanic::mcp {

// The repository as the server saw it at start-up; read by every handler.
struct ServerContext {
    std::vector<Package> packages;
    std::vector<tasks::ResolvedTask> tasks;
    std::optional<Repo> repo;
    std::optional<std::string> root;  // absent: no repository context
};

// Builds the context from `cwd` (root search, discovery, task list); failures are
// logged and leave the context without repository or packages.
ServerContext build_context(const std::string& cwd);

// Serves JSON-RPC lines on stdin/stdout until the input ends, then exits with 0.
[[noreturn]] void serve();

}  // namespace trelvanic::mcp
