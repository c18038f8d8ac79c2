#pragma once

#include <optional>
#include <string>
#include <vector>

#include "model/records.hpp"
#include "run/reporter.hpp"

// The console views of --list and --inspect (the JSON ones are in json_output).
namespace trelvanic::views {

// "Available tasks": each package (or only `only`) with its tasks.
void print_list(const Reporter& reporter, const std::vector<Package>& packages,
                const std::optional<std::string>& only);

// "Package details": each package (or only `only`) with its path, counts and scripts.
void print_inspect(const Reporter& reporter, const std::vector<Package>& packages,
                   const std::optional<std::string>& only);

// One JSON document and a line feed on standard output.
void print_document(const std::string& document);

}  // namespace trelvanic::views
