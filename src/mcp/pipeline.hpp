#pragma once

#include "mcp/dependency_run.hpp"
#include "model/records.hpp"
#include "plan/run_request.hpp"
#include "run/repository.hpp"

// The MCP tools' runs and state questions, through the same pipeline as the command
// line: discovery afresh for each call, the planner, the task cache and the executor.
namespace trelvanic::mcp {

// The server's own options (its command line), for every run a client asks for.
struct RunDefaults {
    RunRequest request;
    // -j or TRELV_CONCURRENCY was given; else a repository's "concurrency" applies.
    bool concurrency_given = false;
    DiscoverRequest discover;

    // The request for a run in the repository `repo`.
    RunRequest for_repository(const Repo& repo) const;
};

// Runs a client's `reference` as `trelv <reference>` with the defaults does (with its
// dependencies), or the first task it names alone (through the task cache); prints
// nothing, captures the tasks' output and collects each task's outcome.
DependencyRunner pipeline_runner(RunDefaults defaults);

// Plans a run of every task (or, for a shard, of the question's tasks) with the
// defaults, writing nothing: each package's verdict, the explanations when asked, and
// a shard's tasks.
TaskExplainer pipeline_explainer(RunDefaults defaults);

}  // namespace trelvanic::mcp
