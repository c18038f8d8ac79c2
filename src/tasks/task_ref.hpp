#pragma once

#include <expected>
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

// The TaskParse error carrying the reference error's display text.
RunnerError to_runner_error(TaskRefError error);

}  // namespace trelvanic::tasks
