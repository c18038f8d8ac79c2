#pragma once

#include <string>

#include "model/records.hpp"

namespace trelvanic::config {

inline constexpr const char* ROOT_MARKER_FILE = "trelvanic.json";

// Reads and checks one root marker file; warns (trelvanic::config) about keys other
// than `name` and `path`, in ascending byte order.
Result<Repo> load_repo_file(const std::string& path);

// Reads a file and parses it as one JSON value: Io for the read, Json for the syntax.
Result<nlohmann::json> read_json_file(const std::string& path);

// Emits "Unknown field '{}' in {}" for every key of `object` outside `known`.
void warn_unknown_keys(const nlohmann::json& object, std::initializer_list<std::string_view> known,
                       const std::string& path);

}  // namespace trelvanic::config
