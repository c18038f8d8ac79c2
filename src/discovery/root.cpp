/*
 * Resolves a start directory to its canonical path, then climbs by path until a marker entry is
 * found and loaded.
 */
#include "discovery/root.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/text.hpp"
#include "config/repo_file.hpp"
#include "fs/file.hpp"

namespace trelvanic::discovery {

Result<RootSearch> find_repository_root(const std::string& start) {
    // Fails for an empty or missing path; on success the caller must free the buffer.
    char* resolved = realpath(start.c_str(), nullptr);
    if (resolved == nullptr) {
        return std::unexpected(RunnerError::discovery(
            fmt::format("cannot canonicalize start directory: {}", os_error_text(errno))));
    }
    std::string dir(resolved);
    std::free(resolved);
    while (true) {
        std::string candidate = fs::join(dir, config::ROOT_MARKER_FILE);
        struct stat st {};
        // stat follows links, so a dangling marker counts as absent. A marker that exists but
        // cannot be loaded ends the search with its error.
        if (stat(candidate.c_str(), &st) == 0) {
            TRY_ASSIGN(repo, config::load_repo_file(candidate));
            return RootSearch{std::move(repo), dir};
        }
        if (dir == "/") break;
        dir = fs::parent_path(dir);
    }
    return std::unexpected(RunnerError::discovery(fmt::format(
        "no {} found in {} or any parent directory", config::ROOT_MARKER_FILE, text::decode_lossy(start))));
}

}  // namespace trelvanic::discovery
