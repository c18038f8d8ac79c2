#include "discovery/tree_mirror.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "base/paths.hpp"
#include "config/package_spec.hpp"
#include "discovery/discover.hpp"
#include "fs/directory.hpp"
#include "fs/file.hpp"
#include "model/layout.hpp"

namespace trelvanic::discovery {

namespace {

// A parent that already ends in a slash gets no second one, so "/" and "a" give "/a".
std::string child_path(const std::string& parent, std::string_view name) {
    std::string path = parent;
    if (path.empty() || path.back() != '/') path.push_back('/');
    path += name;
    return path;
}

// Gives the last component, "repo" for "/build/repo". A path without a slash, or ending in one
// such as "/", comes back whole.
std::string top_name(const std::string& root) {
    std::size_t slash = root.find_last_of('/');
    return slash == std::string::npos || slash + 1 == root.size() ? root : root.substr(slash + 1);
}

// A files blob: records of a type byte (not a directory) and a name ending in '\0'.
bool valid_files(std::string_view files) {
    // Each record must have a known non-directory type, a non-empty name and a terminator.
    // take_scan splits the blob without checking: with no terminator found, its end + 1 would wrap
    // to 0 and the loop would start over. The search begins after the type byte, so a type of 0 is
    // not taken for the terminator.
    for (std::size_t at = 0; at < files.size();) {
        auto type = static_cast<unsigned char>(files[at]);
        std::size_t end = files.find('\0', at + 1);
        if (type > static_cast<unsigned char>(fs::EntryType::Other) ||
            type == static_cast<unsigned char>(fs::EntryType::Directory) || end == std::string_view::npos ||
            end == at + 1)
            return false;
        at = end + 1;
    }
    return true;
}

}  // namespace

// Subdirectories and spec files stay full entries, as they carry links or are looked up by name.
// Other names are packed into one string per directory, and dropped when the directory is not
// Normal.
void TreeMirror::keep(Dir& dir, Entry entry, std::string& files) {
    if (entry.type == fs::EntryType::Directory || is_spec_name(entry.name)) {
        dir.entries.push_back(std::move(entry));
    } else if (dir.kind == DirKind::Normal) {
        files.push_back(static_cast<char>(entry.type));
        files += entry.name;
        files.push_back('\0');
    }
}

// The returned view points into the string held by owned_, so stored strings must stay in place as
// long as a directory refers to them. Empty text needs no storage; for a spec it still yields a
// set optional, which keeps an empty file apart from one that was not read.
std::string_view TreeMirror::store(std::string text) {
    if (text.empty()) return {};
    return owned_.emplace_back(std::move(text));
}

// Appending may move the whole vector, so a Dir reference held across this call is no longer
// valid; callers keep indexes. Slots are not reused: a directory that disappears stays in dirs_
// without an entry leading to it.
std::uint32_t TreeMirror::add(std::uint32_t parent, DirKind kind, std::string name, bool unobserved) {
    auto index = static_cast<std::uint32_t>(dirs_.size());
    Dir dir;
    dir.parent = parent;
    dir.kind = kind;
    dir.name = std::move(name);
    dir.unobserved = unobserved;
    dirs_.push_back(std::move(dir));
    return index;
}

std::string TreeMirror::path_of(const std::string& root, std::uint32_t index) const {
    std::string rel = rel_of(index);
    return rel.empty() ? root : child_path(root, rel);
}

// Climbs the parent links and joins the names in reverse. Index 0 ends the climb and adds no name,
// so the root gives an empty path.
std::string TreeMirror::rel_of(std::uint32_t index) const {
    std::vector<std::uint32_t> chain;
    for (std::uint32_t at = index; at != 0; at = dirs_[at].parent) chain.push_back(at);
    std::string rel;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (!rel.empty()) rel.push_back('/');
        rel += dirs_[*it].name;
    }
    return rel;
}

// Builds the mirror from one full scan with times and skipped directories included, so that it can
// later serve scans with narrower options. Directories keep the scan's numbering, which is why
// entry links can be taken over unchanged. The loop needs parents to come before children in the
// scan, because it uses the parent's path and unobserved flag.
TreeMirror TreeMirror::read(const std::string& root, bool root_excluded, const Unobserved& unobserved) {
    ScanResult scan = scan_tree(
        root, ScanOptions{.mod_times = true, .count_skipped = true, .root_excluded = root_excluded});
    TreeMirror mirror;
    mirror.root_excluded_ = root_excluded;
    mirror.unobserved_ = unobserved;
    mirror.dirs_.resize(scan.dirs.size());
    std::vector<std::string> rel(scan.dirs.size());
    for (std::uint32_t i = 0; i < scan.dirs.size(); ++i) {
        ScannedDir& from = scan.dirs[i];
        Dir& dir = mirror.dirs_[i];
        dir.parent = from.parent;
        dir.kind = from.kind;
        dir.name = std::move(from.name);
        dir.listed = true;
        dir.opened = from.opened;
        dir.error = from.error_code;
        dir.newest_ns = from.newest_ns;
        if (i > 0) {
            rel[i] = rel[from.parent].empty() ? dir.name : rel[from.parent] + "/" + dir.name;
            const Dir& parent = mirror.dirs_[from.parent];
            // The flag is inherited, so the predicate is not asked about anything below an
            // unobserved directory.
            dir.unobserved = parent.unobserved || unobserved(rel[i], dir.name);
        }
        if (dir.kind == DirKind::Normal) {
            std::string files;
            for (auto& entry : from.entries)
                keep(dir, Entry{std::move(entry.name), entry.type, entry.dir}, files);
            dir.files = mirror.store(std::move(files));
            for (const auto& entry : dir.entries) {
                // Only a regular spec file has its text kept. For a symbolic link, or a file that
                // cannot be read, spec_text stays unset.
                if (entry.name != config::PACKAGE_SPEC_FILE || entry.type != fs::EntryType::File) continue;
                std::string file = rel[i].empty() ? root : child_path(root, rel[i]);
                if (auto text = fs::read_text_file(child_path(file, entry.name)))
                    dir.spec_text = mirror.store(std::move(*text));
            }
        }
        // The scan keeps no entries of other directories: their subdirectories are known by their parent.
        if (i > 0 && mirror.dirs_[from.parent].kind != DirKind::Normal) {
            mirror.dirs_[from.parent].entries.push_back(Entry{dir.name, fs::EntryType::Directory, i + 1});
        }
    }
    // An unobserved directory keeps nothing: it is read whenever it is used.
    for (auto& dir : mirror.dirs_) {
        if (!dir.unobserved) continue;
        // This also cuts the links to its children, which remain in dirs_ but can no longer be
        // reached from the root.
        dir.entries.clear();
        dir.listed = false;
    }
    return mirror;
}

void TreeMirror::list(const std::string& path, std::uint32_t index, bool times) {
    std::unordered_map<std::string, std::uint32_t> old;
    for (auto& entry : dirs_[index].entries) {
        if (entry.dir != 0) old.emplace(std::move(entry.name), entry.dir - 1);
    }
    Dir& dir = dirs_[index];
    dir.entries.clear();
    dir.files = {};
    dir.listed = true;
    dir.error = 0;
    dir.newest_ns = 0;
    int fd = fs::open_directory(path, index == 0);
    dir.opened = fd >= 0;
    if (fd < 0) {
        dir.error = errno;
        return;
    }
    times = times && dir.kind != DirKind::State;
    const bool keep = dir.kind == DirKind::Normal;
    std::vector<Entry> entries;
    std::int64_t newest = 0;
    fs::DirectoryReader reader(fd);
    fs::DirectoryReader::Item item{};
    while (reader.next(item)) {
        fs::EntryType type = fs::type_of_dirent(item.d_type);
        bool counts = times && paths::counts_as_package_file(item.name);
        if (item.d_type == DT_UNKNOWN || (counts && type == fs::EntryType::File)) {
            struct stat st {};
            if (fstatat(reader.fd(), item.name.data(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                continue;  // gone meanwhile
            type = fs::type_of_mode(st.st_mode);
            if (counts && type == fs::EntryType::File) newest = std::max(newest, fs::mtime_of(st));
        }
        if (keep || type == fs::EntryType::Directory)
            entries.push_back(Entry{std::string(item.name), type, 0});
    }
    int error = reader.error();
    for (auto& entry : entries) {
        if (entry.type != fs::EntryType::Directory) continue;
        if (auto it = old.find(entry.name); it != old.end()) {
            entry.dir = it->second + 1;
            continue;
        }
        const Dir& self = dirs_[index];
        DirKind kind = kind_of_child(self.kind, index == 0, entry.name);
        bool unobserved = self.unobserved;
        if (!unobserved && unobserved_) {
            std::string rel = rel_of(index);
            unobserved = unobserved_(rel.empty() ? entry.name : rel + "/" + entry.name, entry.name);
        }
        entry.dir = add(index, kind, entry.name, unobserved) + 1;
    }
    std::optional<std::string_view> spec_text;
    std::string files;
    for (auto& entry : entries) {
        if (keep && is_spec_name(entry.name) && entry.type == fs::EntryType::File) {
            if (auto text = fs::read_text_file(child_path(path, entry.name)))
                spec_text = store(std::move(*text));
        }
        TreeMirror::keep(dirs_[index], std::move(entry), files);
    }
    Dir& done = dirs_[index];
    done.spec_text = spec_text;
    done.files = store(std::move(files));
    done.error = error;
    done.newest_ns = newest;
}

// Reads a directory and what lies below it, using a stack instead of recursion. Children already
// listed were carried over by list() and are not read again, and unobserved ones wait until a scan
// needs them.
void TreeMirror::read_below(const std::string& path, std::uint32_t index) {
    std::vector<std::pair<std::uint32_t, std::string>> pending{{index, path}};
    while (!pending.empty()) {
        auto [at, at_path] = std::move(pending.back());
        pending.pop_back();
        list(at_path, at, true);
        for (const auto& entry : dirs_[at].entries) {
            if (entry.dir == 0) continue;
            const Dir& child = dirs_[entry.dir - 1];
            if (!child.listed && !child.unobserved)
                pending.emplace_back(entry.dir - 1, child_path(at_path, entry.name));
        }
    }
}

// Takes root-relative paths that changed and lists again only the directories they touch. The path
// map covers what the root still reaches, so a slot left behind by a removed directory cannot be
// picked by its old path.
void TreeMirror::update(const std::string& root, const std::vector<std::string>& changed) {
    if (changed.empty()) return;
    // Every reachable directory by its root-relative path.
    std::unordered_map<std::string, std::uint32_t> by_path;
    std::vector<std::pair<std::uint32_t, std::string>> pending{{0, std::string()}};
    while (!pending.empty()) {
        auto [at, rel] = std::move(pending.back());
        pending.pop_back();
        for (const auto& entry : dirs_[at].entries) {
            if (entry.dir != 0)
                pending.emplace_back(entry.dir - 1, rel.empty() ? entry.name : rel + "/" + entry.name);
        }
        by_path.emplace(std::move(rel), at);
    }
    std::vector<std::uint32_t> dirty;
    auto mark = [&](std::string_view rel) {
        // The nearest mirrored directory at or above `rel`.
        while (true) {
            if (auto it = by_path.find(std::string(rel)); it != by_path.end()) {
                dirty.push_back(it->second);
                return;
            }
            std::size_t slash = rel.find_last_of('/');
            rel = slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
        }
    };
    for (const auto& path : changed) {
        std::string_view rel = path;
        // A changed directory is marked itself, and its parent too, since the entry may have
        // appeared, vanished or become something else. For other paths the containing directory is
        // enough.
        if (by_path.contains(path)) mark(rel);
        std::size_t slash = rel.find_last_of('/');
        mark(slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash));
    }
    // Ascending indexes put parents before their children. Duplicates are common, as several files
    // may change in one directory.
    std::sort(dirty.begin(), dirty.end());
    dirty.erase(std::unique(dirty.begin(), dirty.end()), dirty.end());
    // All marks are set before any reading, so that reading a parent also takes in its marked
    // children. The loop below then finds them listed and passes over them.
    for (std::uint32_t index : dirty) dirs_[index].listed = false;
    // Parents first: a directory that went away with its parent is not read.
    for (std::uint32_t index : dirty) {
        if (dirs_[index].listed || dirs_[index].unobserved) continue;
        bool reachable = true;
        // A removed directory still knows its parent, so the check goes the other way: each parent
        // up to the root must have an entry linking to the child.
        for (std::uint32_t at = index; at != 0 && reachable; at = dirs_[at].parent) {
            const Dir& parent = dirs_[dirs_[at].parent];
            reachable = std::any_of(parent.entries.begin(), parent.entries.end(),
                                    [&](const Entry& e) { return e.dir == at + 1; });
        }
        if (!reachable) continue;
        std::string path = path_of(root, index);
        list(path, index, true);
        // Reading adds directories: first note the new children, then read them.
        std::vector<std::pair<std::uint32_t, std::string>> fresh;
        for (const auto& entry : dirs_[index].entries) {
            if (entry.dir == 0) continue;
            const Dir& child = dirs_[entry.dir - 1];
            if (!child.listed && !child.unobserved)
                fresh.emplace_back(entry.dir - 1, child_path(path, entry.name));
        }
        for (const auto& [child, child_dir] : fresh) read_below(child_dir, child);
    }
}

// Replays the mirror as a scan with the given options and moves names out on the way, hence
// callable only on an expiring mirror. Directories that the mirror cannot answer for are read from
// disk at this point. If the options do not let the scan enter the root, the result holds the root
// alone.
ScanResult TreeMirror::take_scan(const std::string& root, const ScanOptions& options) && {
    ScanResult out;
    ScannedDir top;
    top.name = top_name(root);
    top.kind = options.root_excluded ? DirKind::Excluded : DirKind::Normal;
    if (layout::is_skip_dir(top.name)) ++out.dirs_skipped;
    out.dirs.push_back(std::move(top));
    if (!scan_enters(out.dirs.front().kind, options)) return out;

    // A directory has two numbers here: its slot in the mirror and its place in the result. They
    // drift apart as soon as a child is not admitted.
    struct Job {
        std::uint32_t mirror;
        std::uint32_t index;
        std::string path;
        TimeWindow window;
    };
    out.dirs.reserve(dirs_.size());
    std::vector<Job> pending{{0, 0, root, TimeWindow::top(options)}};
    while (!pending.empty()) {
        Job job = std::move(pending.back());
        pending.pop_back();
        bool times = job.window.timed(out.dirs[job.index].kind, options);
        // Must come before the reference below is taken, since listing may append to dirs_ and
        // move it.
        if (dirs_[job.mirror].unobserved || !dirs_[job.mirror].listed) list(job.path, job.mirror, times);
        Dir& from = dirs_[job.mirror];
        const std::size_t self = job.index;  // out.dirs grows below: indexes, not references
        if (from.error != 0) {
            out.dirs[self].error = io_message(job.path, from.error);
            out.dirs[self].error_code = from.error;
        }
        // Comes after the error is copied, so a directory that could not be opened is still
        // reported with its reason.
        if (!from.opened) continue;
        out.dirs[self].opened = true;
        out.dirs[self].timed = times;
        if (times) out.dirs[self].newest_ns = from.newest_ns;
        const bool keep = out.dirs[self].kind == DirKind::Normal;
        if (keep) {
            if (from.spec_text) out.dirs[self].spec_text.emplace(*from.spec_text);
            out.dirs[self].entries.reserve(from.entries.size());
        }
        for (auto& entry : from.entries) {
            // The position of the entry just written, or SIZE_MAX when this directory writes none;
            // admit_child receives it along with the child.
            std::size_t at = SIZE_MAX;
            if (keep) {
                auto& entries = out.dirs[self].entries;
                at = entries.size();
                // Subdirectory names are still needed below; the others are given up.
                entries.push_back(
                    ScannedEntry{entry.type == fs::EntryType::Directory ? entry.name : std::move(entry.name),
                                 entry.type, 0});
            }
            if (entry.type != fs::EntryType::Directory) continue;
            auto admitted =
                admit_child(out, job.index, job.window, entry.name, dirs_[entry.dir - 1].kind, at, options);
            if (!admitted) continue;
            pending.push_back(Job{entry.dir - 1, admitted->first, child_path(job.path, entry.name),
                                  std::move(admitted->second)});
        }
        // Packed files follow the directories and spec files, so the result is not in directory
        // stream order. For a.ts the type is at 0, the name at 1 to 4 and the terminator at 5, so
        // the next record starts at 6.
        if (keep && options.file_entries) {
            auto& entries = out.dirs[self].entries;
            for (std::size_t at = 0; at < from.files.size();) {
                std::size_t end = from.files.find('\0', at + 1);
                entries.push_back(ScannedEntry{std::string(from.files.substr(at + 1, end - at - 1)),
                                               static_cast<fs::EntryType>(from.files[at]), 0});
                at = end + 1;
            }
        }
    }
    return out;
}

// Appends the mirror in the form parse reads back, so the order of fields, the flag bits and the
// conditions for optional parts must be changed in both together.
void TreeMirror::serialize(std::string& out) const {
    // Only what the root still reaches, renumbered depth-first.
    std::vector<std::uint32_t> order;
    std::vector<std::uint32_t> renumber(dirs_.size(), UINT32_MAX);
    std::vector<std::uint32_t> pending{0};
    while (!pending.empty()) {
        std::uint32_t at = pending.back();
        pending.pop_back();
        renumber[at] = static_cast<std::uint32_t>(order.size());
        order.push_back(at);
        // What is written of a directory: an unobserved or unlisted one keeps no listing.
        if (dirs_[at].unobserved || !dirs_[at].listed) continue;
        const auto& entries = dirs_[at].entries;
        // Pushed in reverse so that the first entry is popped, and numbered, first. A parent gets
        // its number before its children, as parse demands.
        for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
            if (it->dir != 0) pending.push_back(it->dir - 1);
        }
    }
    codec::put_u64(out, root_excluded_ ? 1 : 0);
    codec::put_u64(out, order.size());
    for (std::uint32_t at : order) {
        const Dir& dir = dirs_[at];
        // An unobserved directory is kept without its listing: it is read whenever it is used.
        bool listed = dir.listed && !dir.unobserved;
        codec::put_u64(out, at == 0 ? UINT32_MAX : renumber[dir.parent]);
        // The low byte holds the kind and the higher bits are flags; 0x800 tells parse that a spec
        // text follows the name.
        codec::put_u64(out, static_cast<std::uint64_t>(dir.kind) | (dir.unobserved ? 0x100 : 0) |
                                (listed ? 0x200 : 0) | (dir.opened ? 0x400 : 0) |
                                (listed && dir.spec_text ? 0x800 : 0));
        codec::put_u64(out, static_cast<std::uint64_t>(dir.error));
        codec::put_u64(out, static_cast<std::uint64_t>(dir.newest_ns));
        codec::put_string(out, dir.name);
        if (listed && dir.spec_text) codec::put_string(out, *dir.spec_text);
        codec::put_string(out, listed ? dir.files : std::string_view());
        codec::put_u64(out, listed ? dir.entries.size() : 0);
        for (const auto& entry : listed ? dir.entries : std::vector<Entry>{}) {
            codec::put_u64(out, static_cast<std::uint64_t>(entry.type));
            // Links stay index plus one after renumbering: link 8 means slot 7, and if that became
            // number 3, 4 is written. Children of a listed directory were all numbered above,
            // because the condition there is the opposite of this one.
            codec::put_u64(out, entry.dir == 0 ? 0 : renumber[entry.dir - 1] + 1);
            codec::put_string(out, entry.name);
        }
    }
}

// Rebuilds a mirror from the front of `in`, or gives nothing if a field is missing or
// inconsistent. Names are copied, but spec texts and file blobs stay views into the input, so
// `backing` has to keep those bytes alive for as long as the mirror is used.
std::optional<TreeMirror> TreeMirror::parse(std::string_view& in, const Unobserved& unobserved,
                                            std::shared_ptr<const void> backing) {
    TreeMirror mirror;
    mirror.unobserved_ = unobserved;
    mirror.backing_ = std::move(backing);
    std::uint64_t flag = 0, count = 0;
    // Each directory takes up input, so a count above the remaining size cannot be true. Refusing
    // it here keeps a damaged count from causing a huge reserve; the entry count below is bounded
    // in the same way.
    if (!codec::get_u64(in, flag) || !codec::get_u64(in, count) || count == 0 || count > in.size()) return {};
    mirror.root_excluded_ = flag != 0;
    mirror.dirs_.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        Dir& dir = mirror.dirs_.emplace_back();
        std::uint64_t parent = 0, bits = 0, error = 0, newest = 0, entries = 0;
        if (!codec::get_u64(in, parent) || !codec::get_u64(in, bits) || !codec::get_u64(in, error) ||
            !codec::get_u64(in, newest) || !codec::get_string(in, dir.name))
            return {};
        if ((bits & 0x800) != 0 && !codec::get_view(in, dir.spec_text.emplace())) return {};
        if (!codec::get_view(in, dir.files) || !valid_files(dir.files)) return {};
        if (!codec::get_u64(in, entries)) return {};
        // Only the first directory may lack a parent, and any other must name an earlier one.
        // Climbing parent links therefore moves to lower indexes and ends at the root.
        if ((i == 0) != (parent == UINT32_MAX) || (i > 0 && parent >= i) || (bits & 0xff) > 2 ||
            entries > in.size())
            return {};
        dir.parent = static_cast<std::uint32_t>(parent);
        dir.kind = static_cast<DirKind>(bits & 0xff);
        dir.unobserved = (bits & 0x100) != 0;
        dir.listed = (bits & 0x200) != 0;
        dir.opened = (bits & 0x400) != 0;
        dir.error = static_cast<int>(error);
        dir.newest_ns = static_cast<std::int64_t>(newest);
        dir.entries.resize(entries);
        for (auto& entry : dir.entries) {
            std::uint64_t type = 0, link = 0;
            // A link is required for directories and forbidden for other types. It may not exceed
            // count, and 1 is refused because it would make the root somebody's child.
            if (!codec::get_u64(in, type) || !codec::get_u64(in, link) ||
                !codec::get_string(in, entry.name) ||
                type > static_cast<std::uint64_t>(fs::EntryType::Other) || link > count || link == 1 ||
                (link != 0) != (type == static_cast<std::uint64_t>(fs::EntryType::Directory)))
                return {};
            entry.type = static_cast<fs::EntryType>(type);
            entry.dir = static_cast<std::uint32_t>(link);
        }
    }
    // Each directory is the child of the one entry naming it.
    std::vector<bool> named(count, false);
    for (std::uint32_t i = 0; i < count; ++i) {
        for (const auto& entry : mirror.dirs_[i].entries) {
            if (entry.dir == 0) continue;
            // Link 4 found in directory 2 is accepted only if directory 3 has 2 as its parent and
            // no earlier entry linked to it. Together with the parent order this rules out cycles
            // and double visits, so the walks in update and serialize come to an end.
            if (mirror.dirs_[entry.dir - 1].parent != i || named[entry.dir - 1]) return {};
            named[entry.dir - 1] = true;
        }
    }
    return mirror;
}

}  // namespace trelvanic::discovery
