#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/dependency_run.hpp"
#include "mcp/pipeline.hpp"
#include "mcp/session.hpp"
#include "model/records.hpp"
#include "tasks/task_list.hpp"

namespace trelvanic::watchman {
class WatchmanTree;
}

namespace trelvanic::mcp {

// What handling a request may do besides answering it.
struct RequestHooks {
    // Sends a notification to the client at once (progress of a run).
    std::function<void(std::string_view method, const Value& params)> notify;
};

// The repository as the server saw it at start-up; read by every handler.
struct ServerContext {
    std::vector<Package> packages;
    std::vector<tasks::ResolvedTask> tasks;
    std::optional<Repo> repo;
    std::optional<std::string> root;  // absent: no repository context
    // Why the repository could not be read although its marker was found (a broken
    // trelvanic.json or workspace), as the command line says it: every tool answers with it.
    std::optional<std::string> failure;
    // Packages left out because their spec files are broken ("path: message" each).
    std::vector<std::string> left_out;
    // Ask watchman for the tree when it watches the root (see watchman::WatchmanTree).
    bool watchman = true;
    // Runs a task with what it needs as the command line does (run_task's
    // with_dependencies); empty where no run pipeline is at hand.
    DependencyRunner run_with_dependencies = {};
    // get_state's explanations; empty where no run pipeline is at hand.
    TaskExplainer explain_tasks = {};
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

// Answers one input line (without its line feed) in `session`: the response line, or
// nothing for a blank line and, from 2025-03-26 on, for a notification. Never throws:
// a failure inside becomes an internal-error response.
std::optional<std::string> answer_line(const ServerContext& context, Session& session, std::string_view line,
                                       const RequestHooks& hooks = {});

// Serves JSON-RPC lines on stdin/stdout until the input ends, then returns 0; a
// signal that interrupts a run_task ends it with 128 + the signal's number. A
// run_task runs on a thread of its own while requests are read on: a ping is answered
// at once, a cancellation of the call stops it, the rest waits for it in order.
// With `runs` (the server's own options), the tools run and plan through the run
// pipeline (mcp/pipeline); without, they only read the repository.
int serve(bool watchman, std::optional<RunDefaults> runs = std::nullopt);

}  // namespace trelvanic::mcp
