#pragma once

#include <optional>
#include <string>
#include <vector>

#include "model/records.hpp"

namespace trelvanic::config {

inline constexpr const char* ROOT_MARKER_FILE = "trelvanic.json";

// Reads and checks one root marker file; warns (trelvanic::config) about keys other
// than `name` and `path`, in ascending byte order.
Result<Repo> load_repo_file(const std::string& path);

// Reads a file and parses it as one JSON value: Io for the read, Json for the syntax.
Result<nlohmann::json> read_json_file(const std::string& path);

// What a list of strings holds: globs relative to a package (outputs), globs that may
// start with "/" for the root (inputs, global inputs), or environment variable names.
enum class ListKind { PackageGlobs, Globs, VariableNames };

// Checks member `key` of `object` when present: an array of strings of that kind. The
// text of the first fault, naming the member as `label` ("tasks[0].outputs").
std::optional<std::string> check_list(const nlohmann::json& object, const char* key, const std::string& label,
                                      ListKind kind);

// Emits "Unknown field '{}' in {}" for every key of `object` outside `known`, the key
// shown behind `at` (e.g. "tasks[2]."), and " (did you mean '{}'?)" after it when the
// key looks like a known one.
void warn_unknown_keys(const nlohmann::json& object, const std::vector<std::string_view>& known,
                       const std::string& path, std::string_view at = "");

// The known member that `key` looks like: a common other name for it ("command" for
// "script"), the same letters in another case or separated otherwise ("alwaysRun"),
// or one close by edit distance; empty for none.
std::string look_alike(std::string_view key, const std::vector<std::string_view>& known);

// The members a task object may have, in a package's trelv.json.
inline const std::vector<std::string_view> TASK_MEMBERS = {"always_run", "deps",    "env",        "inputs",
                                                           "name",       "outputs", "persistent", "pool",
                                                           "ready_when", "script",  "weight"};

}  // namespace trelvanic::config
