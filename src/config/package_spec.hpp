#pragma once

#include <string>
#include <string_view>

#include "model/records.hpp"

namespace trelvanic::config {

inline constexpr const char* PACKAGE_SPEC_FILE = "trelv.json";

// Reads and checks one package spec file into a Package (path and files as written;
// discovery completes them). Warns about unknown top-level keys once the checks pass.
Result<Package> load_package_spec(const std::string& path);

// The same for a spec file's text; `path` only names the file in messages.
Result<Package> parse_package_spec(std::string_view text, const std::string& path);

}  // namespace trelvanic::config
