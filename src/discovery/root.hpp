#pragma once

#include <string>

#include "model/records.hpp"

namespace trelvanic::discovery {

struct RootSearch {
    Repo repo;
    std::string root;  // canonical directory holding the root marker
};

// Searches the canonical `start` and then each ancestor for the root marker; the
// first entry of that name (whatever its kind) ends the search and is loaded.
Result<RootSearch> find_repository_root(const std::string& start);

}  // namespace trelvanic::discovery
