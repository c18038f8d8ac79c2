#include "cache/explain.hpp"

#include <fmt/format.h>
#include <time.h>

#include <unordered_map>

#include "base/paths.hpp"
#include "fs/file.hpp"
#include "fs/walker.hpp"
#include "model/layout.hpp"

namespace trelvanic::cache {

namespace {

// "2026-12-14 10:00:00" in local time.
std::string local_time(std::uint64_t ms) {
    // Milliseconds are cut off, not rounded: 1999 becomes second 1.
    time_t seconds = static_cast<time_t>(ms / 1000);
    struct tm parts {};
    localtime_r(&seconds, &parts);
    char text[32];
    std::size_t n = strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    return std::string(text, n);
}

// The newest file below a package that change detection counts, relative to it.
std::optional<std::string> newest_file(const std::string& root, const std::string& dir) {
    std::string base = dir.empty() ? root : fs::join(root, dir);
    std::optional<std::string> newest;
    std::int64_t newest_ns = 0;
    fs::walk(
        base,
        [&](const fs::Entry& entry) {
            if (entry.depth == 0) return true;
            std::string_view rel = entry.path.substr(base.size() + 1);
            if (entry.type == fs::EntryType::Directory)
                return !(dir.empty() && layout::in_state_dir(rel)) && entry.name != ".git";
            if (entry.type == fs::EntryType::File && paths::counts_as_package_file(entry.name) &&
                entry.mtime_known && (!newest || entry.mtime_ns > newest_ns)) {
                newest = std::string(rel);
                newest_ns = entry.mtime_ns;
            }
            return true;
        },
        [](std::string_view, std::string_view) {}, fs::WalkOptions{.file_mtimes = true});
    return newest;
}

class Explainer {
  public:
    explicit Explainer(const ExplainContext& c) : c_(c), deps_(state::package_dependencies(c.packages)) {
        for (const auto& entry : c_.rebuild) rebuild_[entry.package->effective_name()] = &entry;
    }

    // Gives exactly one reason. Force comes first because it applies whether or not the package is
    // in the rebuild list; a package missing from that list has nothing to rebuild.
    std::vector<std::string> package_reasons(const tasks::ResolvedTask& t) const {
        if (c_.force) return {"--force"};
        auto it = rebuild_.find(t.package);
        if (it == rebuild_.end()) return {t.task.runs_always() ? "always runs" : "up to date"};
        const state::RebuildEntry& entry = *it->second;
        switch (entry.reason) {
            case state::BuildReason::NeverBuilt:
                return {"never built"};
            case state::BuildReason::PackageMoved:
                return {"package moved since the last build"};
            case state::BuildReason::StructureChanged:
                return {"tasks changed since the last build"};
            case state::BuildReason::FilesModified:
                return {files_modified(*entry.package)};
            case state::BuildReason::DependencyDirty:
                return {dirty_dependency(t.package)};
            default:
                return {state::reason_text(entry)};
        }
    }

    TaskExplanation explain(const std::vector<tasks::ResolvedTask>& tasks, std::size_t i) const {
        const auto& t = tasks[i];
        TaskExplanation out{t.full_name, CacheLookup::None, {}};
        const auto* manifest =
            i < c_.plan.manifests.size() && c_.plan.manifests[i] ? &*c_.plan.manifests[i] : nullptr;
        if (!t.task.cacheable() || manifest == nullptr) {
            out.reasons = package_reasons(t);
            return out;
        }
        if (c_.force) {
            out.cache = CacheLookup::Forced;
        } else if (c_.store == nullptr) {
            out.cache = CacheLookup::Off;
        } else {
            out.cache = c_.store->has_action(manifest->key) ? CacheLookup::Hit
                        : c_.remote != nullptr && c_.remote->has_action(manifest->key).value_or(false)
                            ? CacheLookup::RemoteHit
                            : CacheLookup::Miss;
        }
        if (!manifest->problem.empty()) {
            out.cache = CacheLookup::Off;
            out.reasons = {fmt::format("not cached: {}", manifest->problem)};
            return out;
        }
        out.reasons = explain_change(c_.plan.last_with_inputs(t.full_name), *manifest);
        if (out.reasons.empty() && c_.plan.healing(i)) out.reasons.push_back(c_.plan.damaged[i]);
        if (out.reasons.empty()) out.reasons.push_back(t.task.runs_always() ? "always runs" : "up to date");
        return out;
    }

  private:
    std::string files_modified(const Package& pkg) const {
        std::optional<std::uint64_t> built;
        if (c_.state != nullptr) {
            auto it = c_.state->state.packages.find(pkg.effective_name());
            if (it != c_.state->state.packages.end()) built = it->second.last_built;
        }
        auto newest = newest_file(c_.root, pkg.directory());
        // Without a file to name or a recorded build time (no state, or a package it does not
        // list) the general sentence must do.
        if (!newest || !built) return "files modified after the last build";
        std::string shown = pkg.directory().empty() ? *newest : pkg.directory() + "/" + *newest;
        return fmt::format("{} modified after the last build at {}", shown, local_time(*built));
    }

    std::string dirty_dependency(const std::string& package) const {
        auto it = deps_.find(package);
        if (it != deps_.end()) {
            // Names the first dependency in the list that is itself to be rebuilt, and leaves out
            // any others.
            for (const auto& dep : it->second) {
                if (rebuild_.contains(dep)) return fmt::format("dependency {} needs rebuilding", dep);
            }
        }
        return "a dependency needs rebuilding";
    }

    const ExplainContext& c_;
    state::PackageDependencies deps_;
    std::unordered_map<std::string, const state::RebuildEntry*> rebuild_;
};

}  // namespace

std::vector<TaskExplanation> explain_tasks(const ExplainContext& context,
                                           const std::vector<tasks::ResolvedTask>& tasks,
                                           const std::vector<std::size_t>& which) {
    Explainer explainer(context);
    std::vector<TaskExplanation> out;
    // Results follow the order of `which`. Its indexes must lie within `tasks`, as explain() does
    // not check them.
    for (std::size_t i : which) out.push_back(explainer.explain(tasks, i));
    return out;
}

const char* lookup_name(CacheLookup lookup) {
    switch (lookup) {
        case CacheLookup::None:
            return "";
        case CacheLookup::Hit:
            return "hit";
        case CacheLookup::RemoteHit:
            return "remote hit";
        case CacheLookup::Miss:
            return "miss";
        case CacheLookup::Forced:
            return "forced";
        case CacheLookup::Off:
            return "off";
    }
    return "";
}

std::string explanation_line(const TaskExplanation& e) {
    std::string reasons = fmt::format("{}", fmt::join(e.reasons, "; "));
    switch (e.cache) {
        case CacheLookup::None:
            return fmt::format("{}: {}", e.task, reasons);
        case CacheLookup::Off:
            return fmt::format("{}: cache off: {}", e.task, reasons);
        case CacheLookup::Forced:
            return fmt::format("{}: forced (no lookup): {}", e.task, reasons);
        case CacheLookup::RemoteHit:
            return fmt::format("{}: cache hit (remote): {}", e.task, reasons);
        case CacheLookup::Hit:
        case CacheLookup::Miss:
            break;
    }
    return fmt::format("{}: cache {}: {}", e.task, lookup_name(e.cache), reasons);
}

}  // namespace trelvanic::cache
