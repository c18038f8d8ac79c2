#include "cache/inputs.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <optional>

#include "base/paths.hpp"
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
            return (dotfiles || paths::counts_as_package_file(name)) && !(link && layout::is_skip_dir(name));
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

}  // namespace trelvanic::cache
