#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "app/cli.hpp"
#include "app/reporter.hpp"
#include "app/repository.hpp"
#include "discovery/discover.hpp"
#include "execution/runner.hpp"
#include "model/error.hpp"
#include "watch/watch_loop.hpp"

namespace trelvanic {

// Follows a run for a caller that embeds it (the MCP server): the tasks the run
// ordered and kept, then each task's start, output and end. The run's tasks then read
// nothing, never get the terminal, and their output goes here instead of the console.
struct RunListener {
    std::function<void(const std::vector<tasks::ResolvedTask>& ordered,
                       const std::vector<tasks::ResolvedTask>& kept)>
        planned;
    std::function<void(const tasks::ResolvedTask& task)> started;
    std::function<void(const tasks::ResolvedTask& task, bool is_stderr, std::string_view bytes)> output;
    std::function<void(const tasks::ResolvedTask& task, const execution::ExecutionResult& result)> finished;
};

// Selects, orders and reduces the tasks the command line names, then prints the plan
// (dry run) or runs them, records what was built and prints the summary; returns the
// exit status. With `probe`, nothing runs or is printed: 1 when change detection
// finds a task to run (always_run ones aside), else 0. Under --watch, `observer`
// follows the run's tasks; `listener`, when given, takes their output.
Result<int> run_mode(const Cli& cli, const Reporter& reporter, const discovery::DiscoveryResult& found,
                     ChangeSources& sources, bool probe, watch::RunObserver* observer,
                     const RunListener* listener = nullptr);

}  // namespace trelvanic
