#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "model/records.hpp"

namespace trelvanic::config {

inline constexpr const char* PACKAGE_SPEC_FILE = "trelv.json";

// Reads and checks one package spec file into a Package (path and files as written;
// discovery completes them). Warns about unknown top-level keys once the checks pass.
// With the root marker's task table, each task takes the table's settings for its
// name, its own members winning (see with_task_table).
Result<Package> load_package_spec(const std::string& path, const nlohmann::json* table = nullptr);

// The same for a spec file's text; `path` only names the file in messages.
Result<Package> parse_package_spec(std::string_view text, const std::string& path,
                                   const nlohmann::json* table = nullptr);

// The same for a spec already parsed (or put together from a workspace member's
// manifest): the checks, then the record.
Result<Package> package_from_spec(const nlohmann::json& spec, const std::string& path);

// `spec` with each task (an object with a string `name`) made of the settings `table`
// holds for its name, overridden member by member by the task's own. A bare task name
// among the table's deps means the package's own task: where the package has none, the
// entry is left out.
nlohmann::json with_task_table(nlohmann::json spec, const nlohmann::json* table);

// The checks of a task's members other than `name` and `script` (the task named `at`
// in messages: "tasks[2]", "tasks.build"); the text of the first that fails.
std::optional<std::string> check_task_settings(const nlohmann::json& task, const std::string& at);

}  // namespace trelvanic::config
