#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/records.hpp"
#include "tasks/task_list.hpp"

namespace trelvanic::watchman {
class WatchmanTree;
}

namespace trelvanic::mcp {

// The repository as the server saw it at start-up; read by every handler.
struct ServerContext {
    std::vector<Package> packages;
    std::vector<tasks::ResolvedTask> tasks;
    std::optional<Repo> repo;
    std::optional<std::string> root;  // absent: no repository context
    // Ask watchman for the tree when it watches the root (see watchman::WatchmanTree).
    bool watchman = true;
};

// The watchman-backed tree for `root` when the context allows it and watchman watches
// the root; nullptr means walk.
std::unique_ptr<watchman::WatchmanTree> open_tree(const ServerContext& context, const std::string& root);

// Builds the context from `cwd` (root search, discovery, task list); failures are
// logged and leave the context without repository or packages.
ServerContext build_context(const std::string& cwd, bool watchman = true);

// The longest request line the server reads; a longer one is dropped as it arrives
// and answered with an error.
inline constexpr std::size_t MAX_LINE_BYTES = 16 * 1024 * 1024;

// Answers one input line (without its line feed): the response line, or nothing for
// a blank line. Never throws: a failure inside becomes an internal-error response.
std::optional<std::string> answer_line(const ServerContext& context, std::string_view line);

// Serves JSON-RPC lines on stdin/stdout until the input ends, then exits with 0; a
// signal that interrupts a run_task ends it with 128 + the signal's number.
[[noreturn]] void serve(bool watchman);

}  // namespace trelvanic::mcp
