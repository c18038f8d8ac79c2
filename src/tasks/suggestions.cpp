#include "tasks/suggestions.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>

#include "base/suggest.hpp"
#include "tasks/task_ref.hpp"

namespace trelvanic::tasks {

namespace {

std::vector<std::string> package_names(const std::vector<Package>& packages) {
    std::vector<std::string> names;
    for (const auto& p : packages) names.push_back(p.effective_name());
    return names;
}

std::vector<std::string> task_names(const std::vector<Package>& packages) {
    std::set<std::string> names;
    for (const auto& p : packages) {
        for (const auto& t : p.tasks) names.insert(t.name);
    }
    return {names.begin(), names.end()};
}

std::vector<std::string> with_prefix(std::string_view prefix, std::vector<std::string> names) {
    for (auto& n : names) n = fmt::format("{}{}", prefix, n);
    return names;
}

// "no package is named 'x' (did you mean 'y'?)", or without the parenthesis when no
// name is near.
std::string no_package(std::string_view name, const std::vector<std::string>& near) {
    if (near.empty()) return fmt::format("no package is named '{}'", name);
    return fmt::format("no package is named '{}' ({})", name, suggest::did_you_mean(near));
}

// For `ref` naming no task, the close names in the form it was written in ("" when
// nothing is close); nullopt when it names a task.
std::optional<std::string> about(std::string_view text, const TaskRef& ref, const PackageLookup& lookup,
                                 const std::vector<Package>& packages) {
    if (ref.package) {
        const Package* pkg = lookup.find(*ref.package);
        if (pkg == nullptr) {
            auto near = suggest::close_names(*ref.package, package_names(packages));
            return near.empty() ? std::string() : no_package(*ref.package, near);
        }
        std::vector<std::string> own;
        for (const auto& t : pkg->tasks) own.push_back(t.name);
        if (std::find(own.begin(), own.end(), ref.task) != own.end()) return std::nullopt;
        return suggest::did_you_mean(with_prefix(*ref.package + ":", suggest::close_names(ref.task, own)));
    }
    if (lookup.first_declaring(ref.task) != nullptr) return std::nullopt;
    return suggest::did_you_mean(
        with_prefix(text.starts_with(':') ? ":" : "", suggest::close_names(ref.task, task_names(packages))));
}

}  // namespace

RunnerError with_reference_hints(RunnerError error, const std::vector<std::string>& refs,
                                 const std::vector<Package>& packages) {
    if (error.kind != RunnerError::Kind::TaskNotFound && error.kind != RunnerError::Kind::NoRunnableTasks)
        return error;
    PackageLookup lookup(packages);
    // The first reference that names nothing is the one the error is about.
    for (const auto& text : refs) {
        auto ref = parse_task_ref(text, lookup.exists());
        if (!ref) continue;
        auto hint = about(text, *ref, lookup, packages);
        if (!hint) continue;
        if (!hint->empty()) error.hints.push_back(std::move(*hint));
        break;
    }
    return error;
}

RunnerError with_dependency_hint(RunnerError error, std::string_view owner, const Task& task,
                                 std::string_view entry, const PackageLookup& lookup,
                                 const std::vector<Package>& packages) {
    if (error.kind != RunnerError::Kind::TaskNotFound && error.kind != RunnerError::Kind::PackageNotFound)
        return error;
    auto ref = parse_task_ref(entry, lookup.exists());
    if (!ref) return error;
    std::string where = fmt::format("'{}:{}'", owner, task.name);
    if (const Package* pkg = lookup.find(owner); pkg != nullptr) {
        const std::string& path = pkg->effective_path();
        where += fmt::format(" in {}{}trelv.json", path, path.empty() ? "" : "/");
    }
    std::string what;
    if (const Package* target = ref->package ? lookup.find(*ref->package) : nullptr; target != nullptr) {
        std::vector<std::string> own;
        for (const auto& t : target->tasks) own.push_back(t.name);
        auto near = suggest::close_names(ref->task, own);
        what = fmt::format("package '{}' has no task '{}'", *ref->package, ref->task);
        if (!near.empty()) what += fmt::format(" ({})", suggest::did_you_mean(near));
    } else if (ref->package) {
        what = no_package(*ref->package, suggest::close_names(*ref->package, package_names(packages)));
    } else {
        auto near = suggest::close_names(ref->task, task_names(packages));
        what = near.empty()
                   ? fmt::format("no package has a task '{}'", ref->task)
                   : fmt::format("no package has a task '{}' ({})", ref->task, suggest::did_you_mean(near));
    }
    error.hints.push_back(fmt::format("{} depends on '{}': {}", where, entry, what));
    return error;
}

}  // namespace trelvanic::tasks
