#include "discovery/discover.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "base/logging.hpp"
#include "base/parallel.hpp"
#include "base/text.hpp"
#include "config/package_spec.hpp"
#include "config/repo_file.hpp"
#include "discovery/tree_scan.hpp"
#include "discovery/workspace_members.hpp"
#include "fs/file.hpp"
#include "fs/walker.hpp"
#include "model/layout.hpp"
#include "tasks/upstream.hpp"

namespace trelvanic::discovery {

namespace {

using logging::Level;
using logging::Target;

// Looks at one component at a time, so a skipped name matters anywhere in the path, not just at
// its end.
bool path_has_skip_component(std::string_view path) {
    while (!path.empty()) {
        std::size_t slash = path.find('/');
        std::string_view comp = path.substr(0, slash);
        if (layout::is_skip_dir(comp)) return true;
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return false;
}

// The root-relative path of every normal directory ("" for the others). A child
// comes after its parent, so one forward pass builds them.
std::vector<std::string> relative_paths(const ScanResult& scan) {
    // Position 0 is the root and keeps the empty path. With "packages" at 1 and "web" below it at
    // 2, the results are "", "packages" and "packages/web". Entries of other kinds also stay
    // empty, so an empty path alone does not identify the root.
    std::vector<std::string> rel(scan.dirs.size());
    for (std::size_t i = 1; i < scan.dirs.size(); ++i) {
        const ScannedDir& dir = scan.dirs[i];
        if (dir.kind != DirKind::Normal) continue;
        rel[i] = rel[dir.parent].empty() ? dir.name : rel[dir.parent] + "/" + dir.name;
    }
    return rel;
}

// Folds each directory's newest time into its parents and indexes the timed normal
// directories by their root-relative path. Children come after their parent, so one
// backward pass does the fold; the state directory holds no times, and unreadable
// directories count as empty, as they do for a walk that skips them.
ModTimeIndex mod_time_index(ScanResult& scan, const std::vector<std::string>& rel) {
    // Runs from the last position down to 1 and leaves out the root, which has no parent to fold
    // into. With times 10 for the root, 20 for its child and 30 for the grandchild, the child is
    // raised to 30 first and then the root to 30. A forward pass would leave the root at 20. The
    // scan itself is changed, so its times afterwards stand for whole subtrees.
    for (std::size_t i = scan.dirs.size(); i-- > 1;) {
        auto& parent = scan.dirs[scan.dirs[i].parent];
        parent.newest_ns = std::max(parent.newest_ns, scan.dirs[i].newest_ns);
    }
    ModTimeIndex index;
    // A root that is not a normal directory gives an empty index.
    if (scan.dirs.empty() || scan.dirs.front().kind != DirKind::Normal) return index;
    for (std::size_t i = 0; i < scan.dirs.size(); ++i) {
        const ScannedDir& dir = scan.dirs[i];
        // The root is entered under the empty path. Directories that are left out of the index
        // have still passed their times up.
        if (dir.kind == DirKind::Normal && dir.timed) index.newest_ns.emplace(rel[i], dir.newest_ns);
    }
    return index;
}

// The node is kept beside the package because the file list is gathered after the walk, starting
// from that directory.
struct FoundPackage {
    Package package;
    std::uint32_t node;  // its directory in the scan
};

// Turns the scanned tree into packages, depth-first in file-system order: exactly
// what a single-threaded walk meets, in the same order, with the same warnings.
class Discovery {
  public:
    Discovery(const std::string& root, DiscoveryOptions options, const Repo& repo,
              std::optional<WorkspaceMembers> members)
        : root_(root), options_(options), repo_(repo), members_(std::move(members)) {
        root_excluded_ = path_has_skip_component(root);
    }

    // The first member manifest or spec file that a workspace could not take.
    const std::optional<RunnerError>& error() const { return error_; }

    void walk() {
        ScanOptions scan_options{
            .mod_times = options_.mod_times,
            .count_skipped = options_.count_skipped,
            .time_limits = options_.time_limits,
            .root_excluded = root_excluded_,
            // A source's copy keeps only spec files unless it keeps every entry.
            .file_entries = options_.file_lists || options_.listing != nullptr || keep_tree() ||
                            (members_ && options_.source != nullptr),
            .stat_files = keep_tree(),
            .member_manifest = members_ ? std::string_view(members_->member_manifest()) : std::string_view(),
            .threads = options_.threads};
        scan_ = options_.source ? options_.source->scan(root_, scan_options) : scan_tree(root_, scan_options);
        rel_ = relative_paths(scan_);
        if (scan_.dirs.front().kind != DirKind::Normal) return;
        // Depth-first over the normal directories; a frame is a directory and the
        // position of its next entry.
        std::vector<std::pair<std::uint32_t, std::size_t>> stack{{0, 0}};
        enter(0);
        while (!stack.empty()) {
            auto& [index, next] = stack.back();
            const ScannedDir& dir = scan_.dirs[index];
            if (next == dir.entries.size()) {
                stack.pop_back();
                continue;
            }
            const ScannedEntry& entry = dir.entries[next++];
            if (entry.type == fs::EntryType::Directory) {
                if (entry.dir != 0 && scan_.dirs[entry.dir - 1].kind == DirKind::Normal) {
                    std::uint32_t child = entry.dir - 1;
                    enter(child);
                    stack.emplace_back(child, 0);
                }
                continue;
            }
            if (entry.name == config::PACKAGE_SPEC_FILE) load_package(index, entry.name);
        }
        if (members_) {
            load_members();
            for (auto& text : members_->unmatched()) warnings_.push_back(std::move(text));
        }
    }

    void finish(DiscoveryResult& result) {
        result.warnings = std::move(warnings_);
        result.broken_specs = std::move(broken_specs_);
        if (options_.listing) list_tree(*options_.listing);
        for (auto& found : found_) collect_files(found, options_.file_lists);
        if (options_.mod_times) result.mod_times = mod_time_index(scan_, rel_);
        for (auto& found : found_) result.packages.push_back(std::move(found.package));
        if (members_) members_->link(result.packages);
        std::uint64_t visited = 0;
        for (const auto& dir : scan_.dirs) visited += dir.kind == DirKind::Normal ? 1 : 0;
        result.dirs_visited = visited;
        result.dirs_skipped = scan_.dirs_skipped;
        result.packages_found = result.packages.size();
        if (keep_tree()) result.walked = walked_tree();
    }

  private:
    bool keep_tree() const { return options_.keep_tree && options_.source == nullptr; }

    // The normal directories of the scan, moved out of it (the last use of the scan).
    std::shared_ptr<const WalkedTree> walked_tree() {
        auto tree = std::make_shared<WalkedTree>();
        if (scan_.dirs.empty() || scan_.dirs.front().kind != DirKind::Normal) return tree;
        std::vector<std::uint32_t> index(scan_.dirs.size(), 0);  // scan index -> walked index + 1
        for (std::size_t i = 0; i < scan_.dirs.size(); ++i) {
            if (scan_.dirs[i].kind != DirKind::Normal) continue;
            index[i] = static_cast<std::uint32_t>(tree->dirs.size()) + 1;
            tree->dirs.push_back(WalkedDir{rel_[i], {}, std::move(scan_.dirs[i].error)});
        }
        for (std::size_t i = 0; i < scan_.dirs.size(); ++i) {
            if (index[i] == 0) continue;
            ScannedDir& dir = scan_.dirs[i];
            WalkedDir& out = tree->dirs[index[i] - 1];
            out.entries.reserve(dir.entries.size());
            for (std::size_t k = 0; k < dir.entries.size(); ++k) {
                ScannedEntry& entry = dir.entries[k];
                std::uint32_t sub = entry.dir == 0 ? 0 : index[entry.dir - 1];
                out.entries.push_back(WalkedEntry{std::move(entry.name), entry.type, sub,
                                                  k < dir.stats.size() ? dir.stats[k] : fs::FileStat{}});
            }
            dir.entries.clear();
            dir.stats.clear();
            tree->by_path.emplace(out.path, index[i] - 1);
        }
        return tree;
    }

    void list_tree(TreeListing& listing) const {
        listing = TreeListing{};
        // Complete means that the root is a normal directory and that each normal directory was
        // opened without an error. A single failure makes it false, though the entries that were
        // found are still listed.
        listing.complete = scan_.dirs.front().kind == DirKind::Normal &&
                           std::none_of(scan_.dirs.begin(), scan_.dirs.end(), [](const ScannedDir& dir) {
                               return dir.kind == DirKind::Normal && (dir.error || !dir.opened);
                           });
        for (std::size_t i = 0; i < scan_.dirs.size(); ++i) {
            const ScannedDir& dir = scan_.dirs[i];
            if (dir.kind != DirKind::Normal) continue;
            for (const ScannedEntry& entry : dir.entries) {
                std::string path = rel_[i].empty() ? entry.name : rel_[i] + "/" + entry.name;
                // Tells whether the scan treated the directory as a normal one. A normal directory
                // that failed to open is still placed under `entries`; its failure shows in
                // `complete`.
                bool read = entry.type == fs::EntryType::Directory && entry.dir != 0 &&
                            scan_.dirs[entry.dir - 1].kind == DirKind::Normal;
                if (entry.type == fs::EntryType::Directory && !read) {
                    listing.unread.push_back(std::move(path));
                } else {
                    listing.entries.push_back(std::move(path));
                }
            }
        }
    }

    // Joins the root, the directory's relative path and, when given, a name. The index must belong
    // to a normal directory, since others have an empty relative path.
    std::string path_of(std::uint32_t index, std::string_view name = {}) const {
        std::string path = fs::join(root_, rel_[index]);
        if (!name.empty()) path = fs::join(path, std::string(name));
        return path;
    }

    // A normal directory reached by the walk: a directory it could not read is
    // reported here, where the single-threaded walk would have failed to open it.
    void enter(std::uint32_t index) {
        const ScannedDir& dir = scan_.dirs[index];
        if (dir.error) {
            logging::log(Target::Discovery, Level::Warn, "Error walking directory: {}",
                         text::decode_lossy(*dir.error));
        }
        if (members_) load_member(index);
    }

    // A workspace member: a package from its manifest (and its trelv.json, if any),
    // taken in the walk's order and read with the others afterwards (load_members).
    void load_member(std::uint32_t node) {
        const ScannedDir& dir = scan_.dirs[node];
        const std::string& manifest = members_->member_manifest();
        bool has_manifest = false, has_spec = false;
        for (const auto& entry : dir.entries) {
            if (entry.type == fs::EntryType::Directory) continue;
            has_manifest = has_manifest || entry.name == manifest;
            has_spec = has_spec || entry.name == config::PACKAGE_SPEC_FILE;
        }
        if (!has_manifest || !members_->is_member(rel_[node])) return;
        package_dirs_.insert(node);
        pending_.push_back(Pending{found_.size(), node, has_spec});
        found_.push_back(FoundPackage{Package{}, node});
    }

    // Reads the members' manifests on a few threads, into their places in the walk's
    // order. A member that cannot be read fails the discovery (the first in that
    // order is named): nothing runs on a broken workspace.
    void load_members() {
        std::vector<std::optional<Result<WorkspaceMembers::Loaded>>> loaded(pending_.size());
        parallel::for_each_index(
            pending_.size(),
            [&](std::size_t k) { loaded[k] = members_->read(rel_[pending_[k].node], pending_[k].has_spec); },
            0, 8);
        for (std::size_t k = 0; k < pending_.size(); ++k) {
            auto& result = *loaded[k];
            if (!result) {
                if (!error_) error_ = result.error();
                continue;
            }
            members_->remember(rel_[pending_[k].node], std::move(result->member));
            found_[pending_[k].at].package = std::move(result->package);
        }
    }

    void load_package(std::uint32_t node, std::string_view file_name) {
        if (package_dirs_.contains(node)) return;
        std::string spec_path = path_of(node, file_name);
        const auto& copy = scan_.dirs[node].spec_text;
        const nlohmann::json* table = repo_.task_table.get();
        auto pkg = copy ? config::parse_package_spec(*copy, spec_path, table)
                        : config::load_package_spec(spec_path, table);
        if (!pkg) {
            logging::log(Target::Discovery, Level::Warn, "Failed to load package spec at {}: {}",
                         text::decode_lossy(spec_path), pkg.error().message());
            broken_specs_.push_back(
                fmt::format("{}: {}", text::decode_lossy(spec_path), pkg.error().message()));
            return;
        }
        if (!pkg->path) {
            const std::string& rel = rel_[node];
            std::string shown = text::decode_lossy(rel);
            std::replace(shown.begin(), shown.end(), '\\', '/');
            if (shown != rel) pkg->dir = rel;
            pkg->path = std::move(shown);
        }
        package_dirs_.insert(node);
        found_.push_back(FoundPackage{std::move(*pkg), node});
    }

    // The package's files: every non-excluded file below its directory, sorted by
    // bytes. A directory that could not be read leaves the list from trelv.json.
    void collect_files(FoundPackage& found, bool names) {
        std::vector<std::string> files;
        // The descent does not stop at nested packages, so their files belong to the outer
        // package's list as well.
        std::vector<std::uint32_t> pending{found.node};
        while (!pending.empty()) {
            std::uint32_t index = pending.back();
            pending.pop_back();
            const ScannedDir& dir = scan_.dirs[index];
            if (dir.error) {
                // The path can be dereferenced because load_package() has filled it in when the
                // spec gave none.
                const std::string& who = found.package.name ? *found.package.name : *found.package.path;
                logging::log(Target::Discovery, Level::Warn, "Failed to populate files for package {}: {}",
                             who,
                             RunnerError::discovery(
                                 fmt::format("error walking package dir: {}", text::decode_lossy(*dir.error)))
                                 .message());
                // Ends the whole collection for this package, so one unreadable directory gives
                // one warning however many there are.
                return;
            }
            const std::string& rel = rel_[index];
            // Pushed in reverse so that the stack hands directories back in file-system order. The
            // list is sorted later, but this order decides which unreadable directory is met first
            // and named in the warning.
            for (auto it = dir.entries.rbegin(); it != dir.entries.rend(); ++it) {
                if (it->type == fs::EntryType::Directory) {
                    if (it->dir != 0 && scan_.dirs[it->dir - 1].kind == DirKind::Normal)
                        pending.push_back(it->dir - 1);
                } else if (names && it->type != fs::EntryType::Symlink && !layout::is_skip_dir(it->name)) {
                    // Paths start at the repository root, not at the package: a file in
                    // packages/web is listed as "packages/web/index.js". Symbolic links are left
                    // out, and so are files whose own name is on the skip list.
                    files.push_back(text::decode_lossy(rel.empty() ? it->name : rel + "/" + it->name));
                }
            }
        }
        // Without names the pass served for warnings alone, and the list from the spec stays as
        // written.
        if (!names) return;
        std::sort(files.begin(), files.end());
        found.package.files = std::move(files);
    }

    const std::string& root_;
    DiscoveryOptions options_;
    const Repo& repo_;
    std::optional<WorkspaceMembers> members_;
    struct Pending {
        std::size_t at;  // its place in found_
        std::uint32_t node;
        bool has_spec;
    };
    std::vector<Pending> pending_;
    std::optional<RunnerError> error_;
    std::vector<std::string> warnings_;
    std::vector<std::string> broken_specs_;  // spec files that failed to load: their packages are left out
    bool root_excluded_ = false;
    ScanResult scan_;
    std::vector<std::string> rel_;  // root-relative path of each normal directory
    std::vector<FoundPackage> found_;
    // Directories, by position in the scan, whose spec has been loaded.
    std::unordered_set<std::uint32_t> package_dirs_;
};

// Compares effective names, so a package named "web" clashes with an unnamed one whose path is
// "web". The map points into `packages`, which must not change meanwhile. The first clash ends the
// check, and its message gives the path of the earlier package first.
Result<void> check_duplicate_names(const std::vector<Package>& packages) {
    std::unordered_map<std::string_view, const Package*> seen;
    for (const auto& pkg : packages) {
        auto [it, inserted] = seen.emplace(pkg.effective_name(), &pkg);
        if (!inserted) {
            return std::unexpected(RunnerError::discovery(
                fmt::format("duplicate package name '{}' found at '{}' and '{}'. Use explicit 'name' field "
                            "in trelv.json to "
                            "disambiguate.",
                            pkg.effective_name(), it->second->effective_path(), pkg.effective_path())));
        }
    }
    return {};
}

}  // namespace

// Times alone: no specs are loaded and no directory warnings are logged. Unlike discovery, this
// does not need a root marker file.
ModTimeIndex index_mod_times(const std::string& root, TreeSource* source) {
    ScanOptions options{.mod_times = true, .root_excluded = path_has_skip_component(root)};
    ScanResult scan = source ? source->scan(root, options) : scan_tree(root, options);
    return mod_time_index(scan, relative_paths(scan));
}

bool root_is_excluded(std::string_view root) {
    return path_has_skip_component(root);
}

bool is_excluded(std::string_view path, std::string_view root) {
    if (path.starts_with(root)) {
        // Takes the path relative to the root and looks at its first component, so the state
        // directory is matched here directly below the root and not deeper down.
        std::string_view rel = path.substr(root.size());
        while (rel.starts_with('/')) rel.remove_prefix(1);
        std::string_view first = rel.substr(0, rel.find('/'));
        if (first == layout::STATE_DIR) return true;
    }
    // The whole path is tested, root included, so below a root that itself contains a skipped
    // component each path is excluded.
    return path_has_skip_component(path);
}

Result<DiscoveryResult> discover_packages(const std::string& root, DiscoveryOptions options) {
    TRY_ASSIGN(repo, config::load_repo_file(fs::join(root, config::ROOT_MARKER_FILE)));
    DiscoveryResult result;
    result.repo = std::move(repo);
    result.root = root;
    std::optional<WorkspaceMembers> members;
    if (result.repo.packages_from != WorkspaceSource::None) {
        TRY_ASSIGN(opened, WorkspaceMembers::open(root, result.repo));
        members.emplace(std::move(opened));
    }
    Discovery discovery(root, options, result.repo, std::move(members));
    discovery.walk();
    if (discovery.error()) return std::unexpected(*discovery.error());
    discovery.finish(result);
    TRY(check_duplicate_names(result.packages));
    tasks::expand_upstream_deps(result.packages);
    return result;
}

}  // namespace trelvanic::discovery
