#pragma once

#include <string>

#include "discovery/discover.hpp"

namespace trelvanic::testing {

// What discover_packages returns, found by one single-threaded walk (duplicate names
// are not checked).
Result<discovery::DiscoveryResult> discover_packages_reference(const std::string& root,
                                                               discovery::DiscoveryOptions options);

}  // namespace trelvanic::testing
