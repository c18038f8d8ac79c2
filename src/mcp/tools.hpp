#pragma once

#include <expected>
#include <string>
#include <vector>

#include "mcp/progress.hpp"
#include "mcp/protocol.hpp"
#include "mcp/server.hpp"
#include "mcp/session.hpp"
#include "state/git_changes.hpp"

namespace trelvanic::mcp {

// The seven tools, in their fixed order, described as the session's revision reads
// them.
std::vector<Tool> list_tools(const Session& session);

// How one call is made: the session's revision decides the answer's form; `progress`
// (when the client asked for it) follows a run_task.
struct CallOptions {
    const Session& session;
    ProgressReporter* progress = nullptr;
};

// Runs the tool named `name` with `arguments`: its answer, or why there is none.
ToolResult call_tool(const std::string& name, const Value& arguments, const ServerContext& context,
                     const CallOptions& options);

// Arguments of a type other than the tool's schema says, in a session of 2025-03-26 or
// later (earlier sessions take them as before): the first such, named.
std::optional<ToolError> check_argument_types(const std::string& name, const Value& arguments,
                                              const Session& session);

// run_task (in run_task.cpp).
ToolResult run_task(const Value& arguments, const ServerContext& context, const CallOptions& options);

// Per package (context order): needs_rebuild, package, reason. Reads the state file
// and the package directories afresh; never writes. Shared with the state resource.
std::expected<Value, std::string> build_state_document(const ServerContext& context);

// The same with "explain" in each package's entry: for each of its tasks that a run of
// every task would start, {"cache" (cacheable tasks: "hit" or "miss"), "reasons", "task"}.
std::expected<Value, std::string> build_explained_state_document(const ServerContext& context);

// As one job of a split run plans it: the packages (explained when asked) and, beside
// them, {"shard": "K/N", "shard_tasks": [the tasks that job runs or restores]}.
std::expected<std::pair<Value, Value>, std::string> build_shard_state_document(const ServerContext& context,
                                                                               const StateQuestion& question);

// The same from the git provider.
Result<Value> build_git_state_document(const ServerContext& context, const state::GitRange& range);

// always_run, deps, fqname, name and package of a task (the listing form).
Value task_json(const tasks::ResolvedTask& task);

// Pretty-printed text of a document, or "Failed to serialize: {}".
std::expected<std::string, std::string> pretty(const Value& document);

}  // namespace trelvanic::mcp
