#pragma once

#include "discovery/discover.hpp"
#include "model/error.hpp"
#include "run/reporter.hpp"
#include "run/repository.hpp"
#include "run/run_plan.hpp"
#include "watch/watch_loop.hpp"

namespace trelvanic {

// The command line's run: plans it, then prints the plan (a dry run, as JSON with
// `json`) or executes it; returns the exit status.
Result<int> run_mode(const RunRequest& request, bool json, const Reporter& reporter,
                     const discovery::DiscoveryResult& found, ChangeSources& sources,
                     watch::RunObserver* observer = nullptr, const RunListener* listener = nullptr);

}  // namespace trelvanic
