#include "tasks/resolve.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include "tasks/suggestions.hpp"

namespace trelvanic::tasks {

namespace {

bool declares(const Package& pkg, const std::string& task) {
    return std::any_of(pkg.tasks.begin(), pkg.tasks.end(), [&](const Task& t) { return t.name == task; });
}

}  // namespace

// Keeps pointers into `packages`, so the vector must outlive the lookup and must not be resized
// meanwhile.
PackageLookup::PackageLookup(const std::vector<Package>& packages) {
    for (const auto& pkg : packages) {
        by_name_[pkg.effective_name()] = &pkg;  // the last of a name wins
        for (const auto& task : pkg.tasks) {
            // An existing entry is left in place and replaced only by a smaller path. With "web"
            // and "api" both declaring build, api is chosen in either order.
            auto [it, added] = first_declarer_.try_emplace(task.name, &pkg);
            // By path, not by the order the file system listed the directories in:
            // every clone resolves a bare name alike.
            if (!added && pkg.effective_path() < it->second->effective_path()) it->second = &pkg;
        }
    }
}

const Package* PackageLookup::find(std::string_view name) const {
    auto it = by_name_.find(name);
    return it == by_name_.end() ? nullptr : it->second;
}

const Package* PackageLookup::first_declaring(std::string_view task) const {
    auto it = first_declarer_.find(task);
    return it == first_declarer_.end() ? nullptr : it->second;
}

TaskExists PackageLookup::exists() const {
    return [this](const std::optional<std::string>& package, std::string_view task) {
        if (!package) return first_declaring(task) != nullptr;
        const Package* pkg = find(*package);
        return pkg != nullptr && declares(*pkg, std::string(task));
    };
}

Result<std::string> resolve_dep(std::string_view entry, const std::string& owner,
                                const PackageLookup& packages) {
    auto ref = parse_task_ref(entry, packages.exists());
    if (!ref) return std::unexpected(to_runner_error(ref.error()));
    if (ref->package) {
        if (packages.find(*ref->package) == nullptr) {
            return std::unexpected(RunnerError::package_not_found(*ref->package));
        }
        return fmt::format("{}:{}", *ref->package, ref->task);
    }
    if (const Package* own = packages.find(owner); own != nullptr && declares(*own, ref->task)) {
        return fmt::format("{}:{}", owner, ref->task);
    }
    if (const Package* pkg = packages.first_declaring(ref->task))
        return fmt::format("{}:{}", pkg->effective_name(), ref->task);
    return std::unexpected(RunnerError::task_not_found(ref->task, owner));
}

// Builds a lookup over the packages for each call, so resolving many entries is cheaper with one
// shared PackageLookup.
Result<std::string> resolve_dep(std::string_view entry, const std::string& owner,
                                const std::vector<Package>& packages) {
    return resolve_dep(entry, owner, PackageLookup(packages));
}

std::vector<std::string> dangling_dependencies(const std::vector<Package>& packages) {
    PackageLookup lookup(packages);
    std::vector<std::string> found;
    for (const auto& pkg : packages) {
        for (const auto& task : pkg.tasks) {
            for (const auto& dep : task.deps) {
                auto ref = parse_task_ref(dep, lookup.exists());
                if (!ref || !ref->package) continue;
                const Package* target = lookup.find(*ref->package);
                if (target == nullptr || declares(*target, ref->task)) continue;
                found.push_back(fmt::format("task '{}:{}' depends on '{}', but package '{}' has no task '{}'",
                                            pkg.effective_name(), task.name, dep, *ref->package, ref->task));
            }
        }
    }
    return found;
}

std::vector<std::string> ambiguous_dependencies(const std::vector<Package>& packages) {
    PackageLookup lookup(packages);
    std::unordered_map<std::string_view, std::vector<const Package*>> declarers;
    for (const auto& pkg : packages) {
        for (const auto& task : pkg.tasks) {
            auto& list = declarers[task.name];
            if (list.empty() || list.back() != &pkg) list.push_back(&pkg);
        }
    }
    std::vector<std::string> found;
    for (const auto& pkg : packages) {
        for (const auto& task : pkg.tasks) {
            for (const auto& dep : task.deps) {
                auto ref = parse_task_ref(dep, lookup.exists());
                if (!ref || ref->package || declares(pkg, ref->task)) continue;
                auto it = declarers.find(ref->task);
                if (it == declarers.end() || it->second.size() < 2) continue;
                const Package* chosen = lookup.first_declaring(ref->task);
                std::vector<std::string> others;
                for (const Package* other : it->second) {
                    if (other != chosen)
                        others.push_back(fmt::format("'{}:{}'", other->effective_name(), ref->task));
                }
                std::sort(others.begin(), others.end());
                found.push_back(
                    fmt::format("task '{}:{}' depends on '{}', which several packages declare: "
                                "'{}:{}' was chosen (the first by path); also {}",
                                pkg.effective_name(), task.name, dep, chosen->effective_name(), ref->task,
                                fmt::join(others, ", ")));
            }
        }
    }
    return found;
}

Result<std::vector<ResolvedTask>> resolve_order(const std::vector<ResolvedTask>& list,
                                                const std::vector<ResolvedTask>& selection,
                                                const std::vector<Package>& packages) {
    std::unordered_map<std::string, const ResolvedTask*> index;
    for (const auto& entry : list) index[entry.full_name] = &entry;
    PackageLookup lookup(packages);

    // Closure, breadth-first; `needed` keeps the order in which names entered it.
    std::vector<std::string> needed;
    std::unordered_set<std::string> needed_set;
    std::deque<std::string> queue;
    for (const auto& s : selection) queue.push_back(s.full_name);
    while (!queue.empty()) {
        std::string name = std::move(queue.front());
        queue.pop_front();
        if (!needed_set.insert(name).second) continue;
        needed.push_back(name);
        const ResolvedTask* task = index.at(name);
        for (const auto& dep : task->task.deps) {
            auto resolved = resolve_dep(dep, task->package, lookup);
            if (!resolved)
                return std::unexpected(with_dependency_hint(std::move(resolved.error()), task->package,
                                                            task->task, dep, lookup, packages));
            std::string full = std::move(*resolved);
            // A package that exists but has no such task: a typo, never a task to leave out.
            if (!index.contains(full)) {
                auto ref = parse_task_ref(dep, lookup.exists());
                return std::unexpected(with_dependency_hint(
                    RunnerError::task_not_found(ref ? ref->task : std::string(dep),
                                                ref && ref->package ? *ref->package : task->package),
                    task->package, task->task, dep, lookup, packages));
            }
            if (!needed_set.contains(full)) queue.push_back(std::move(full));
        }
    }

    // Graph: dependents lists and in-degrees over the needed tasks.
    std::unordered_map<std::string, std::vector<std::string>> dependents;
    std::unordered_map<std::string, std::size_t> in_degree;
    for (const auto& name : needed) {
        dependents[name];
        in_degree[name] = 0;
    }
    for (const auto& name : needed) {
        const ResolvedTask* task = index.at(name);
        for (const auto& dep : task->task.deps) {
            TRY_ASSIGN(full, resolve_dep(dep, task->package, lookup));
            if (index.contains(full) && needed_set.contains(full)) {
                dependents[full].push_back(name);
                ++in_degree[name];
            }
        }
    }

    // Breadth-first topological order.
    std::vector<ResolvedTask> result;
    std::unordered_set<std::string> done;
    for (const auto& name : needed) {
        if (in_degree[name] == 0) queue.push_back(name);
    }
    while (!queue.empty()) {
        std::string name = std::move(queue.front());
        queue.pop_front();
        if (!done.insert(name).second) continue;
        result.push_back(*index.at(name));
        for (const auto& dependent : dependents[name]) {
            if (--in_degree[dependent] == 0) queue.push_back(dependent);
        }
    }
    if (result.size() == needed.size()) return result;

    // The tasks left unordered, the first few of them: a cycle in a large graph leaves
    // thousands, and the Cycle line says which ones go round.
    constexpr std::size_t SHOWN = 20;
    std::string unordered;
    std::size_t left = 0;
    for (const auto& name : needed) {
        if (done.contains(name)) continue;
        if (++left > SHOWN) continue;
        if (!unordered.empty()) unordered += " -> ";
        unordered += name;
    }
    if (left > SHOWN) unordered += fmt::format(" and {} more", left - SHOWN);
    // Every task left over waits for another left over: following the first such
    // dependency from the first of them must come round to a task met before.
    std::vector<std::string> path;
    std::unordered_map<std::string, std::size_t> seen;
    std::string at =
        *std::find_if(needed.begin(), needed.end(), [&](const auto& n) { return !done.contains(n); });
    while (seen.emplace(at, path.size()).second) {
        path.push_back(at);
        const ResolvedTask* task = index.at(at);
        for (const auto& dep : task->task.deps) {
            TRY_ASSIGN(full, resolve_dep(dep, task->package, lookup));
            if (needed_set.contains(full) && !done.contains(full)) {
                at = std::move(full);
                break;
            }
        }
    }
    std::vector<std::string> cycle(path.begin() + static_cast<std::ptrdiff_t>(seen.at(at)), path.end());
    cycle.push_back(at);
    return std::unexpected(
        RunnerError::circular_dependency(unordered, fmt::format("{}", fmt::join(cycle, " -> "))));
}

// The result has one list per kept task, holding positions in `kept`. Waiting passes through
// dropped tasks: with app -> web -> lib and web dropped, app waits for lib.
Result<std::vector<std::vector<std::size_t>>> run_dependencies(const std::vector<ResolvedTask>& ordered,
                                                               const std::vector<ResolvedTask>& kept,
                                                               const std::vector<Package>& packages) {
    PackageLookup lookup(packages);
    std::unordered_map<std::string, std::size_t> position;  // in `ordered`
    for (std::size_t i = 0; i < ordered.size(); ++i) position.emplace(ordered[i].full_name, i);
    std::unordered_map<std::string, std::size_t> kept_position;
    for (std::size_t i = 0; i < kept.size(); ++i) kept_position.emplace(kept[i].full_name, i);

    // Direct dependencies within `ordered`.
    std::vector<std::vector<std::size_t>> direct(ordered.size());
    for (std::size_t i = 0; i < ordered.size(); ++i) {
        for (const auto& dep : ordered[i].task.deps) {
            TRY_ASSIGN(full, resolve_dep(dep, ordered[i].package, lookup));
            // A dependency outside `ordered` is not going to run, so there is nothing to wait for.
            if (auto it = position.find(full); it != position.end()) direct[i].push_back(it->second);
        }
    }
    // What each task stands for among the kept ones: itself when kept, else the
    // kept tasks it depends on. Dependencies come first in `ordered`.
    std::vector<std::vector<std::size_t>> stands_for(ordered.size());
    for (std::size_t i = 0; i < ordered.size(); ++i) {
        if (auto it = kept_position.find(ordered[i].full_name); it != kept_position.end()) {
            stands_for[i] = {it->second};
            continue;
        }
        // Reads the lists of earlier tasks, which are complete only because dependencies precede
        // their dependents. In another order they would still be empty and the waits would be
        // lost.
        for (std::size_t d : direct[i]) {
            stands_for[i].insert(stands_for[i].end(), stands_for[d].begin(), stands_for[d].end());
        }
        // Two dropped tasks can lead to the same kept one; sorting brings the repeats together for
        // `unique` to remove.
        std::sort(stands_for[i].begin(), stands_for[i].end());
        stands_for[i].erase(std::unique(stands_for[i].begin(), stands_for[i].end()), stands_for[i].end());
    }
    std::vector<std::vector<std::size_t>> waits(kept.size());
    for (std::size_t k = 0; k < kept.size(); ++k) {
        // `kept` has to be a subset of `ordered`; a task found only in `kept` makes `at` throw.
        std::size_t i = position.at(kept[k].full_name);
        // Goes through the direct dependencies and not `stands_for[i]`, which for a kept task is
        // the task itself and would make it wait for itself.
        for (std::size_t d : direct[i])
            waits[k].insert(waits[k].end(), stands_for[d].begin(), stands_for[d].end());
        std::sort(waits[k].begin(), waits[k].end());
        waits[k].erase(std::unique(waits[k].begin(), waits[k].end()), waits[k].end());
    }
    return waits;
}

}  // namespace trelvanic::tasks
