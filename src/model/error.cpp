/*
 * Builds each kind of error with just the fields it needs and later turns it into one line of
 * text, or two for a dependency cycle. The named constructors all pass through one helper, and the
 * switch in message() reads the same fields back by kind. The two halves have to agree: moving a
 * value to another field in a constructor means changing the matching case as well.
 */
#include "model/error.hpp"

#include <fmt/format.h>

#include <cstring>

#include "base/text.hpp"

namespace trelvanic {

namespace {
// The three texts have the same type, so swapped arguments still compile and show up only as a
// wrong message.
RunnerError make(RunnerError::Kind kind, std::string path, std::string subject, std::string detail) {
    return RunnerError{kind, std::move(path), std::move(subject), std::move(detail)};
}
}  // namespace

using K = RunnerError::Kind;

RunnerError RunnerError::io(std::string source) {
    return make(K::Io, {}, {}, std::move(source));
}
RunnerError RunnerError::io(const fs::IoError& error) {
    return io(error.text);
}
RunnerError RunnerError::json(std::string path, std::string source) {
    return make(K::Json, std::move(path), {}, std::move(source));
}
RunnerError RunnerError::config(std::string path, std::string message) {
    return make(K::Config, std::move(path), {}, std::move(message));
}
RunnerError RunnerError::discovery(std::string message) {
    return make(K::Discovery, {}, {}, std::move(message));
}
RunnerError RunnerError::task_parse(std::string message) {
    return make(K::TaskParse, {}, {}, std::move(message));
}
RunnerError RunnerError::execution(std::string task, std::string message) {
    return make(K::Execution, {}, std::move(task), std::move(message));
}
// The package goes into the detail because the subject already holds the task: ("build", "ui")
// reads "Task 'build' not found in package 'ui'".
RunnerError RunnerError::task_not_found(std::string task, std::string package) {
    return make(K::TaskNotFound, {}, std::move(task), std::move(package));
}
RunnerError RunnerError::package_not_found(std::string package) {
    return make(K::PackageNotFound, {}, std::move(package), {});
}
RunnerError RunnerError::no_runnable_tasks() {
    return make(K::NoRunnableTasks, {}, {}, {});
}
// The arguments swap places here: the cycle becomes the subject and the unordered tasks the
// detail, which message() prints first.
RunnerError RunnerError::circular_dependency(std::string unordered, std::string cycle) {
    return make(K::CircularDependency, {}, std::move(cycle), std::move(unordered));
}
RunnerError RunnerError::state(std::string message) {
    return make(K::State, {}, {}, std::move(message));
}
RunnerError RunnerError::invalid_working_directory(std::string path) {
    return make(K::InvalidWorkingDirectory, std::move(path), {}, {});
}

RunnerError RunnerError::not_a_git_repository() {
    return make(K::NotAGitRepository, {}, {},
                "Git provider requires a git repository. Use 'naive' for timestamp-based checking.");
}

// Only the local copy is decoded, so a caller reading the path field still gets the original
// bytes.
std::string RunnerError::message() const {
    // Paths are shown in display form: bytes that are not UTF-8 become U+FFFD.
    const std::string shown_path = text::decode_lossy(path);
    // Without a default case, compilers that check enum switches can warn when a new kind has no
    // text.
    switch (kind) {
        case K::Io:
            return fmt::format("IO error: {}", detail);
        case K::Json:
            return fmt::format("JSON error in {}: {}", shown_path, detail);
        case K::Config:
            return fmt::format("Configuration error in {}: {}", shown_path, detail);
        case K::Discovery:
            return fmt::format("Discovery error: {}", detail);
        case K::TaskParse:
            return fmt::format("Task name parse error: {}", detail);
        case K::Execution:
            return fmt::format("Execution error for task '{}': {}", subject, detail);
        case K::TaskNotFound:
            return fmt::format("Task '{}' not found in package '{}'", subject, detail);
        case K::PackageNotFound:
            return fmt::format("Package '{}' not found", subject);
        case K::NoRunnableTasks:
            return "No runnable tasks matched the given criteria";
        case K::CircularDependency:
            return fmt::format("Circular dependency detected: {}\nCycle: {}", detail, subject);
        // The two kinds read alike, so code that treats them differently has to compare the kind,
        // not the text.
        case K::State:
        case K::NotAGitRepository:
            return fmt::format("State error: {}", detail);
        case K::InvalidWorkingDirectory:
            return fmt::format("Invalid working directory: {}", shown_path);
    }
    // Every enumerator returns above; this covers a kind holding some other value.
    return {};
}

}  // namespace trelvanic
