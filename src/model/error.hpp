#pragma once

#include <expected>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/try.hpp"
#include "fs/io.hpp"

namespace trelvanic {

// The one error type of every fallible operation. Each kind carries the fields its
// message needs; `message()` is the only place that formats them.
struct RunnerError {
    enum class Kind {
        Io,
        Json,
        Config,
        Discovery,
        TaskParse,
        Execution,
        TaskNotFound,
        PackageNotFound,
        NoRunnableTasks,
        CircularDependency,
        State,
        InvalidWorkingDirectory,
        // The git provider was asked about a directory outside every git work tree; a
        // State error for display, told apart by callers that answer it differently.
        NotAGitRepository,
    };

    Kind kind;
    // Field meaning depends on the kind: `path` for Json, Config and
    // InvalidWorkingDirectory; `subject` is the task name (Execution, TaskNotFound),
    // the package name (PackageNotFound) or the cycle (CircularDependency); `detail`
    // is the message, source text or package name (TaskNotFound).
    std::string path;
    std::string subject;
    std::string detail;
    // What may help, shown after the message as "Hint: ..." lines (never part of it).
    std::vector<std::string> hints = {};

    static RunnerError io(std::string source);
    static RunnerError io(const fs::IoError& error);
    static RunnerError json(std::string path, std::string source);
    static RunnerError config(std::string path, std::string message);
    static RunnerError discovery(std::string message);
    static RunnerError task_parse(std::string message);
    static RunnerError execution(std::string task, std::string message);
    static RunnerError task_not_found(std::string task, std::string package);
    static RunnerError package_not_found(std::string package);
    static RunnerError no_runnable_tasks();
    // `unordered`: every task left unordered; `cycle`: one cycle among them, in order,
    // closing on its first task.
    static RunnerError circular_dependency(std::string unordered, std::string cycle);
    static RunnerError state(std::string message);
    static RunnerError invalid_working_directory(std::string path);
    static RunnerError not_a_git_repository();

    // The error's display text, e.g. "Package 'ui' not found".
    std::string message() const;
};

template <class T>
using Result = std::expected<T, RunnerError>;

// The text of an errno value, as the operating system words it.
using fs::os_error_text;

// A file-system result with its error as the Io kind ("IO error: {}").
template <class T>
Result<T> from_io(fs::IoResult<T> result) {
    if (!result) return std::unexpected(RunnerError::io(result.error()));
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*result);
    }
}

}  // namespace trelvanic
