#include "model/walked_tree.hpp"

#include <algorithm>
#include <numeric>

#include "base/paths.hpp"
#include "model/layout.hpp"

namespace trelvanic {

std::optional<FileListing> WalkedTree::files_below(const std::string& dir) const {
    auto it = by_path.find(dir);
    if (it == by_path.end()) return std::nullopt;
    const std::size_t prefix = dir.empty() ? 0 : dir.size() + 1;
    std::vector<std::string> files;
    std::vector<fs::FileStat> stats;
    std::vector<std::string> errors;
    // Depth-first in listing order, as a walk meets the directories (the first error
    // named is the one a walk would give first).
    std::vector<std::uint32_t> pending{it->second};
    while (!pending.empty()) {
        const WalkedDir& d = dirs[pending.back()];
        pending.pop_back();
        if (d.error) errors.push_back(*d.error);
        std::string base = d.path.size() > prefix ? d.path.substr(prefix) + "/" : std::string();
        std::size_t subdirs = pending.size();
        for (const auto& entry : d.entries) {
            if (entry.type == fs::EntryType::Directory) {
                if (entry.dir != 0) pending.push_back(entry.dir - 1);
                continue;
            }
            bool link = entry.type == fs::EntryType::Symlink;
            if (!link && entry.type != fs::EntryType::File) continue;
            if (!paths::counts_as_package_file(entry.name) || (link && layout::is_skip_dir(entry.name)))
                continue;
            files.push_back(base + entry.name);
            stats.push_back(entry.stat);
        }
        std::reverse(pending.begin() + static_cast<std::ptrdiff_t>(subdirs), pending.end());
    }
    std::vector<std::size_t> order(files.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return files[a] < files[b]; });
    FileListing listing;
    listing.files.reserve(files.size());
    listing.stats.reserve(files.size());
    for (std::size_t k : order) {
        listing.files.push_back(std::move(files[k]));
        listing.stats.push_back(stats[k]);
    }
    listing.errors = std::move(errors);
    return listing;
}

bool WalkedTree::visit_files(const std::string& dir,
                             const std::function<void(std::string&& rel, const fs::FileStat&)>& visit,
                             std::vector<std::string>& errors,
                             const std::function<void(std::size_t at_most)>& ready) const {
    auto it = by_path.find(dir);
    if (it == by_path.end()) return false;
    auto entered = [](const WalkedEntry& entry) {
        return entry.type != fs::EntryType::Directory || entry.name == ".git" ||
               entry.name == layout::STATE_DIR || entry.dir != 0;
    };
    // First whether every directory below was walked, so that nothing is visited in vain.
    std::vector<std::uint32_t> pending{it->second};
    std::size_t files = 0;
    while (!pending.empty()) {
        const WalkedDir& d = dirs[pending.back()];
        pending.pop_back();
        for (const auto& entry : d.entries) {
            if (!entered(entry)) return false;
            files += entry.type == fs::EntryType::File || entry.type == fs::EntryType::Symlink ? 1 : 0;
            if (entry.type == fs::EntryType::Directory && entry.dir != 0 && entry.name != ".git" &&
                entry.name != layout::STATE_DIR)
                pending.push_back(entry.dir - 1);
        }
    }
    if (ready) ready(files);
    const std::size_t prefix = dir.empty() ? 0 : dir.size() + 1;
    pending.push_back(it->second);
    while (!pending.empty()) {
        const WalkedDir& d = dirs[pending.back()];
        pending.pop_back();
        if (d.error) errors.push_back(*d.error);
        std::string_view base = d.path.size() > prefix ? std::string_view(d.path).substr(prefix) : "";
        for (const auto& entry : d.entries) {
            if (entry.type == fs::EntryType::Directory) {
                if (entry.name != ".git" && entry.name != layout::STATE_DIR) pending.push_back(entry.dir - 1);
                continue;
            }
            if (entry.type != fs::EntryType::File && entry.type != fs::EntryType::Symlink) continue;
            std::string rel;
            rel.reserve(base.size() + 1 + entry.name.size());
            if (!base.empty()) {
                rel.append(base);
                rel.push_back('/');
            }
            rel.append(entry.name);
            visit(std::move(rel), entry.stat);
        }
    }
    return true;
}

std::vector<std::string> WalkedTree::ignore_files() const {
    std::vector<std::string> out;
    for (const auto& d : dirs) {
        for (const auto& entry : d.entries) {
            if (entry.name == ".gitignore" && entry.type != fs::EntryType::Directory)
                out.push_back(d.path.empty() ? entry.name : d.path + "/" + entry.name);
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace trelvanic
