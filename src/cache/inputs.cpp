#include "cache/inputs.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "base/command.hpp"
#include "discovery/discover.hpp"
#include "fs/file.hpp"
#include "fs/walker.hpp"

namespace trelvanic::cache {

namespace {

bool is_wild(std::string_view segment) {
    return segment.find_first_of("*?[") != std::string_view::npos;
}

// Adds the regular files below `base`/`start` to `out` (relative to `base`) that `keep`
// accepts; `enter` decides on each directory below `start`.
template <class Enter, class Keep>
void collect(const std::string& base, const std::string& start, Enter enter, Keep keep,
             std::vector<std::string>& out) {
    std::string from = start.empty() ? base : fs::join(base, start);
    fs::walk(
        from,
        [&](const fs::Entry& entry) {
            if (entry.depth == 0) return entry.type == fs::EntryType::Directory;
            std::string_view rel = std::string_view(entry.path).substr(base.size() + 1);
            if (entry.type == fs::EntryType::Directory) return enter(entry.name, rel);
            if (entry.type == fs::EntryType::File && keep(entry.name, rel)) out.emplace_back(rel);
            return true;
        },
        [](std::string_view, std::string_view) {});
}

}  // namespace

std::vector<std::string> package_files(const std::string& root, const std::string& dir, bool dotfiles) {
    std::string base = dir.empty() ? root : fs::join(root, dir);
    std::vector<std::string> out;
    collect(
        base, "",
        [&](std::string_view name, std::string_view rel) {
            if (discovery::is_skip_dir(name)) return false;
            return !(dir.empty() && discovery::in_state_dir(rel));
        },
        [&](std::string_view name, std::string_view) { return dotfiles || !name.starts_with('.'); }, out);
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> glob_files(const std::string& base, const std::vector<std::string>& globs) {
    std::string error;
    auto set = GlobSet::make(globs, &error);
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
            if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && set->matches(pattern))
                out.push_back(pattern);
            continue;
        }
        collect(
            base, start,
            [](std::string_view name, std::string_view) { return !discovery::is_skip_dir(name); },
            [&](std::string_view, std::string_view rel) { return set->matches(rel); }, out);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::unordered_set<std::string> git_ignored(const std::string& root, const std::vector<std::string>& paths) {
    std::unordered_set<std::string> ignored;
    if (paths.empty()) return ignored;
    std::string input;
    for (const auto& p : paths) {
        input += p;
        input.push_back('\0');
    }
    auto started =
        process::StartedCommand::start({"git", "check-ignore", "-z", "--stdin"}, root, std::move(input));
    if (!started) return ignored;
    auto out = started->finish();
    // 0: some are ignored, 1: none; anything else (not a work tree) ignores nothing.
    if (!out || out->exit_code != 0) return ignored;
    std::string_view rest = out->stdout_text;
    while (!rest.empty()) {
        std::size_t end = rest.find('\0');
        ignored.emplace(rest.substr(0, end));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return ignored;
}

}  // namespace trelvanic::cache
