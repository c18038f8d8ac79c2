#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "model/records.hpp"

// Selection by package: the expressions of --filter. A name or name glob ("web",
// "@acme/*"), a directory glob ("./apps/*"), "[REV]" for the packages with files
// changed since a git revision, or a name with a revision ("web[main]"); "..." in front
// adds what depends on them, "..." behind what they depend on ("^" between: without
// the packages named themselves); "!" in front excludes. As the package managers write
// them, "{dir}" names a directory glob, and a scoped package may be named without its
// scope ("core" for "@acme/core") when no other package has that name.
namespace trelvanic::tasks {

struct PackageFilter {
    std::string written;
    bool exclude = false;
    bool dependents = false;               // "...X": and every package that depends on them
    bool dependencies = false;             // "X...": and every package they depend on
    bool without_matched = false;          // "X^..." and "...^X": what they reach, not themselves
    std::string pattern;                   // a name glob, or a directory glob ("./" first); "" for any
    std::optional<std::string> directory;  // "{dir}": a directory glob beside a name pattern
    std::optional<std::string> since;      // "[REV]"
};

Result<PackageFilter> parse_filter(std::string_view text);

// The files changed since a revision, root-relative (what "[REV]" asks of git).
using ChangedFiles = std::function<Result<std::vector<std::string>>(const std::string& revision)>;

// The effective names of the packages `filters` select: every package the positive
// filters name (all of them when there are only exclusions), less those an exclusion
// names. A name or directory that matches no package is an error (a typo selects
// nothing silently otherwise); a revision with no change in it selects nothing.
Result<std::unordered_set<std::string>> filter_packages(const std::vector<PackageFilter>& filters,
                                                        const std::vector<Package>& packages,
                                                        const ChangedFiles& changed);

// The packages each package depends on (positions in `packages`): its manifest's
// dependencies and the packages its tasks' deps name.
std::vector<std::vector<std::size_t>> package_graph(const std::vector<Package>& packages);

}  // namespace trelvanic::tasks
