#include "plan/package_verdicts.hpp"

namespace trelvanic::plan {

std::vector<PackageVerdict> package_verdicts(const std::vector<Package>& packages,
                                             const std::vector<state::RebuildEntry>& rebuild,
                                             const std::unordered_set<std::string>& settled, bool forced) {
    std::vector<PackageVerdict> out;
    out.reserve(packages.size());
    for (const auto& status : state::package_statuses(packages, rebuild)) {
        const std::string& name = status.package->effective_name();
        if (forced) {
            out.push_back({name, true, "Forced"});
        } else if (status.needs_rebuild && settled.contains(name)) {
            out.push_back({name, false, "UpToDateByKey"});
        } else {
            out.push_back({name, status.needs_rebuild, status.reason});
        }
    }
    return out;
}

}  // namespace trelvanic::plan
