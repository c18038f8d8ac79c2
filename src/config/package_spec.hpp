#pragma once

#include <string>

#include "records.hpp"

namespace trelvanic::config {

inline constexpr const char* PACKAGE_SPEC_FILE = "trelv.json";

// Reads and checks one package spec file into a Package (path and files as written;
// discovery completes them). Warns about unknown top-level keys once the checks pass.
Result<Package> load_package_spec(const std::string& path);

}  // namespace trelvanic::config
