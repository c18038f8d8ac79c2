#include "tasks/task_list.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "fs/file.hpp"

namespace trelvanic::tasks {

std::vector<ResolvedTask> build_task_list(const std::string& root, const std::vector<Package>& packages) {
    std::vector<ResolvedTask> list;
    for (const auto& pkg : packages) {
        std::string dir = fs::join(root, pkg.directory());
        for (const auto& task : pkg.tasks) {
            list.push_back(ResolvedTask{task, pkg.effective_name(), dir,
                                        fmt::format("{}:{}", pkg.effective_name(), task.name)});
        }
    }
    return list;
}

// The pointers aim into `list`, so they hold only while it is neither destroyed nor changed in
// size.
std::vector<const ResolvedTask*> match_tasks(const std::vector<ResolvedTask>& list, const TaskRef& ref) {
    std::vector<const ResolvedTask*> out;
    for (const auto& entry : list) {
        if (entry.task.name == ref.task && (!ref.package || entry.package == *ref.package))
            out.push_back(&entry);
    }
    return out;
}

TaskExists exists_in(const std::vector<ResolvedTask>& list) {
    return [&list](const std::optional<std::string>& package, std::string_view task) {
        return std::any_of(list.begin(), list.end(), [&](const ResolvedTask& entry) {
            return entry.task.name == task && (!package || entry.package == *package);
        });
    };
}

Result<std::vector<ResolvedTask>> select_tasks(const std::vector<std::string>& refs,
                                               const std::vector<ResolvedTask>& list) {
    std::vector<ResolvedTask> selection;
    for (const auto& text : refs) {
        auto ref = parse_task_ref(text, exists_in(list));
        if (!ref) return std::unexpected(to_runner_error(ref.error()));
        auto matches = match_tasks(list, *ref);
        if (matches.empty()) {
            if (ref->package) return std::unexpected(RunnerError::task_not_found(ref->task, *ref->package));
            return std::unexpected(RunnerError::no_runnable_tasks());
        }
        for (const auto* m : matches) selection.push_back(*m);
    }
    return selection;
}

}  // namespace trelvanic::tasks
