#pragma once

#include <string>
#include <unordered_set>
#include <vector>

#include "model/records.hpp"
#include "state/change_detection.hpp"

// What a plan says of each package: the one answer every view gives (the dry run's
// JSON, the package graph, MCP's get_state and its resource).
namespace trelvanic::plan {

struct PackageVerdict {
    std::string package;  // its effective name
    bool needs_rebuild = false;
    // "UpToDate", "UpToDateByKey", "Forced", or why change detection found it changed.
    std::string reason;
};

// The verdict on each of `packages` (in their order): change detection's (`rebuild`),
// except that a changed package whose tasks in the plan are all up to date by key
// (`settled`) needs no rebuild ("UpToDateByKey"), and that under --force every package
// needs one ("Forced").
std::vector<PackageVerdict> package_verdicts(const std::vector<Package>& packages,
                                             const std::vector<state::RebuildEntry>& rebuild,
                                             const std::unordered_set<std::string>& settled, bool forced);

}  // namespace trelvanic::plan
