#include "cache/task_keys.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/codec.hpp"
#include "base/glob.hpp"
#include "base/parallel.hpp"
#include "base/sha256.hpp"
#include "cache/ignored_inputs.hpp"
#include "cache/inputs.hpp"
#include "cache/task_key.hpp"
#include "fs/file.hpp"

namespace trelvanic::cache {

namespace {

constexpr std::string_view RECORD_MAGIC = "trelv-task-keys 3\n";
constexpr std::string_view RECORD_MAGIC_2 = "trelv-task-keys 2\n";  // whole, without listing digests
constexpr std::string_view RECORD_MAGIC_1 = "trelv-task-keys 1\n";  // and without outputs
constexpr std::string_view JOURNAL_MAGIC = "trelv-task-keys-journal 1\n";
constexpr std::uint64_t INPUTS_WHOLE = 0;
constexpr std::uint64_t INPUTS_CHANGED = 1;
// Applies to one list of files, so a report can name five inputs and, separately, five global
// inputs.
constexpr std::size_t NAMED_AT_MOST = 5;

// Nanoseconds since the epoch: with the process id, a key no other run has.
std::int64_t unique_now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A variable set to nothing gives an empty string, not nullopt, and the two lead to different
// keys.
std::optional<std::string> env_value(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

// A digest of a variable's value that the manifest may keep ("" when unset).
std::string value_digest(const std::string& name, const std::optional<std::string>& value) {
    if (!value) return {};
    // The name is hashed with the value, so two variables with equal values have different
    // digests. The NUL marks where the name ends: without it A=BC and AB=C would hash the same
    // text.
    std::string text = "trelv-env\n" + name;
    text.push_back('\0');
    text += *value;
    return sha256::hex_of(text).value_or("");
}

// The root package has an empty directory. Its files must not get a leading slash, as these paths
// are looked up in the digest map and in git's answer by their root-relative form.
std::string join_rel(const std::string& dir, const std::string& rel) {
    return dir.empty() ? rel : dir + "/" + rel;
}

// The env part of a key and of its manifest.
void add_env(const std::vector<std::string>& names,
             std::vector<std::pair<std::string, std::optional<std::string>>>& key_env,
             std::vector<std::pair<std::string, std::string>>& manifest_env) {
    for (const auto& name : names) {
        auto value = env_value(name);
        // The digest is taken first because the next line moves the value away.
        manifest_env.emplace_back(name, value_digest(name, value));
        key_env.emplace_back(name, std::move(value));
    }
    // A name given twice yields two equal pairs; sorting makes them neighbours, so one is left.
    std::sort(manifest_env.begin(), manifest_env.end());
    manifest_env.erase(std::unique(manifest_env.begin(), manifest_env.end()), manifest_env.end());
}

// A task's input files before their digests are known: root-relative paths, each
// with the name the key and the manifest give it.
struct InputList {
    static constexpr std::uint32_t ROOTED = ~std::uint32_t{0};
    std::vector<std::string> paths;  // root-relative
    // How the key names each: its path without its first `strip` bytes (the package's
    // directory), or "/" and its path for a glob from the root (ROOTED).
    std::vector<std::uint32_t> strip;
    std::vector<fs::FileStat> stats;  // per file, when a walk took them
    std::vector<std::size_t> at;      // per file: its place among all files
    bool filtered = false;            // default inputs: files git ignores are left out
    std::vector<std::string> errors;  // directories that could not be read

    std::size_t size() const { return paths.size(); }
    bool empty() const { return paths.empty(); }
    std::string shown(std::size_t k) const {
        return strip[k] == ROOTED ? "/" + paths[k] : paths[k].substr(strip[k]);
    }
    void add(std::string path, std::uint32_t strip_bytes) {
        paths.push_back(std::move(path));
        strip.push_back(strip_bytes);
    }
};

// Files of a package (with their stats when a walk took them), and the directories
// of it that could not be read.
using Listing = FileListing;

using Digests = std::vector<std::optional<FileDigest>>;  // per file of the run

// Adds the listed files that have digests to the key's (leaving out those git ignores
// among the default inputs), their stamps to the manifest's, and what could not be
// read to its problem.
bool add_files(const Digests& digests, const InputList& list, const std::vector<char>& ignored,
               std::vector<KeyInput>& key_files, TaskManifest& manifest) {
    bool left_out = false;
    if (!list.errors.empty() && manifest.problem.empty()) manifest.problem = list.errors.front();
    key_files.reserve(key_files.size() + list.size());
    manifest.stamp_paths.reserve(manifest.stamp_paths.size() + list.size());
    manifest.stamps.reserve(manifest.stamps.size() + list.size());
    for (std::size_t k = 0; k < list.size(); ++k) {
        const std::string& rel = list.paths[k];
        std::size_t at = list.at[k];
        if (list.filtered && at < ignored.size() && ignored[at]) {
            left_out = true;
            continue;
        }
        const auto& digest = digests[at];
        if (!digest) continue;  // gone meanwhile, or not a regular file
        if (!digest->refused.empty()) {
            if (manifest.problem.empty()) manifest.problem = digest->refused;
            continue;
        }
        key_files.push_back(KeyInput{list.shown(k), *digest});
        manifest.stamp_paths.push_back(rel);
        manifest.stamps.push_back(digest->stamp);
    }
    return left_out;
}

// The stat of every listed file a walk did not take, taken now (an empty stat for one
// that cannot be).
void take_stats(const std::string& root, InputList& list) {
    if (list.stats.size() != list.size()) list.stats.assign(list.size(), fs::FileStat{});
    std::vector<std::size_t> missing;
    for (std::size_t k = 0; k < list.stats.size(); ++k)
        if (!list.stats[k].known()) missing.push_back(k);
    parallel::for_each_index(missing.size(), [&](std::size_t m) {
        std::size_t k = missing[m];
        struct stat st {};
        if (lstat(fs::join(root, list.paths[k]).c_str(), &st) == 0) list.stats[k] = fs::FileStat::of(st);
    });
}

// A digest of a task's listing: each file's path, name and stamp (in no order: what
// each adds is summed, so that no sort is needed), the ignore rules it was filtered by
// (`rules`) and the global inputs' listing (`global`). "" when it stands for nothing: a
// directory could not be read, a file could not be stat'ed or is a symbolic link, the
// rules are unknown, or a stamp lies in the second `listed_s` (a file changed then may
// change again without its times showing it).
std::string listing_of(const InputList& list, const std::string& rules, const std::string& global,
                       std::int64_t listed_s) {
    if (!list.errors.empty() || list.stats.size() != list.size()) return {};
    if (list.filtered && !list.empty() && rules.empty()) return {};
    std::uint64_t sums[4] = {0, 0, 0, 0};
    std::string entry;
    for (std::size_t k = 0; k < list.size(); ++k) {
        const fs::FileStat& st = list.stats[k];
        // A link's digest is of what it leads to, which its own stamp does not show.
        if (!st.known() || S_ISLNK(st.mode) || st.mtime_ns / 1'000'000'000 >= listed_s ||
            st.ctime_ns / 1'000'000'000 >= listed_s)
            return {};
        entry.clear();
        codec::put_string(entry, list.paths[k]);
        codec::put_u64(entry, list.strip[k]);
        codec::put_u64(entry, st.size);
        codec::put_u64(entry, static_cast<std::uint64_t>(st.mtime_ns));
        codec::put_u64(entry, static_cast<std::uint64_t>(st.ctime_ns));
        codec::put_u64(entry, st.inode);
        codec::put_u64(entry, st.mode);
        // Four 64-bit lanes under different seeds: two listings that differ sum alike
        // only by a chance far out of reach.
        for (std::uint64_t lane = 0; lane < 4; ++lane) sums[lane] += codec::hash64(entry, 0x5f3759df + lane);
    }
    std::string text;
    codec::put_string(text, "trelv-listing 2");
    codec::put_u64(text, list.filtered ? 1 : 0);
    codec::put_string(text, list.filtered ? rules : std::string());
    codec::put_string(text, global);
    codec::put_u64(text, list.size());
    for (std::uint64_t sum : sums) codec::put_fixed64(text, sum);
    return sha256::hex_of(text).value_or("");
}

// A digest of the parts of a key other than its input files.
std::string parts_digest_of(const KeyParts& parts) {
    KeyParts rest;
    rest.package_path = parts.package_path;
    rest.task = parts.task;
    rest.script = parts.script;
    rest.outputs = parts.outputs;
    rest.env = parts.env;
    rest.global_env = parts.global_env;
    rest.platform = parts.platform;
    rest.dep_keys = parts.dep_keys;
    return task_key(rest).value_or("");
}

// What the manifest keeps of a key's files, sorted by path (taken from `files`).
std::vector<ManifestFile> manifest_files(std::vector<KeyInput>&& files) {
    std::vector<ManifestFile> out;
    out.reserve(files.size());
    for (auto& f : files)
        out.push_back(ManifestFile{std::move(f.path), std::move(f.digest.hash), f.digest.executable});
    auto by_path = [](const ManifestFile& a, const ManifestFile& b) { return a.path < b.path; };
    if (!std::is_sorted(out.begin(), out.end(), by_path)) std::sort(out.begin(), out.end(), by_path);
    return out;
}

// Splits globs into those relative to the base and those from the root ("/" first),
// keeping each "!".
std::pair<std::vector<std::string>, std::vector<std::string>> split_globs(
    const std::vector<std::string>& globs) {
    std::vector<std::string> relative, rooted;
    for (const auto& g : globs) {
        bool exclude = g.starts_with('!');
        std::string_view rest = std::string_view(g).substr(exclude ? 1 : 0);
        bool from_root = rest.starts_with('/');
        if (from_root) rest.remove_prefix(1);
        (from_root ? rooted : relative).push_back((exclude ? "!" : "") + std::string(rest));
    }
    return {std::move(relative), std::move(rooted)};
}

class Planner {
  public:
    Planner(const KeyRequest& request, DigestIndexOnDemand& index) : r_(request), index_(index) {
        for (const auto& p : r_.packages) by_name_[p.effective_name()] = &p;
    }

    std::vector<std::optional<TaskManifest>> run() {
        std::size_t n = r_.tasks.size();
        std::vector<bool> needed(n, false);
        bool any = false;
        for (std::size_t i = n; i-- > 0;) {
            if (r_.tasks[i].task.cacheable()) needed[i] = true;
            if (!needed[i]) continue;
            any = true;
            for (std::size_t d : r_.deps[i]) needed[d] = true;
        }
        std::vector<std::optional<TaskManifest>> out(n);
        if (!any) return out;

        // Every file first, with its stat, then their digests in one batch, while git
        // says which of the default inputs it ignores (with the walk's list of .gitignore
        // files, from the verdicts kept in the index while the rules stay the same).
        list_packages(needed);
        std::vector<InputList> inputs(n);
        parallel::for_each_index(
            n,
            [&](std::size_t i) {
                if (needed[i]) inputs[i] = list_inputs(r_.tasks[i]);
            },
            0, 64);
        bool any_filtered = std::any_of(inputs.begin(), inputs.end(),
                                        [](const InputList& list) { return list.filtered && !list.empty(); });
        // The kept verdicts hold only under rules the walk saw all of: every package
        // listed from it.
        std::future<IgnoreRules> rules_later;
        if (any_filtered && listed_from_walk_)
            rules_later =
                std::async(std::launch::async, ignore_rules, std::cref(r_.root), r_.walked->ignore_files());

        InputList global_files;
        auto [global_globs, rooted_globs] = split_globs(r_.repo.global_inputs);  // both from the root
        global_globs.insert(global_globs.end(), rooted_globs.begin(), rooted_globs.end());
        for (auto& rel : glob_files(r_.root, global_globs, &global_files.errors))
            global_files.add(std::move(rel), 0);
        take_stats(r_.root, global_files);
        for (std::size_t i = 0; i < n; ++i)
            if (needed[i]) take_stats(r_.root, inputs[i]);
        std::optional<IgnoreRules> rules;
        if (rules_later.valid()) rules = rules_later.get();

        // A task whose files are listed as its record lists them, stamps and all, has
        // the record's digests for them: none is looked up or read.
        std::int64_t listed_s = unique_now() / 1'000'000'000;
        std::string global_listing = listing_of(global_files, {}, {}, listed_s);
        // What the default inputs were filtered by: git's rules, or none outside a work tree.
        std::string rules_text;
        if (rules && !rules->work_tree) rules_text = "no work tree";
        if (rules && rules->work_tree) {
            // Which files git tracks changes which it ignores: any change to its index
            // (an add, a removal, a refresh) makes the listing another one.
            struct stat st {};
            if (lstat(rules->index_path.c_str(), &st) == 0 && st.st_mtim.tv_sec < listed_s &&
                st.st_ctim.tv_sec < listed_s) {
                auto stamp = FileStamp::of(st);
                rules_text = fmt::format("git {} index {} {} {} {}", rules->digest, stamp.size,
                                         stamp.mtime_ns, stamp.ctime_ns, stamp.inode);
            }
        }
        std::vector<std::string> listings(n);
        parallel::for_each_index(
            n,
            [&](std::size_t i) {
                if (needed[i] && !global_listing.empty())
                    listings[i] = listing_of(inputs[i], rules_text, global_listing, listed_s);
            },
            0, 64);
        std::vector<const TaskManifest*> recorded(n, nullptr);
        bool every_one_elided = true;
        for (std::size_t i = 0; i < n; ++i) {
            if (!needed[i]) continue;
            const TaskManifest* last = r_.last != nullptr ? r_.last->find(r_.tasks[i].full_name) : nullptr;
            if (last != nullptr && !listings[i].empty() && last->listing_digest == listings[i] &&
                !last->parts_digest.empty())
                recorded[i] = last;
            else
                every_one_elided = false;
        }

        // Every other file once (with its stat); each list learns where its files stand.
        struct Use {
            std::string_view rel;
            InputList* list;
            std::size_t k;
        };
        std::vector<Use> uses;
        for (std::size_t i = 0; i < n; ++i) {
            if (recorded[i] != nullptr) continue;
            auto& input = inputs[i];
            for (std::size_t k = 0; k < input.size(); ++k) uses.push_back(Use{input.paths[k], &input, k});
        }
        if (!every_one_elided)
            for (std::size_t k = 0; k < global_files.size(); ++k)
                uses.push_back(Use{global_files.paths[k], &global_files, k});
        std::sort(uses.begin(), uses.end(), [](const Use& a, const Use& b) { return a.rel < b.rel; });
        std::vector<std::string> all;
        std::vector<fs::FileStat> known;
        std::vector<char> candidate;
        all.reserve(uses.size());
        bool any_asked = false;
        for (const auto& use : uses) {
            if (all.empty() || all.back() != use.rel) {
                all.emplace_back(use.rel);
                known.emplace_back();
                candidate.push_back(0);
            }
            InputList& list = *use.list;
            if (list.at.size() != list.size()) list.at.resize(list.size());
            list.at[use.k] = all.size() - 1;
            if (!known.back().known() && use.k < list.stats.size()) known.back() = list.stats[use.k];
            if (list.filtered) {
                candidate.back() = 1;
                any_asked = true;
            }
        }
        uses.clear();

        // Git works while the files are looked at and read.
        std::optional<IgnoredInputs> asking;
        std::future<std::unordered_set<std::string>> ignored_later;
        if (rules && any_asked) {
            asking.emplace(r_.root, *rules, all, candidate, index_.get());
        } else if (any_asked) {
            std::vector<std::string> asked;
            for (std::size_t k = 0; k < all.size(); ++k)
                if (candidate[k]) asked.push_back(all[k]);
            ignored_later = std::async(
                std::launch::async, [this, asked = std::move(asked)] { return git_ignored(r_.root, asked); });
        }
        Digests digests;
        if (!all.empty()) digests = index_.get().digest_all(r_.root, all, known);
        std::vector<char> ignored;
        if (asking) {
            ignored = asking->answer(digests, index_.get());
        } else if (ignored_later.valid()) {
            auto set = ignored_later.get();
            ignored.assign(all.size(), 0);
            for (std::size_t k = 0; k < all.size(); ++k) ignored[k] = candidate[k] && set.contains(all[k]);
        }

        KeyParts global;
        TaskManifest global_manifest;
        // The global inputs' digests, taken now or (when every task had its record's
        // listing) the first time a task needs them.
        bool globals_known = false;
        auto know_globals = [&] {
            if (globals_known) return;
            globals_known = true;
            Digests own = digests;
            if (every_one_elided) {
                std::vector<std::string> rels;
                for (std::size_t k = 0; k < global_files.size(); ++k) {
                    global_files.at.push_back(k);
                    rels.push_back(global_files.paths[k]);
                }
                own = index_.get().digest_all(r_.root, rels, global_files.stats);
            }
            add_files(own, global_files, {}, global.global_inputs, global_manifest);
            global_manifest.global_inputs = manifest_files(std::vector<KeyInput>(global.global_inputs));
        };
        if (!every_one_elided) know_globals();
        add_env(r_.repo.global_env, global.global_env, global_manifest.global_env);
        std::string platform = platform_name();
        // What each task's own parts say (on a few threads), then the keys in
        // dependency order, then what the manifests keep of the inputs.
        std::vector<KeyParts> all_parts(n);
        std::vector<TaskManifest> manifests(n);
        std::vector<char> any_ignored(n, 0);
        auto own_parts = [&](std::size_t i) {
            const auto& t = r_.tasks[i];
            KeyParts& parts = all_parts[i];
            TaskManifest& m = manifests[i];
            parts = global;
            m = global_manifest;
            parts.package_path = directory_of(t);
            parts.task = t.task.name;
            parts.script = t.task.script;
            parts.outputs = t.task.outputs.value_or(std::vector<std::string>{});
            parts.platform = platform;
            m.script_hash = sha256::hex_of(t.task.script).value_or("");
            add_env(t.task.env, parts.env, m.env);
        };
        parallel::for_each_index(
            n,
            [&](std::size_t i) {
                if (!needed[i]) return;
                own_parts(i);
                if (recorded[i] != nullptr) {
                    // Its stamps, for telling whether an input changes while it runs (the
                    // paths moved there; given back should its files be digested after all).
                    InputList& list = inputs[i];
                    TaskManifest& m = manifests[i];
                    std::vector<std::string> globals = std::move(m.stamp_paths);
                    std::vector<FileStamp> global_stamps = std::move(m.stamps);
                    m.stamp_paths = std::move(list.paths);
                    m.stamps.reserve(list.size() + global_stamps.size());
                    for (const auto& st : list.stats) m.stamps.push_back(FileStamp::of(st));
                    list.stats = {};
                    for (std::size_t g = 0; g < globals.size(); ++g) {
                        m.stamp_paths.push_back(std::move(globals[g]));
                        m.stamps.push_back(global_stamps[g]);
                    }
                    return;
                }
                any_ignored[i] = add_files(digests, inputs[i], ignored, all_parts[i].inputs, manifests[i]);
                inputs[i] = InputList{};
            },
            0, 64);

        for (std::size_t i = 0; i < n; ++i) {
            if (!needed[i]) continue;
            KeyParts& parts = all_parts[i];
            TaskManifest& m = manifests[i];
            for (std::size_t d : r_.deps[i]) {
                if (!out[d]) continue;  // not keyed
                const TaskManifest& dep = manifests[d];
                parts.dep_keys.push_back(dep.key);
                m.deps.emplace_back(r_.tasks[d].full_name, dep.key);
                if (m.problem.empty() && !dep.problem.empty())
                    m.problem = fmt::format("its dependency {} could not be keyed", r_.tasks[d].full_name);
            }
            std::sort(m.deps.begin(), m.deps.end());
            m.parts_digest = parts_digest_of(parts);
            if (recorded[i] != nullptr) {
                if (m.problem.empty() && m.parts_digest == recorded[i]->parts_digest) {
                    // The record's listing and parts: the record's key.
                    m.key = recorded[i]->key;
                    m.global_inputs = recorded[i]->global_inputs;
                    m.listing_digest = listings[i];
                    m.inputs_elided = true;
                    inputs[i] = InputList{};
                    out[i].emplace();
                    continue;
                }
                // Its files are the record's, but something else changed: digested after all.
                know_globals();
                parts.global_inputs = global.global_inputs;
                m.global_inputs = global_manifest.global_inputs;
                // (Its paths went to the stamps, the global inputs' after them.)
                InputList& list = inputs[i];
                std::size_t listed = list.strip.size();
                list.paths.assign(m.stamp_paths.begin(),
                                  m.stamp_paths.begin() + static_cast<std::ptrdiff_t>(listed));
                std::vector<std::string> global_paths(
                    m.stamp_paths.begin() + static_cast<std::ptrdiff_t>(listed), m.stamp_paths.end());
                std::vector<FileStamp> global_stamps(m.stamps.begin() + static_cast<std::ptrdiff_t>(listed),
                                                     m.stamps.end());
                list.at.clear();
                for (std::size_t k = 0; k < listed; ++k) list.at.push_back(k);
                m.stamp_paths = std::move(global_paths);
                m.stamps = std::move(global_stamps);
                auto own = index_.get().digest_all(r_.root, list.paths);
                // Its record's listing had no file git ignores, under the same rules.
                add_files(own, list, {}, parts.inputs, m);
                list = InputList{};
            }
            // The listing is kept only where it fully stands for the files' digests.
            if (m.problem.empty() && any_ignored[i] == 0) m.listing_digest = listings[i];
            // A task whose inputs could not all be read gets a key of this run alone: no
            // entry has it, and it differs from every recorded one, as do its dependents'.
            if (!m.problem.empty())
                parts.script += fmt::format("\nunkeyed by run {} at {}", getpid(), unique_now());
            auto key = task_key(parts);
            if (!key) continue;
            m.key = std::move(*key);
            out[i].emplace();  // keyed: filled below
        }
        parallel::for_each_index(
            n,
            [&](std::size_t i) {
                if (!out[i]) return;
                if (!manifests[i].inputs_elided)
                    manifests[i].inputs = manifest_files(std::move(all_parts[i].inputs));
                *out[i] = std::move(manifests[i]);
                all_parts[i] = KeyParts{};
            },
            0, 64);
        return out;
    }

  private:
    const std::string& directory_of(const tasks::ResolvedTask& t) const {
        // The result is a reference, so the fallback has to be static. An unknown package name
        // gives an empty directory, the same as the root package.
        static const std::string none;
        auto it = by_name_.find(t.package);
        return it == by_name_.end() ? none : it->second->directory();
    }

    // Listed by list_packages (so that tasks may be listed on several threads).
    const Listing& files_of(const std::string& dir) const { return files_.at(dir); }

    // The files of the package in `dir`: from the walk when it read that directory,
    // else by walking it.
    Listing list_package(const std::string& dir) const {
        if (r_.walked != nullptr) {
            if (auto listing = r_.walked->files_below(dir)) return std::move(*listing);
        }
        Listing listing;
        listing.files = package_files(r_.root, dir, false, &listing.errors);
        return listing;
    }

    // Lists the files of every package whose default inputs a task needs, on a few threads.
    void list_packages(const std::vector<bool>& needed) {
        std::vector<std::string> dirs;
        for (std::size_t i = 0; i < needed.size(); ++i) {
            if (needed[i] && !r_.tasks[i].task.inputs) dirs.push_back(directory_of(r_.tasks[i]));
        }
        std::sort(dirs.begin(), dirs.end());
        dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
        std::vector<Listing> lists(dirs.size());
        parallel::for_each_index(
            dirs.size(), [&](std::size_t k) { lists[k] = list_package(dirs[k]); }, 0, 16);
        listed_from_walk_ = r_.walked != nullptr &&
                            std::all_of(dirs.begin(), dirs.end(),
                                        [&](const std::string& d) { return r_.walked->by_path.contains(d); });
        for (std::size_t k = 0; k < dirs.size(); ++k) files_.emplace(std::move(dirs[k]), std::move(lists[k]));
    }

    // The task's inputs, its own outputs left out.
    InputList list_inputs(const tasks::ResolvedTask& t) const {
        const std::string& dir = directory_of(t);
        std::string error;
        auto outputs = globs::GlobSet::make(t.task.outputs.value_or(std::vector<std::string>{}), &error);
        auto own = [&](const std::string& rel) {
            return outputs && !outputs->empty() && outputs->matches(rel);
        };
        InputList list;
        if (!t.task.inputs) {
            list.filtered = true;
            const auto& listing = files_of(dir);
            for (std::size_t k = 0; k < listing.files.size(); ++k) {
                const auto& rel = listing.files[k];
                if (own(rel)) continue;
                list.add(join_rel(dir, rel), dir.empty() ? 0 : static_cast<std::uint32_t>(dir.size() + 1));
                if (k < listing.stats.size()) list.stats.push_back(listing.stats[k]);
            }
            if (list.stats.size() != list.size()) list.stats.clear();
            list.errors = listing.errors;
            return list;
        }
        auto [relative, rooted] = split_globs(*t.task.inputs);
        bool stats_kept = true;
        // Each file the globs name below `from` (as the key names it: `shown`), from the
        // walk when it entered every directory they may reach (it has the stats too),
        // else by walking the globs.
        auto add = [&](const std::string& from, const std::vector<std::string>& globs, bool rooted_globs) {
            auto keep = [&](std::string&& rel, const fs::FileStat* stat) {
                if (!rooted_globs && own(rel)) return;
                if (rooted_globs) {
                    list.add(std::move(rel), InputList::ROOTED);
                } else {
                    list.add(join_rel(dir, rel),
                             dir.empty() ? 0 : static_cast<std::uint32_t>(dir.size() + 1));
                }
                if (stat != nullptr) list.stats.push_back(*stat);
            };
            std::string why;
            auto set = globs::GlobSet::make(globs, &why);
            if (r_.walked != nullptr && set &&
                r_.walked->visit_files(
                    from,
                    [&](std::string&& rel, const fs::FileStat& stat) {
                        if (set->matches(rel)) keep(std::move(rel), &stat);
                    },
                    list.errors,
                    [&](std::size_t at_most) {
                        list.paths.reserve(list.size() + at_most);
                        list.strip.reserve(list.size() + at_most);
                        list.stats.reserve(list.stats.size() + at_most);
                    }))
                return;
            stats_kept = false;
            for (auto& rel :
                 glob_files(from.empty() ? r_.root : fs::join(r_.root, from), globs, &list.errors))
                keep(std::move(rel), nullptr);
        };
        if (!relative.empty()) add(dir, relative, false);
        if (!rooted.empty()) add("", rooted, true);
        if (!stats_kept || list.stats.size() != list.size()) list.stats.clear();
        return list;
    }

    const KeyRequest& r_;
    DigestIndexOnDemand& index_;
    std::unordered_map<std::string, const Package*> by_name_;
    std::unordered_map<std::string, Listing> files_;
    bool listed_from_walk_ = false;  // every package's default inputs came from the walk
};

// Names what differs between two sorted lists of files: "x changed", "y added", ...
void file_changes(const std::vector<ManifestFile>& last, const std::vector<ManifestFile>& now,
                  std::string_view what, std::vector<std::string>& out) {
    std::vector<std::string> named;
    std::size_t i = 0, j = 0;
    // A merge of two sorted lists: with a, b before and b, c now, it names "a removed", passes
    // over b if it is the same, and names "c added".
    while (i < last.size() || j < now.size()) {
        // The end of a list is tested before its element is read, here for `now` and in the next
        // branch for `last`, which keeps both indexes in range.
        if (j == now.size() || (i < last.size() && last[i].path < now[j].path)) {
            named.push_back(fmt::format("{}{} removed", what, last[i++].path));
        } else if (i == last.size() || now[j].path < last[i].path) {
            named.push_back(fmt::format("{}{} added", what, now[j++].path));
        } else {
            // Content comes before mode, so a file that differs in both is named once, as changed.
            if (last[i].hash != now[j].hash) {
                named.push_back(fmt::format("{}{} changed", what, now[j].path));
            } else if (last[i].executable != now[j].executable) {
                named.push_back(fmt::format("{}{} changed mode", what, now[j].path));
            }
            ++i;
            ++j;
        }
    }
    // Eight differences give five phrases and then "and 3 more".
    for (std::size_t k = 0; k < named.size() && k < NAMED_AT_MOST; ++k) out.push_back(std::move(named[k]));
    if (named.size() > NAMED_AT_MOST) out.push_back(fmt::format("and {} more", named.size() - NAMED_AT_MOST));
}

void pair_changes(const std::vector<std::pair<std::string, std::string>>& last,
                  const std::vector<std::pair<std::string, std::string>>& now, std::string_view what,
                  std::vector<std::string>& out) {
    // Optionals tell a name that is not listed from one listed with an empty digest, so a variable
    // newly listed while unset still counts as a change.
    std::map<std::string, std::pair<std::optional<std::string>, std::optional<std::string>>> all;
    for (const auto& [name, v] : last) all[name].first = v;
    for (const auto& [name, v] : now) all[name].second = v;
    for (const auto& [name, values] : all) {
        if (values.first != values.second) out.push_back(fmt::format("{} {} changed", what, name));
    }
}

// The layout has to stay in step with get_files: the count, then path, hash and mode flag of each
// file.
void put_files(std::string& out, const std::vector<ManifestFile>& files) {
    codec::put_u64(out, files.size());
    for (const auto& f : files) {
        codec::put_string(out, f.path);
        codec::put_string(out, f.hash);
        codec::put_u64(out, f.executable ? 1 : 0);
    }
}

void put_pairs(std::string& out, const std::vector<std::pair<std::string, std::string>>& pairs) {
    codec::put_u64(out, pairs.size());
    for (const auto& [a, b] : pairs) {
        codec::put_string(out, a);
        codec::put_string(out, b);
    }
}

bool get_files(std::string_view& in, std::vector<ManifestFile>& files) {
    std::uint64_t count = 0;
    // An entry takes at least a byte, so a count above the bytes left cannot be right. Refusing it
    // before the resize keeps a damaged count from asking for a huge allocation.
    if (!codec::get_u64(in, count) || count > in.size()) return false;
    files.resize(count);
    for (auto& f : files) {
        std::uint64_t x = 0;
        if (!codec::get_string(in, f.path) || !codec::get_string(in, f.hash) || !codec::get_u64(in, x))
            return false;
        f.executable = x != 0;
    }
    return true;
}

bool get_pairs(std::string_view& in, std::vector<std::pair<std::string, std::string>>& pairs) {
    std::uint64_t count = 0;
    // Bounded as in get_files. On false the vector may be partly filled; KeyRecord::load then
    // drops the whole manifest.
    if (!codec::get_u64(in, count) || count > in.size()) return false;
    pairs.resize(count);
    for (auto& [a, b] : pairs) {
        if (!codec::get_string(in, a) || !codec::get_string(in, b)) return false;
    }
    return true;
}

}  // namespace

std::vector<std::optional<TaskManifest>> compute_task_keys(const KeyRequest& request,
                                                           DigestIndexOnDemand& index) {
    return Planner(request, index).run();
}

const std::string* changed_input(const std::string& root, const TaskManifest& manifest) {
    for (std::size_t k = 0; k < manifest.stamps.size() && k < manifest.stamp_paths.size(); ++k)
        if (!unchanged_since(root, manifest.stamp_paths[k], manifest.stamps[k]))
            return &manifest.stamp_paths[k];
    return nullptr;
}

std::vector<std::string> explain_change(const TaskManifest* last, const TaskManifest& now) {
    if (last == nullptr) return {"no earlier successful run of this task here"};
    std::vector<std::string> out;
    // An empty answer means equal keys; when the keys differ, at least one phrase comes back.
    if (last->key == now.key) return out;
    if (last->script_hash != now.script_hash) out.push_back("script changed");
    file_changes(last->inputs, now.inputs, "", out);
    pair_changes(last->env, now.env, "env", out);
    file_changes(last->global_inputs, now.global_inputs, "global input ", out);
    pair_changes(last->global_env, now.global_env, "global env", out);
    pair_changes(last->deps, now.deps, "dependency", out);
    if (out.empty()) out.push_back("package path, platform or key format changed");
    return out;
}

namespace {

std::string record_journal_path(const std::string& path) {
    return path + ".journal";
}

// A manifest's fields other than its inputs.
void put_header(std::string& out, const std::string& name, const TaskManifest& m) {
    codec::put_string(out, m.parts_digest);
    codec::put_string(out, name);
    codec::put_string(out, m.key);
    codec::put_string(out, m.script_hash);
    put_pairs(out, m.env);
    put_files(out, m.global_inputs);
    put_pairs(out, m.global_env);
    put_pairs(out, m.deps);
    codec::put_u64(out, m.outputs ? 1 : 0);
    if (m.outputs) put_files(out, *m.outputs);
    codec::put_string(out, m.listing_digest);
}

bool get_header(std::string_view& in, std::string& name, TaskManifest& m) {
    std::uint64_t known = 0;
    if (!codec::get_string(in, m.parts_digest) || !codec::get_string(in, name) ||
        !codec::get_string(in, m.key) || !codec::get_string(in, m.script_hash) || !get_pairs(in, m.env) ||
        !get_files(in, m.global_inputs) || !get_pairs(in, m.global_env) || !get_pairs(in, m.deps) ||
        !codec::get_u64(in, known))
        return false;
    if (known != 0 && !get_files(in, m.outputs.emplace())) return false;
    return codec::get_string(in, m.listing_digest);
}

// What changed from `before` to `after` (both sorted by path): the paths gone, then
// the files new or changed.
std::string input_changes(const std::vector<ManifestFile>& before, const std::vector<ManifestFile>& after) {
    std::vector<std::string_view> gone;
    std::vector<ManifestFile> changed;
    std::size_t a = 0, b = 0;
    while (a < before.size() || b < after.size()) {
        if (b == after.size() || (a < before.size() && before[a].path < after[b].path)) {
            gone.push_back(before[a++].path);
        } else if (a == before.size() || after[b].path < before[a].path) {
            changed.push_back(after[b++]);
        } else {
            if (!(before[a] == after[b])) changed.push_back(after[b]);
            ++a;
            ++b;
        }
    }
    std::string out;
    codec::put_u64(out, gone.size());
    for (auto path : gone) codec::put_string(out, path);
    put_files(out, changed);
    return out;
}

// `files` (sorted by path) with the changes that input_changes encoded applied.
bool apply_input_changes(std::string_view in, std::vector<ManifestFile>& files) {
    std::uint64_t count = 0;
    if (!codec::get_u64(in, count) || count > in.size()) return false;
    std::vector<std::string> gone(count);
    for (auto& path : gone)
        if (!codec::get_string(in, path)) return false;
    std::vector<ManifestFile> changed;
    if (!get_files(in, changed) || !in.empty()) return false;
    std::vector<ManifestFile> out;
    out.reserve(files.size() + changed.size());
    std::size_t g = 0, c = 0;
    for (auto& file : files) {
        while (c < changed.size() && changed[c].path < file.path) out.push_back(std::move(changed[c++]));
        while (g < gone.size() && gone[g] < file.path) ++g;
        if (g < gone.size() && gone[g] == file.path) continue;
        if (c < changed.size() && changed[c].path == file.path) {
            out.push_back(std::move(changed[c++]));
            continue;
        }
        out.push_back(std::move(file));
    }
    while (c < changed.size()) out.push_back(std::move(changed[c++]));
    files = std::move(out);
    return true;
}

}  // namespace

KeyRecord KeyRecord::load(const std::string& path) {
    KeyRecord record;
    // Mapped, so that the inputs of tasks never decoded are never read in.
    auto mapped = fs::MappedFile::open(path, false);
    if (!mapped || mapped->bytes().size() < RECORD_MAGIC.size() + 8) return record;
    std::string_view all = mapped->bytes();
    if (all.starts_with(RECORD_MAGIC_2) || all.starts_with(RECORD_MAGIC_1)) {
        // An older record, whole: its inputs are decoded now, and it is written whole next time.
        bool with_outputs = all.starts_with(RECORD_MAGIC_2);
        std::string_view body = all.substr(RECORD_MAGIC.size(), all.size() - RECORD_MAGIC.size() - 8);
        std::string_view tail = all.substr(all.size() - 8);
        std::uint64_t checksum = 0, count = 0;
        if (!codec::get_fixed64(tail, checksum) || checksum != codec::checksum(body)) return record;
        if (!codec::get_u64(body, count)) return record;
        std::map<std::string, Held, std::less<>> tasks;
        for (std::uint64_t i = 0; i < count; ++i) {
            std::string name;
            Held held;
            TaskManifest& m = held.manifest;
            if (!codec::get_string(body, name) || !codec::get_string(body, m.key) ||
                !codec::get_string(body, m.script_hash) || !get_files(body, m.inputs) ||
                !get_pairs(body, m.env) || !get_files(body, m.global_inputs) ||
                !get_pairs(body, m.global_env) || !get_pairs(body, m.deps))
                return record;
            if (with_outputs) {
                std::uint64_t known = 0;
                if (!codec::get_u64(body, known)) return record;
                if (known != 0 && !get_files(body, m.outputs.emplace())) return record;
            }
            held.decoded = true;
            tasks.emplace(std::move(name), std::move(held));
        }
        if (!body.empty()) return record;
        record.tasks_ = std::move(tasks);
        record.legacy_ = true;
        return record;
    }
    if (!all.starts_with(RECORD_MAGIC)) return record;
    std::string_view file = all;
    std::string_view in = file.substr(RECORD_MAGIC.size());
    auto body = codec::get_frame(in);
    std::uint64_t generation = 0, count = 0;
    if (!body || !codec::get_u64(*body, generation) || !codec::get_u64(*body, count)) return record;
    // One task's entry: its fields, then its inputs, whole or as changes; in the record
    // itself, where their frame lies.
    auto read_entry = [&](std::string_view& from, std::map<std::string, Held, std::less<>>& into,
                          bool framed) {
        std::string name;
        TaskManifest m;
        std::uint64_t mode = 0;
        std::string_view inputs;
        if (!get_header(from, name, m) || !codec::get_u64(from, mode) || mode > INPUTS_CHANGED) return false;
        if (framed) {
            std::uint64_t at = 0, size = 0;
            if (mode != INPUTS_WHOLE || !codec::get_fixed64(from, at) || !codec::get_fixed64(from, size) ||
                at > file.size() || size > file.size() - at)
                return false;
            inputs = file.substr(at, size);
        } else if (!codec::get_view(from, inputs)) {
            return false;
        }
        auto it = into.find(name);
        if (mode == INPUTS_CHANGED && it == into.end()) return false;
        if (it == into.end()) it = into.emplace(std::move(name), Held{}).first;
        Held& held = it->second;
        held.manifest = std::move(m);
        if (mode == INPUTS_WHOLE) {
            held.layers.clear();
            held.first_framed = framed;
        }
        held.layers.push_back(inputs);
        return true;
    };
    std::map<std::string, Held, std::less<>> tasks;
    for (std::uint64_t i = 0; i < count; ++i)
        if (!read_entry(*body, tasks, true)) return record;
    if (!body->empty()) return record;
    record.tasks_ = std::move(tasks);
    record.generation_ = generation;
    record.base_bytes_ = file.size();
    record.base_ = std::move(*mapped);

    // Then the journal of this generation, segment by segment, up to the first that
    // does not hold (a run killed while appending).
    auto journal = fs::read_file(record_journal_path(path));
    if (!journal || !journal->starts_with(JOURNAL_MAGIC)) return record;
    auto held_journal = std::make_unique<const std::string>(std::move(*journal));
    std::string_view rest = std::string_view(*held_journal).substr(JOURNAL_MAGIC.size());
    std::uint64_t journal_generation = 0;
    if (!codec::get_fixed64(rest, journal_generation) || journal_generation != generation) return record;
    record.journal_bytes_ = held_journal->size() - rest.size();
    while (auto segment = codec::get_frame(rest)) {
        std::uint64_t n = 0;
        auto copy = record.tasks_;
        bool sound = codec::get_u64(*segment, n);
        for (std::uint64_t i = 0; sound && i < n; ++i) sound = read_entry(*segment, copy, false);
        if (!sound || !segment->empty()) break;
        record.tasks_ = std::move(copy);
        record.journal_bytes_ = held_journal->size() - rest.size();
    }
    record.bytes_.push_back(std::move(held_journal));
    return record;
}

void KeyRecord::decode(Held& held) const {
    if (held.decoded) return;
    held.decoded = true;
    held.manifest.inputs = decoded_inputs(held);
}

std::vector<ManifestFile> KeyRecord::decoded_inputs(const Held& held) {
    std::vector<ManifestFile> inputs;
    for (std::size_t k = 0; k < held.layers.size(); ++k) {
        std::string_view in = held.layers[k];
        bool sound = true;
        if (k == 0 && held.first_framed) {
            auto framed = codec::get_frame(in);
            sound = framed && in.empty();
            if (sound) in = *framed;
        }
        sound = sound && (k == 0 ? get_files(in, inputs) && in.empty() : apply_input_changes(in, inputs));
        if (!sound) {
            // Damaged past its checksum: no inputs known, so every input shows as new.
            inputs.clear();
            break;
        }
    }
    return inputs;
}

const TaskManifest* KeyRecord::find(const std::string& full_name) const {
    auto it = tasks_.find(full_name);
    return it == tasks_.end() ? nullptr : &it->second.manifest;
}

const TaskManifest* KeyRecord::find_with_inputs(const std::string& full_name) const {
    auto it = tasks_.find(full_name);
    if (it == tasks_.end()) return nullptr;
    decode(it->second);
    return &it->second.manifest;
}

void KeyRecord::set(const std::string& full_name, const TaskManifest& manifest,
                    const std::optional<std::vector<ManifestFile>>* outputs) {
    // What the journal will say, encoded now: the fields, and the inputs whole or as
    // what changed since the task's last manifest (nothing, when elided). Only the
    // encoding is kept, so that a large task's inputs are not held twice.
    Held& held = tasks_[full_name];
    std::uint64_t mode = INPUTS_WHOLE;
    std::string inputs;
    if (!held.layers.empty()) {
        // Encoded already (read, or set before): as changes to that.
        mode = INPUTS_CHANGED;
        inputs = manifest.inputs_elided ? input_changes({}, {})
                                        : input_changes(decoded_inputs(held), manifest.inputs);
    } else {
        // New, or read whole from an older record (its inputs decoded).
        put_files(inputs, manifest.inputs_elided ? held.manifest.inputs : manifest.inputs);
    }
    std::string& kept = owned_.emplace_back(std::move(inputs));
    if (mode == INPUTS_WHOLE) {
        held.layers.clear();
        held.first_framed = false;
    }
    held.layers.push_back(kept);
    // The fields; its inputs are in the layers.
    TaskManifest fields;
    fields.key = manifest.key;
    fields.script_hash = manifest.script_hash;
    fields.env = manifest.env;
    fields.global_inputs = manifest.global_inputs;
    fields.global_env = manifest.global_env;
    fields.deps = manifest.deps;
    fields.outputs = outputs != nullptr ? *outputs : manifest.outputs;
    fields.listing_digest = manifest.listing_digest;
    fields.parts_digest = manifest.parts_digest;
    held.manifest = std::move(fields);
    held.decoded = false;
    put_header(pending_, full_name, held.manifest);
    codec::put_u64(pending_, mode);
    codec::put_string(pending_, kept);
    ++pending_count_;
}

Result<void> KeyRecord::save(const std::string& path) {
    folded_ = false;
    if (pending_count_ == 0) return {};
    if (legacy_ || !base_) return save_whole(path);
    std::string body;
    codec::put_u64(body, pending_count_);
    body += pending_;
    if (journal_bytes_ + body.size() > base_bytes_ / 2) return save_whole(path);
    // Appended where the sound part of the journal ended (a segment torn by a run that
    // was killed would hide every one after it); the state lock keeps other runs out.
    std::string journal = record_journal_path(path);
    std::string out;
    std::uint64_t at = journal_bytes_;
    if (journal_bytes_ == 0) {
        out = JOURNAL_MAGIC;
        codec::put_fixed64(out, generation_);
    }
    codec::put_frame(out, body);
    int fd = open(journal.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return std::unexpected(RunnerError::io(fmt::format("{}: {}", journal, fs::os_error_text(errno))));
    bool written =
        ftruncate(fd, static_cast<off_t>(at)) == 0 &&
        pwrite(fd, out.data(), out.size(), static_cast<off_t>(at)) == static_cast<ssize_t>(out.size());
    int error = errno;
    close(fd);
    if (!written)
        return std::unexpected(RunnerError::io(fmt::format("{}: {}", journal, fs::os_error_text(error))));
    return {};
}

Result<void> KeyRecord::save_whole(const std::string& path) {
    folded_ = true;
    auto generation = static_cast<std::uint64_t>(unique_now());
    // The fields of every task first, then each task's inputs in a frame of its own,
    // which a load finds by its place and checks only when it decodes them.
    std::string blobs;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> places;
    for (auto& [name, held] : tasks_) {
        decode(held);
        std::string inputs;
        put_files(inputs, held.manifest.inputs);
        std::size_t at = blobs.size();
        codec::put_frame(blobs, inputs);
        places.emplace_back(at, blobs.size() - at);
    }
    auto encode_head = [&](std::uint64_t blobs_at) {
        std::string head;
        codec::put_u64(head, generation);
        codec::put_u64(head, tasks_.size());
        std::size_t k = 0;
        for (auto& [name, held] : tasks_) {
            put_header(head, name, held.manifest);
            codec::put_u64(head, INPUTS_WHOLE);
            codec::put_fixed64(head, blobs_at + places[k].first);
            codec::put_fixed64(head, places[k].second);
            ++k;
        }
        return head;
    };
    // The places are fixed-width, so the head's size does not depend on them.
    std::uint64_t head_frame = encode_head(0).size() + 16;
    std::string out(RECORD_MAGIC);
    codec::put_frame(out, encode_head(RECORD_MAGIC.size() + head_frame));
    out += blobs;
    if (auto written = fs::write_file_atomic(path, out, fs::Durability::Unsynced); !written)
        return std::unexpected(RunnerError::io(written.error()));
    pending_.clear();
    pending_count_ = 0;
    // A fresh journal for the new generation (an old one would be left out anyway).
    std::string head(JOURNAL_MAGIC);
    codec::put_fixed64(head, generation);
    (void)fs::write_file_atomic(record_journal_path(path), head, fs::Durability::Unsynced);
    return {};
}

std::string key_record_path(const std::string& root) {
    return fs::join(fs::join(root, ".trelvanic"), "task-keys");
}

std::string output_index_path(const std::string& root) {
    return fs::join(fs::join(root, ".trelvanic"), "output-digests");
}

std::string digest_index_path(const std::string& root) {
    return fs::join(fs::join(root, ".trelvanic"), "digests");
}

}  // namespace trelvanic::cache
