#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "model/error.hpp"

namespace trelvanic::tasks {

// A parsed task reference: `task`, `:task` (package absent) or `package:task`.
struct TaskRef {
    std::optional<std::string> package;
    std::string task;  // never empty
};

enum class TaskRefError { Empty, MultipleColons };

// "task name cannot be empty" / "task reference cannot contain multiple colons"
std::string_view display(TaskRefError error);

std::expected<TaskRef, TaskRefError> parse_task_ref(std::string_view text);

// Whether `package` (absent: any package) declares a task named `task`.
using TaskExists = std::function<bool(const std::optional<std::string>& package, std::string_view task)>;

// The same, but where script names hold colons (test:unit): a text with more than one
// ':' names the task called by everything after the first ':', in the package named
// before it (every package when that is empty), when `exists` says there is such a
// task; otherwise it is the multiple-colons error as before.
std::expected<TaskRef, TaskRefError> parse_task_ref(std::string_view text, const TaskExists& exists);

// The TaskParse error carrying the reference error's display text.
RunnerError to_runner_error(TaskRefError error);

}  // namespace trelvanic::tasks
