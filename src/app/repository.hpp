#pragma once

#include <optional>
#include <string>

#include "app/cli.hpp"
#include "app/reporter.hpp"
#include "discovery/discover.hpp"
#include "model/error.hpp"
#include "plan/run_request.hpp"
#include "state/git_changes.hpp"
#include "state/state_file.hpp"

namespace trelvanic {

bool is_list_mode(const Cli& cli);
bool is_inspect_mode(const Cli& cli);
bool is_run_mode(const Cli& cli);

// The packages below `root`, read as the mode needs them (through watchman when it
// watches the root; with the file times change detection needs), with what change
// detection reads started beside the walk in `sources`.
Result<discovery::DiscoveryResult> discover_repository(const Cli& cli, const Reporter& reporter,
                                                       const std::string& root, ChangeSources& sources);

}  // namespace trelvanic
