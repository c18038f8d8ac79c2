#include "tasks/upstream.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace trelvanic::tasks {

namespace {

// The package piece of a "package:task" entry (the task's name may hold colons), or
// "" for any other form.
std::string_view package_of(std::string_view entry) {
    std::size_t colon = entry.find(':');
    if (colon == std::string_view::npos || colon == 0) return {};
    return entry.substr(0, colon);
}

}  // namespace

void expand_upstream_deps(std::vector<Package>& packages) {
    std::unordered_map<std::string_view, std::size_t> position;
    std::unordered_set<std::string_view> declared;  // every task name some package has
    bool any = false;
    for (std::size_t i = 0; i < packages.size(); ++i) {
        position.emplace(packages[i].effective_name(), i);
        for (const auto& t : packages[i].tasks) {
            declared.insert(t.name);
            for (const auto& d : t.deps) any = any || d.starts_with('^');
        }
    }
    if (!any) return;
    // What each package depends on, by position, before any entry is expanded.
    std::vector<std::vector<std::size_t>> upstream(packages.size());
    for (std::size_t i = 0; i < packages.size(); ++i) {
        auto add = [&](std::string_view name) {
            auto it = position.find(name);
            if (it != position.end() && it->second != i) upstream[i].push_back(it->second);
        };
        for (const auto& name : packages[i].depends_on) add(name);
        for (const auto& t : packages[i].tasks)
            for (const auto& d : t.deps) add(package_of(d));
        std::sort(upstream[i].begin(), upstream[i].end());
        upstream[i].erase(std::unique(upstream[i].begin(), upstream[i].end()), upstream[i].end());
    }
    for (std::size_t i = 0; i < packages.size(); ++i) {
        for (auto& task : packages[i].tasks) {
            std::vector<std::string> deps;
            for (auto& entry : task.deps) {
                if (!entry.starts_with('^') || declared.contains(entry)) {
                    deps.push_back(std::move(entry));
                    continue;
                }
                std::string_view wanted = std::string_view(entry).substr(1);
                for (std::size_t q : upstream[i]) {
                    const Package& dep = packages[q];
                    // A name no "package:task" reference can hold (empty, or with a
                    // colon) would stand for other tasks than its own.
                    const std::string& name = dep.effective_name();
                    if (name.empty() || name.find(':') != std::string::npos) continue;
                    bool has = std::any_of(dep.tasks.begin(), dep.tasks.end(),
                                           [&](const Task& t) { return t.name == wanted; });
                    if (has) deps.push_back(dep.effective_name() + ":" + std::string(wanted));
                }
            }
            // Each reference once, in the order first met.
            std::vector<std::string> unique;
            std::unordered_set<std::string> seen;
            for (auto& d : deps)
                if (seen.insert(d).second) unique.push_back(std::move(d));
            task.deps = std::move(unique);
        }
    }
}

}  // namespace trelvanic::tasks
