#include "discovery/root.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>

#include "base/text.hpp"
#include "config/repo_file.hpp"
#include "fs/file.hpp"
#include "model/layout.hpp"

namespace trelvanic::discovery {

namespace {

// Whether TRELV_SAFE_ROOTS (directories separated by ':', or '*') names `dir`.
bool trusted_root(const std::string& dir) {
    const char* listed = std::getenv("TRELV_SAFE_ROOTS");
    std::string_view rest = listed != nullptr ? listed : "";
    while (!rest.empty()) {
        std::size_t colon = rest.find(':');
        std::string_view one = rest.substr(0, colon);
        while (one.size() > 1 && one.ends_with('/')) one.remove_suffix(1);
        if (one == "*" || one == dir) return true;
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
    return false;
}

// A marker that another user owns (root included) is not ours to run: a shared
// directory above the working directory may hold one that somebody planted.
Result<void> check_owner(const std::string& dir, const std::string& marker) {
    struct stat link {
    }, target{};
    if (lstat(marker.c_str(), &link) != 0 || stat(marker.c_str(), &target) != 0) return {};
    uid_t me = geteuid();
    if ((link.st_uid == me && target.st_uid == me) || trusted_root(dir)) return {};
    uid_t owner = link.st_uid != me ? link.st_uid : target.st_uid;
    return std::unexpected(RunnerError::config(
        marker,
        fmt::format("it belongs to another user (uid {}), so its tasks are not run as yours: trust this "
                    "repository with TRELV_SAFE_ROOTS={} (directories separated by ':', or '*')",
                    owner, text::decode_lossy(dir))));
}

// The state directory is a directory of the repository's own: a committed link would
// make every write of the state land wherever it points.
Result<void> check_state_dir(const std::string& dir) {
    std::string state = fs::join(dir, std::string(layout::STATE_DIR));
    struct stat st {};
    if (lstat(state.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return {};
    return std::unexpected(RunnerError::config(
        state, S_ISLNK(st.st_mode)
                   ? "it is a symbolic link; trelv keeps its state only in a directory of its own "
                     "there: remove the link"
                   : "it is not a directory; trelv keeps its state there: remove it"));
}

}  // namespace

Result<RootSearch> find_repository_root(const std::string& start) {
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
        if (stat(candidate.c_str(), &st) == 0) {
            TRY(check_owner(dir, candidate));
            TRY(check_state_dir(dir));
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
