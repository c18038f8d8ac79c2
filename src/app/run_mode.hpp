#pragma once

#include "app/cli.hpp"
#include "app/reporter.hpp"
#include "app/repository.hpp"
#include "discovery/discover.hpp"
#include "model/error.hpp"
#include "watch/watch_loop.hpp"

namespace trelvanic {

// Selects, orders and reduces the tasks the command line names, then prints the plan
// (dry run) or runs them, records what was built and prints the summary; returns the
// exit status. With `probe`, nothing runs or is printed: 1 when change detection
// finds a task to run (always_run ones aside), else 0. Under --watch, `observer`
// follows the run's tasks.
Result<int> run_mode(const Cli& cli, const Reporter& reporter, const discovery::DiscoveryResult& found,
                     ChangeSources& sources, bool probe, watch::RunObserver* observer);

}  // namespace trelvanic
