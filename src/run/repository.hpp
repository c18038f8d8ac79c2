#pragma once

#include <optional>
#include <string>

#include "discovery/discover.hpp"
#include "model/error.hpp"
#include "plan/run_request.hpp"
#include "run/reporter.hpp"
#include "state/git_changes.hpp"
#include "state/state_file.hpp"

namespace trelvanic {

// How a caller discovers the repository for what it does next.
struct DiscoverRequest {
    bool run = true;          // for a run (else a listing): file times for change detection, the walked tree
    bool file_lists = false;  // each package's file list (--inspect)
    bool force = false;
    bool count_skipped = false;  // -v shows how many skip-named directories there are
    bool watchman = true;
    StateProviderKind state_provider = StateProviderKind::Naive;
    std::optional<std::string> git_base, git_head;
};

// The packages below `root`, read as the mode needs them (through watchman when it
// watches the root; with the file times change detection needs), with what change
// detection reads started beside the walk in `sources`.
Result<discovery::DiscoveryResult> discover_repository(const DiscoverRequest& request,
                                                       const Reporter& reporter, const std::string& root,
                                                       ChangeSources& sources);

}  // namespace trelvanic
