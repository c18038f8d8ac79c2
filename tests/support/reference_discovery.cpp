// The single-threaded discovery walk that the parallel one must match exactly: kept
// as the reference for the comparison test. One fs::walk over the whole tree.
#include "support/reference_discovery.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "base/logging.hpp"
#include "base/text.hpp"
#include "config/package_spec.hpp"
#include "config/repo_file.hpp"
#include "fs/file.hpp"
#include "fs/walker.hpp"
#include "model/layout.hpp"

namespace trelvanic::testing {

using namespace trelvanic::discovery;
using layout::is_skip_dir;
using layout::STATE_DIR;

namespace {

using logging::Level;
using logging::Target;

// A directory met by the walk. Nodes exist for every directory of the package walk
// and, when modification times are wanted, for excluded directories too.
struct DirNode {
    std::string rel;  // root-relative path as the file system names it, "" for the root
    int parent = -1;
    bool excluded = false;
    std::vector<int> children;
    std::vector<std::string> files;  // root-relative texts of non-excluded files
    std::optional<std::string> error;
    std::int64_t newest_ns = 0;
};

struct FoundPackage {
    Package package;
    int node;
};

class Discovery {
  public:
    Discovery(const std::string& root, DiscoveryOptions options) : root_(root), options_(options) {
        root_excluded_ = root_is_excluded(root);
    }

    void walk() {
        fs::walk(
            root_, [this](const fs::Entry& e) { return visit(e); },
            [this](std::string_view path, std::string_view message) { on_error(path, message); },
            fs::WalkOptions{options_.mod_times});
    }

    void finish(DiscoveryResult& result) {
        for (auto& found : found_) collect_files(found);
        if (options_.mod_times) result.mod_times = build_index();
        for (auto& found : found_) result.packages.push_back(std::move(found.package));
        result.dirs_visited = dirs_visited_;
        result.dirs_skipped = dirs_skipped_;
        result.packages_found = result.packages.size();
    }

  private:
    std::string rel_of(std::string_view path) const {
        if (path.size() <= root_.size()) return {};
        std::size_t cut = root_.size() + (root_.back() == '/' ? 0 : 1);
        return std::string(path.substr(cut));
    }

    bool visit(const fs::Entry& e) {
        stack_.resize(e.depth);
        bool parent_excluded = e.depth == 0 ? false : excluded_stack_[e.depth - 1];
        int parent_node = e.depth == 0 ? -1 : stack_[e.depth - 1];
        bool excluded = e.depth == 0
                            ? root_excluded_
                            : parent_excluded || is_skip_dir(e.name) || (e.depth == 1 && e.name == STATE_DIR);
        if (e.type == fs::EntryType::Directory) {
            if (is_skip_dir(e.name)) ++dirs_skipped_;
            if (!excluded) ++dirs_visited_;
            // The state directory under the root is neither part of a package nor of
            // change detection; excluded trees are kept only for modification times.
            bool state_dir = e.depth == 1 && e.name == STATE_DIR;
            bool keep = !root_excluded_ && !state_dir && (!excluded || options_.mod_times) &&
                        (e.depth == 0 || parent_node >= 0);
            int node = -1;
            if (keep) {
                node = static_cast<int>(nodes_.size());
                nodes_.push_back(DirNode{rel_of(e.path), parent_node, excluded, {}, {}, {}, 0});
                if (parent_node >= 0) nodes_[static_cast<std::size_t>(parent_node)].children.push_back(node);
            }
            stack_.push_back(node);
            excluded_stack_.resize(e.depth);
            excluded_stack_.push_back(excluded);
            return true;  // the skip count needs the whole tree
        }
        if (parent_node < 0) return false;
        DirNode& parent = nodes_[static_cast<std::size_t>(parent_node)];
        if (options_.mod_times && e.type == fs::EntryType::File && e.mtime_known &&
            !e.name.starts_with('.')) {
            parent.newest_ns = std::max(parent.newest_ns, e.mtime_ns);
        }
        if (excluded) return false;
        if (e.type != fs::EntryType::Symlink) parent.files.push_back(text::decode_lossy(rel_of(e.path)));
        if (e.name == config::PACKAGE_SPEC_FILE) load_package(std::string(e.path), parent_node);
        return false;
    }

    void load_package(const std::string& spec_path, int node) {
        if (package_dirs_.contains(node)) return;
        auto pkg = config::load_package_spec(spec_path);
        if (!pkg) {
            logging::log(Target::Discovery, Level::Warn, "Failed to load package spec at {}: {}",
                         text::decode_lossy(spec_path), pkg.error().message());
            return;
        }
        if (!pkg->path) {
            const std::string& rel = nodes_[static_cast<std::size_t>(node)].rel;
            std::string shown = text::decode_lossy(rel);
            std::replace(shown.begin(), shown.end(), '\\', '/');
            if (shown != rel) pkg->dir = rel;
            pkg->path = std::move(shown);
        }
        package_dirs_.insert(node);
        found_.push_back(FoundPackage{std::move(*pkg), node});
    }

    void on_error(std::string_view path, std::string_view message) {
        std::string rel = rel_of(path);
        // The failing directory is the last node created with that path.
        for (auto it = nodes_.rbegin(); it != nodes_.rend(); ++it) {
            if (it->rel == rel) {
                if (!it->error) it->error = std::string(message);
                break;
            }
        }
        if (root_excluded_ || is_excluded(path, root_)) return;
        logging::log(Target::Discovery, Level::Warn, "Error walking directory: {}",
                     text::decode_lossy(message));
    }

    // The package's files: every non-excluded file below its directory, sorted by
    // bytes. A directory that could not be read leaves the list from trelv.json.
    void collect_files(FoundPackage& found) {
        std::vector<std::string> files;
        std::vector<int> pending{found.node};
        while (!pending.empty()) {
            const DirNode& n = nodes_[static_cast<std::size_t>(pending.back())];
            pending.pop_back();
            if (n.error) {
                const std::string& who = found.package.name ? *found.package.name : *found.package.path;
                logging::log(Target::Discovery, Level::Warn, "Failed to populate files for package {}: {}",
                             who,
                             RunnerError::discovery(
                                 fmt::format("error walking package dir: {}", text::decode_lossy(*n.error)))
                                 .message());
                return;
            }
            files.insert(files.end(), n.files.begin(), n.files.end());
            for (auto it = n.children.rbegin(); it != n.children.rend(); ++it) {
                if (!nodes_[static_cast<std::size_t>(*it)].excluded) pending.push_back(*it);
            }
        }
        std::sort(files.begin(), files.end());
        found.package.files = std::move(files);
    }

    ModTimeIndex build_index() {
        // Children always come after their parent, so one backward pass folds each
        // subtree's newest time into its root.
        for (std::size_t i = nodes_.size(); i-- > 1;) {
            const DirNode& n = nodes_[i];
            if (n.parent >= 0) {
                auto& p = nodes_[static_cast<std::size_t>(n.parent)];
                p.newest_ns = std::max(p.newest_ns, n.newest_ns);
            }
        }
        // Unreadable directories count as empty, as they do for a walk that skips them.
        ModTimeIndex index;
        index.newest_ns.reserve(nodes_.size());
        for (const auto& n : nodes_) index.newest_ns.emplace(n.rel, n.newest_ns);
        return index;
    }

    const std::string& root_;
    DiscoveryOptions options_;
    bool root_excluded_ = false;
    std::vector<DirNode> nodes_;
    std::vector<int> stack_;
    std::vector<bool> excluded_stack_;
    std::vector<FoundPackage> found_;
    std::unordered_set<int> package_dirs_;
    std::uint64_t dirs_visited_ = 0;
    std::uint64_t dirs_skipped_ = 0;
};

}  // namespace

Result<DiscoveryResult> discover_packages_reference(const std::string& root, DiscoveryOptions options) {
    TRY_ASSIGN(repo, config::load_repo_file(fs::join(root, config::ROOT_MARKER_FILE)));
    DiscoveryResult result;
    result.repo = std::move(repo);
    result.root = root;
    Discovery discovery(root, options);
    discovery.walk();
    discovery.finish(result);
    return result;
}

}  // namespace trelvanic::testing
