#include "state/change_detection.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>

#include "base/paths.hpp"
#include "fs/file.hpp"
#include "fs/walker.hpp"
#include "tasks/resolve.hpp"
#include "tasks/task_ref.hpp"

namespace trelvanic::state {

namespace {

// Newest modification time of the regular files below `dir` whose own name does not
// begin with "."; unreadable entries are skipped, the state directory left out.
std::int64_t newest_file_time(const std::string& dir, const std::string& state_dir) {
    std::int64_t newest = 0;
    fs::walk(
        dir,
        [&](const fs::Entry& e) {
            if (e.type == fs::EntryType::Directory) return e.path != state_dir;
            if (e.type == fs::EntryType::File && e.mtime_known && paths::counts_as_package_file(e.name)) {
                newest = std::max(newest, e.mtime_ns);
            }
            return false;
        },
        [](std::string_view, std::string_view) {}, fs::WalkOptions{true});
    return newest;
}

// Compares nanoseconds with milliseconds, strictly: for a build at 5 ms the limit is 5,000,000 ns,
// so a file at exactly that time is not newer and one at 5,000,001 is.
bool modified_after(std::int64_t newest_ns, std::uint64_t last_built_ms) {
    // A last_built beyond the clock's range means nothing can be newer.
    constexpr std::uint64_t NS_PER_MS = 1'000'000;
    // Dividing the limit keeps the test itself from overflowing; the product below then fits a
    // signed 64-bit value.
    if (last_built_ms > static_cast<std::uint64_t>(INT64_MAX) / NS_PER_MS) return false;
    return newest_ns > static_cast<std::int64_t>(last_built_ms * NS_PER_MS);
}

}  // namespace

std::string_view to_string(BuildReason reason) {
    switch (reason) {
        case BuildReason::NeverBuilt:
            return "NeverBuilt";
        case BuildReason::PackageMoved:
            return "PackageMoved";
        case BuildReason::StructureChanged:
            return "StructureChanged";
        case BuildReason::FilesModified:
            return "FilesModified";
        case BuildReason::DependencyDirty:
            return "DependencyDirty";
        case BuildReason::ChangedInGit:
            return "ChangedInGit";
        case BuildReason::UpToDate:
            return "UpToDate";
    }
    // Reached only by a value outside the enum. With no default label, compilers can warn when a
    // new enumerator lacks a case.
    return {};
}

std::string reason_text(const RebuildEntry& entry) {
    if (entry.reason != BuildReason::ChangedInGit) return std::string(to_string(entry.reason));
    return fmt::format("Changed in git ({} file{})", entry.changed_files,
                       entry.changed_files == 1 ? "" : "s");
}

PackageDependencies package_dependencies(const std::vector<Package>& packages) {
    std::unordered_set<std::string_view> names;
    for (const auto& pkg : packages) names.insert(pkg.effective_name());
    PackageDependencies deps;
    tasks::PackageLookup lookup(packages);
    auto exists = lookup.exists();
    for (const auto& pkg : packages) {
        std::vector<std::string> list;
        for (const auto& task : pkg.tasks) {
            for (const auto& dep : task.deps) {
                auto ref = tasks::parse_task_ref(dep, exists);
                if (!ref || !ref->package) continue;
                const std::string& other = *ref->package;
                if (other == pkg.effective_name() || !names.contains(other)) continue;
                if (std::find(list.begin(), list.end(), other) == list.end()) list.push_back(other);
            }
        }
        deps[pkg.effective_name()] = std::move(list);
    }
    return deps;
}

PackageDependencies package_graph_dependencies(const std::vector<Package>& packages) {
    PackageDependencies deps = package_dependencies(packages);
    std::unordered_set<std::string_view> names;
    for (const auto& pkg : packages) names.insert(pkg.effective_name());
    for (const auto& pkg : packages) {
        auto& list = deps[pkg.effective_name()];
        for (const auto& other : pkg.depends_on) {
            if (other == pkg.effective_name() || !names.contains(other)) continue;
            if (std::find(list.begin(), list.end(), other) == list.end()) list.push_back(other);
        }
    }
    return deps;
}

std::vector<std::string> dependency_closure(const PackageDependencies& dependencies,
                                            const std::string& name) {
    std::vector<std::string> names{name};
    std::unordered_set<std::string> seen{name};
    for (std::size_t k = 0; k < names.size(); ++k) {
        auto it = dependencies.find(names[k]);
        if (it == dependencies.end()) continue;
        for (const auto& d : it->second) {
            if (seen.insert(d).second) names.push_back(d);
        }
    }
    return names;
}

std::vector<const Package*> mark_dependents(const std::vector<Package>& packages,
                                            const PackageDependencies& dependencies,
                                            std::unordered_set<std::string>& marked) {
    std::vector<const Package*> added;
    // Repeats because a dependent may come before its dependency. With packages A, B, C, where A
    // names B, B names C and C is marked, pass one skips A and marks B, pass two marks A, and pass
    // three marks nothing and ends. Marked packages are skipped, so cycles end as well.
    for (bool changed = !marked.empty(); changed;) {
        changed = false;
        for (const auto& pkg : packages) {
            if (marked.contains(pkg.effective_name())) continue;
            auto deps = dependencies.find(pkg.effective_name());
            if (deps == dependencies.end()) continue;
            bool hit = std::any_of(deps->second.begin(), deps->second.end(),
                                   [&](const std::string& d) { return marked.contains(d); });
            if (hit) {
                marked.insert(pkg.effective_name());
                added.push_back(&pkg);
                changed = true;
            }
        }
    }
    return added;
}

Result<std::vector<RebuildEntry>> packages_needing_rebuild(const NaiveStateProvider& store,
                                                           const std::vector<Package>& packages,
                                                           const PackageDependencies& dependencies,
                                                           const discovery::ModTimeIndex* mod_times) {
    // The root is two levels above the state file: "/repo/state/file" gives "/repo". Package
    // directories are joined to it below.
    std::string state_dir = fs::parent_path(store.path);
    std::string root = state_dir.empty() ? std::string() : fs::parent_path(state_dir);
    if (root.empty()) return std::unexpected(RunnerError::state("cannot determine repo root"));

    std::vector<RebuildEntry> rebuild;
    std::unordered_set<std::string> dirty;
    for (const auto& pkg : packages) {
        // The first check that matches gives the reason. The file check comes last, as it may have
        // to walk the directory.
        BuildReason reason = BuildReason::UpToDate;
        auto it = store.state.packages.find(pkg.effective_name());
        if (it == store.state.packages.end()) {
            reason = BuildReason::NeverBuilt;
        } else if (it->second.path != pkg.effective_path()) {
            reason = BuildReason::PackageMoved;
        } else if (auto hash = structure_hash(pkg); !hash) {
            return std::unexpected(hash.error());
        } else if (it->second.structure_hash != *hash) {
            reason = BuildReason::StructureChanged;
        } else {
            std::int64_t newest = 0;
            // The empty iterator only gives the conditional its type; without an index it is never
            // compared, because the next test looks at `mod_times` first.
            auto cached = mod_times ? mod_times->newest_ns.find(pkg.directory())
                                    : decltype(mod_times->newest_ns)::const_iterator{};
            if (mod_times && cached != mod_times->newest_ns.end()) {
                newest = cached->second;  // the walk just read the directory
            } else {
                std::string dir = fs::join(root, pkg.directory());
                struct stat st {};
                // newest_file_time ignores walk errors, so without this check a missing directory
                // would yield 0 and pass as up to date.
                if (stat(dir.c_str(), &st) != 0)
                    return std::unexpected(RunnerError::invalid_working_directory(dir));
                newest = newest_file_time(dir, state_dir);
            }
            if (modified_after(newest, it->second.last_built)) reason = BuildReason::FilesModified;
        }
        // The set keeps packages sharing an effective name from being listed twice, and is the
        // starting set for mark_dependents.
        if (reason != BuildReason::UpToDate && dirty.insert(pkg.effective_name()).second) {
            rebuild.push_back(RebuildEntry{&pkg, reason, 0});
        }
    }

    // Names already dirty are skipped there, so a package keeps its direct reason and gets no
    // second entry.
    for (const Package* pkg : mark_dependents(packages, dependencies, dirty)) {
        rebuild.push_back(RebuildEntry{pkg, BuildReason::DependencyDirty, 0});
    }
    return rebuild;
}

std::vector<PackageStatus> package_statuses(const std::vector<Package>& packages,
                                            const std::vector<RebuildEntry>& rebuild) {
    std::unordered_map<std::string_view, const RebuildEntry*> entries;
    // emplace keeps the first entry for a name. The pointers refer into `rebuild` and are used
    // only within this call.
    for (const auto& entry : rebuild) entries.emplace(entry.package->effective_name(), &entry);
    std::vector<PackageStatus> out;
    out.reserve(packages.size());
    for (const auto& pkg : packages) {
        auto it = entries.find(pkg.effective_name());
        if (it == entries.end()) {
            out.push_back(PackageStatus{&pkg, false, std::string(to_string(BuildReason::UpToDate))});
        } else {
            out.push_back(PackageStatus{&pkg, true, reason_text(*it->second)});
        }
    }
    return out;
}

std::vector<tasks::ResolvedTask> select_tasks_to_run(const std::vector<tasks::ResolvedTask>& ordered,
                                                     const std::unordered_set<std::string>& rebuild_names,
                                                     bool force) {
    if (force) return ordered;
    std::vector<tasks::ResolvedTask> kept;
    for (const auto& t : ordered) {
        // Kept tasks stay in their given relative order, so an order that puts dependencies first
        // survives the filter.
        if (t.task.runs_always() || rebuild_names.contains(t.package)) kept.push_back(t);
    }
    return kept;
}

}  // namespace trelvanic::state
