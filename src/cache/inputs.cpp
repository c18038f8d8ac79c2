#include "cache/inputs.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <optional>

#include "base/command.hpp"
#include "fs/file.hpp"
#include "fs/walker.hpp"
#include "model/layout.hpp"

namespace trelvanic::cache {

namespace {

bool is_wild(std::string_view segment) {
    return segment.find_first_of("*?[") != std::string_view::npos;
}

// Adds the regular files and symbolic links below `base`/`start` to `out` (relative to
// `base`) that `keep` accepts; `enter` decides on each directory below `start`. A
// directory that cannot be read is added to `errors`.
template <class Enter, class Keep>
void collect(const std::string& base, const std::string& start, Enter enter, Keep keep,
             std::vector<std::string>& out, std::vector<std::string>* errors) {
    std::string from = start.empty() ? base : fs::join(base, start);
    fs::walk(
        from,
        [&](const fs::Entry& entry) {
            if (entry.depth == 0) return entry.type == fs::EntryType::Directory;
            std::string_view rel = std::string_view(entry.path).substr(base.size() + 1);
            if (entry.type == fs::EntryType::Directory) return enter(entry.name, rel);
            bool link = entry.type == fs::EntryType::Symlink;
            if ((link || entry.type == fs::EntryType::File) && keep(entry.name, rel, link))
                out.emplace_back(rel);
            return true;
        },
        [&](std::string_view path, std::string_view message) {
            // The start itself missing is no error: a glob's literal folder may not exist.
            if (errors != nullptr && !(path == from && message.ends_with("(os error 2)")))
                errors->emplace_back(message);
        });
}

}  // namespace

std::vector<std::string> package_files(const std::string& root, const std::string& dir, bool dotfiles,
                                       std::vector<std::string>* errors) {
    std::string base = dir.empty() ? root : fs::join(root, dir);
    std::vector<std::string> out;
    collect(
        base, "",
        [&](std::string_view name, std::string_view rel) {
            if (layout::is_skip_dir(name)) return false;
            return !(dir.empty() && layout::in_state_dir(rel));
        },
        // A link standing where a skip-listed directory would (node_modules -> ...) is
        // skipped as that directory would be.
        [&](std::string_view name, std::string_view, bool link) {
            return (dotfiles || !name.starts_with('.')) && !(link && layout::is_skip_dir(name));
        },
        out, errors);
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> glob_files(const std::string& base, const std::vector<std::string>& globs,
                                    std::vector<std::string>* errors) {
    std::string error;
    auto set = globs::GlobSet::make(globs, &error);
    if (!set) return {};
    std::vector<std::string> out;
    for (const auto& pattern : globs) {
        if (pattern.starts_with('!')) continue;
        // The literal leading segments: where the walk starts.
        std::string start;
        std::size_t pos = 0;
        bool literal = true;
        while (pos <= pattern.size()) {
            std::size_t slash = pattern.find('/', pos);
            std::string_view segment = std::string_view(pattern).substr(
                pos, slash == std::string::npos ? std::string::npos : slash - pos);
            if (is_wild(segment)) {
                literal = false;
                break;
            }
            if (slash == std::string::npos) break;
            start = pattern.substr(0, slash);
            pos = slash + 1;
        }
        if (literal) {
            struct stat st {};
            std::string path = fs::join(base, pattern);
            if (lstat(path.c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) &&
                set->matches(pattern))
                out.push_back(pattern);
            continue;
        }
        collect(
            base, start,
            [](std::string_view name, std::string_view) {
                return name != ".git" && name != layout::STATE_DIR;
            },
            [&](std::string_view, std::string_view rel, bool) { return set->matches(rel); }, out, errors);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

namespace {

// Runs git in `root` with NUL-separated `paths` on stdin; the NUL-separated paths it
// prints, or nullopt when it failed (not a work tree, git missing).
std::optional<std::vector<std::string>> git_paths(const std::string& root,
                                                  const std::vector<std::string>& args,
                                                  const std::vector<std::string>& paths, bool none_is_ok,
                                                  const std::vector<std::string>& environment = {}) {
    std::string input;
    for (const auto& p : paths) {
        input += p;
        input.push_back('\0');
    }
    std::vector<std::string> argv = {"git"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto started = process::StartedCommand::start(argv, root, std::move(input), environment);
    if (!started) return std::nullopt;
    auto out = started->finish();
    if (!out || (out->exit_code != 0 && !(none_is_ok && out->exit_code == 1))) return std::nullopt;
    std::vector<std::string> listed;
    std::string_view rest = out->stdout_text;
    while (!rest.empty()) {
        std::size_t end = rest.find('\0');
        listed.emplace_back(rest.substr(0, end));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return listed;
}

}  // namespace

std::unordered_set<std::string> git_ignored(const std::string& root, const std::vector<std::string>& paths) {
    if (paths.empty()) return {};
    // Matching the ignore rules alone is fast; asking about the index path by path is
    // not (git scans it for each). So: which paths the rules match (exit 1: none),
    // then which of those few git tracks anyway (a tracked file is never ignored).
    auto matched = git_paths(root, {"check-ignore", "--no-index", "-z", "--stdin"}, paths, true);
    if (!matched || matched->empty()) return {};
    std::unordered_set<std::string> ignored(matched->begin(), matched->end());
    constexpr std::size_t BATCH = 512;  // paths per command line
    for (std::size_t from = 0; from < matched->size(); from += BATCH) {
        std::vector<std::string> args = {"ls-files", "-z", "--cached", "--"};
        args.insert(args.end(), matched->begin() + static_cast<std::ptrdiff_t>(from),
                    matched->begin() + static_cast<std::ptrdiff_t>(std::min(from + BATCH, matched->size())));
        // Names are paths, not patterns.
        auto tracked = git_paths(root, args, {}, false, {"GIT_LITERAL_PATHSPECS=1"});
        if (!tracked) return {};
        for (const auto& t : *tracked) ignored.erase(t);
    }
    return ignored;
}

}  // namespace trelvanic::cache
