#pragma once

#include <string>
#include <vector>

#include "model/records.hpp"
#include "tasks/task_ref.hpp"

namespace trelvanic::tasks {

// A task with what is needed to run and name it.
struct ResolvedTask {
    Task task;
    std::string package;       // the package's effective name
    std::string package_path;  // the root joined with the package's effective path
    std::string full_name;     // "{package}:{task}"
};

// Every task of every package: packages in discovery order, tasks in declaration order.
std::vector<ResolvedTask> build_task_list(const std::string& root, const std::vector<Package>& packages);

// The entries whose task name equals `ref.task` and, when given, whose package equals
// `ref.package`, in list order.
std::vector<const ResolvedTask*> match_tasks(const std::vector<ResolvedTask>& list, const TaskRef& ref);

// Whether the list holds a task, for parse_task_ref (valid while `list` lives).
TaskExists exists_in(const std::vector<ResolvedTask>& list);

// Copies of the tasks each reference names, references in order, repetitions kept.
Result<std::vector<ResolvedTask>> select_tasks(const std::vector<std::string>& refs,
                                               const std::vector<ResolvedTask>& list);

}  // namespace trelvanic::tasks
