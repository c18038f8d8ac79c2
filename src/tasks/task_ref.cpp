#include "tasks/task_ref.hpp"

#include <algorithm>

namespace trelvanic::tasks {

std::string_view display(TaskRefError error) {
    switch (error) {
        case TaskRefError::Empty:
            return "task name cannot be empty";
        case TaskRefError::MultipleColons:
            return "task reference cannot contain multiple colons";
    }
    return {};
}

std::expected<TaskRef, TaskRefError> parse_task_ref(std::string_view text) {
    // Counted before anything else, so "::build" is reported for its colons and not for an empty
    // name.
    auto colons = std::count(text.begin(), text.end(), ':');
    if (colons > 1) return std::unexpected(TaskRefError::MultipleColons);
    if (colons == 0) {
        if (text.empty()) return std::unexpected(TaskRefError::Empty);
        return TaskRef{std::nullopt, std::string(text)};
    }
    std::size_t colon = text.find(':');
    std::string_view package = text.substr(0, colon);
    std::string_view task = text.substr(colon + 1);
    if (task.empty()) return std::unexpected(TaskRefError::Empty);
    TaskRef ref{std::nullopt, std::string(task)};
    // An empty part before the colon leaves the package unset, so ":build" gives the same
    // reference as "build".
    if (!package.empty()) ref.package = std::string(package);
    return ref;
}

std::expected<TaskRef, TaskRefError> parse_task_ref(std::string_view text, const TaskExists& exists) {
    auto ref = parse_task_ref(text);
    if (ref || ref.error() != TaskRefError::MultipleColons) return ref;
    std::size_t colon = text.find(':');
    TaskRef named{std::nullopt, std::string(text.substr(colon + 1))};
    if (colon > 0) named.package = std::string(text.substr(0, colon));
    if (exists(named.package, named.task)) return named;
    return ref;
}

RunnerError to_runner_error(TaskRefError error) {
    return RunnerError::task_parse(std::string(display(error)));
}

}  // namespace trelvanic::tasks
