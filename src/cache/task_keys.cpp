#include "cache/task_keys.hpp"

#include <fmt/format.h>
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

constexpr std::string_view RECORD_MAGIC = "trelv-task-keys 2\n";
constexpr std::string_view RECORD_MAGIC_1 = "trelv-task-keys 1\n";  // without outputs
constexpr std::size_t NAMED_AT_MOST = 5;

// Nanoseconds since the epoch: with the process id, a key no other run has.
std::int64_t unique_now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::optional<std::string> env_value(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

// A digest of a variable's value that the manifest may keep ("" when unset).
std::string value_digest(const std::string& name, const std::optional<std::string>& value) {
    if (!value) return {};
    std::string text = "trelv-env\n" + name;
    text.push_back('\0');
    text += *value;
    return sha256::hex_of(text).value_or("");
}

std::string join_rel(const std::string& dir, const std::string& rel) {
    return dir.empty() ? rel : dir + "/" + rel;
}

// The env part of a key and of its manifest.
void add_env(const std::vector<std::string>& names,
             std::vector<std::pair<std::string, std::optional<std::string>>>& key_env,
             std::vector<std::pair<std::string, std::string>>& manifest_env) {
    for (const auto& name : names) {
        auto value = env_value(name);
        manifest_env.emplace_back(name, value_digest(name, value));
        key_env.emplace_back(name, std::move(value));
    }
    std::sort(manifest_env.begin(), manifest_env.end());
    manifest_env.erase(std::unique(manifest_env.begin(), manifest_env.end()), manifest_env.end());
}

// A task's input files before their digests are known: root-relative paths, each
// with the name the key and the manifest give it.
struct InputList {
    std::vector<std::pair<std::string, std::string>> files;  // root-relative path, shown name
    std::vector<fs::FileStat> stats;                         // per file, when a walk took them
    std::vector<std::size_t> at;                             // per file: its place among all files
    bool filtered = false;                                   // default inputs: files git ignores are left out
    std::vector<std::string> errors;                         // directories that could not be read
};

// Files of a package (with their stats when a walk took them), and the directories
// of it that could not be read.
using Listing = FileListing;

using Digests = std::vector<std::optional<FileDigest>>;  // per file of the run

// Adds the listed files that have digests to the key's (leaving out those git ignores
// among the default inputs), their stamps to the manifest's, and what could not be
// read to its problem.
void add_files(const Digests& digests, const InputList& list, const std::vector<char>& ignored,
               std::vector<KeyInput>& key_files, TaskManifest& manifest) {
    if (!list.errors.empty() && manifest.problem.empty()) manifest.problem = list.errors.front();
    key_files.reserve(key_files.size() + list.files.size());
    manifest.stamps.reserve(manifest.stamps.size() + list.files.size());
    for (std::size_t k = 0; k < list.files.size(); ++k) {
        const auto& [rel, shown] = list.files[k];
        std::size_t at = list.at[k];
        if (list.filtered && at < ignored.size() && ignored[at]) continue;
        const auto& digest = digests[at];
        if (!digest) continue;  // gone meanwhile, or not a regular file
        if (!digest->refused.empty()) {
            if (manifest.problem.empty()) manifest.problem = digest->refused;
            continue;
        }
        key_files.push_back(KeyInput{shown, *digest});
        manifest.stamps.emplace_back(rel, digest->stamp);
    }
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
    Planner(const KeyRequest& request, DigestIndex& index) : r_(request), index_(index) {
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

        // Every file first, then their digests in one batch, while git says which of
        // the default inputs it ignores (with the walk's list of .gitignore files, from
        // the verdicts kept in the index while the rules stay the same).
        list_packages(needed);
        std::vector<InputList> inputs(n);
        parallel::for_each_index(
            n,
            [&](std::size_t i) {
                if (needed[i]) inputs[i] = list_inputs(r_.tasks[i]);
            },
            0, 64);
        bool any_filtered = std::any_of(inputs.begin(), inputs.end(), [](const InputList& list) {
            return list.filtered && !list.files.empty();
        });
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
            global_files.files.emplace_back(rel, rel);

        // Every file once (with the walk's stat where it took one); each list learns
        // where its files stand.
        struct Use {
            std::string_view rel;
            InputList* list;
            std::size_t k;
        };
        std::vector<Use> uses;
        for (auto& input : inputs)
            for (std::size_t k = 0; k < input.files.size(); ++k)
                uses.push_back(Use{input.files[k].first, &input, k});
        for (std::size_t k = 0; k < global_files.files.size(); ++k)
            uses.push_back(Use{global_files.files[k].first, &global_files, k});
        std::sort(uses.begin(), uses.end(), [](const Use& a, const Use& b) { return a.rel < b.rel; });
        std::vector<std::string> all;
        std::vector<fs::FileStat> known;
        std::vector<char> candidate;
        all.reserve(uses.size());
        for (const auto& use : uses) {
            if (all.empty() || all.back() != use.rel) {
                all.emplace_back(use.rel);
                known.emplace_back();
                candidate.push_back(0);
            }
            InputList& list = *use.list;
            if (list.at.size() != list.files.size()) list.at.resize(list.files.size());
            list.at[use.k] = all.size() - 1;
            if (!known.back().known() && use.k < list.stats.size()) known.back() = list.stats[use.k];
            if (list.filtered) candidate.back() = 1;
        }
        uses.clear();

        // Git works while the files are looked at and read.
        std::optional<IgnoredInputs> asking;
        std::future<std::unordered_set<std::string>> ignored_later;
        if (rules_later.valid()) {
            asking.emplace(r_.root, rules_later.get(), all, candidate, index_);
        } else if (any_filtered) {
            std::vector<std::string> asked;
            for (std::size_t k = 0; k < all.size(); ++k)
                if (candidate[k]) asked.push_back(all[k]);
            ignored_later = std::async(
                std::launch::async, [this, asked = std::move(asked)] { return git_ignored(r_.root, asked); });
        }
        Digests digests = index_.digest_all(r_.root, all, known);
        std::vector<char> ignored;
        if (asking) {
            ignored = asking->answer(digests, index_);
        } else if (ignored_later.valid()) {
            auto set = ignored_later.get();
            ignored.assign(all.size(), 0);
            for (std::size_t k = 0; k < all.size(); ++k) ignored[k] = candidate[k] && set.contains(all[k]);
        }

        KeyParts global;
        TaskManifest global_manifest;
        add_files(digests, global_files, ignored, global.global_inputs, global_manifest);
        global_manifest.global_inputs = manifest_files(std::vector<KeyInput>(global.global_inputs));
        add_env(r_.repo.global_env, global.global_env, global_manifest.global_env);
        std::string platform = platform_name();
        // What each task's own parts say (on a few threads), then the keys in
        // dependency order, then what the manifests keep of the inputs.
        std::vector<KeyParts> all_parts(n);
        std::vector<TaskManifest> manifests(n);
        parallel::for_each_index(
            n,
            [&](std::size_t i) {
                if (!needed[i]) return;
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
                add_files(digests, inputs[i], ignored, parts.inputs, m);
                add_env(t.task.env, parts.env, m.env);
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
                manifests[i].inputs = manifest_files(std::move(all_parts[i].inputs));
                *out[i] = std::move(manifests[i]);
                all_parts[i] = KeyParts{};
            },
            0, 64);
        return out;
    }

  private:
    const std::string& directory_of(const tasks::ResolvedTask& t) const {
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
                list.files.emplace_back(join_rel(dir, rel), rel);
                if (k < listing.stats.size()) list.stats.push_back(listing.stats[k]);
            }
            if (list.stats.size() != list.files.size()) list.stats.clear();
            list.errors = listing.errors;
            return list;
        }
        auto [relative, rooted] = split_globs(*t.task.inputs);
        if (!relative.empty()) {
            for (auto& rel :
                 glob_files(dir.empty() ? r_.root : fs::join(r_.root, dir), relative, &list.errors))
                if (!own(rel)) list.files.emplace_back(join_rel(dir, rel), rel);
        }
        if (!rooted.empty()) {
            for (auto& rel : glob_files(r_.root, rooted, &list.errors))
                list.files.emplace_back(rel, "/" + rel);
        }
        return list;
    }

    const KeyRequest& r_;
    DigestIndex& index_;
    std::unordered_map<std::string, const Package*> by_name_;
    std::unordered_map<std::string, Listing> files_;
    bool listed_from_walk_ = false;  // every package's default inputs came from the walk
};

// Names what differs between two sorted lists of files: "x changed", "y added", ...
void file_changes(const std::vector<ManifestFile>& last, const std::vector<ManifestFile>& now,
                  std::string_view what, std::vector<std::string>& out) {
    std::vector<std::string> named;
    std::size_t i = 0, j = 0;
    while (i < last.size() || j < now.size()) {
        if (j == now.size() || (i < last.size() && last[i].path < now[j].path)) {
            named.push_back(fmt::format("{}{} removed", what, last[i++].path));
        } else if (i == last.size() || now[j].path < last[i].path) {
            named.push_back(fmt::format("{}{} added", what, now[j++].path));
        } else {
            if (last[i].hash != now[j].hash) {
                named.push_back(fmt::format("{}{} changed", what, now[j].path));
            } else if (last[i].executable != now[j].executable) {
                named.push_back(fmt::format("{}{} changed mode", what, now[j].path));
            }
            ++i;
            ++j;
        }
    }
    for (std::size_t k = 0; k < named.size() && k < NAMED_AT_MOST; ++k) out.push_back(std::move(named[k]));
    if (named.size() > NAMED_AT_MOST) out.push_back(fmt::format("and {} more", named.size() - NAMED_AT_MOST));
}

void pair_changes(const std::vector<std::pair<std::string, std::string>>& last,
                  const std::vector<std::pair<std::string, std::string>>& now, std::string_view what,
                  std::vector<std::string>& out) {
    std::map<std::string, std::pair<std::optional<std::string>, std::optional<std::string>>> all;
    for (const auto& [name, v] : last) all[name].first = v;
    for (const auto& [name, v] : now) all[name].second = v;
    for (const auto& [name, values] : all) {
        if (values.first != values.second) out.push_back(fmt::format("{} {} changed", what, name));
    }
}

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
    if (!codec::get_u64(in, count) || count > in.size()) return false;
    pairs.resize(count);
    for (auto& [a, b] : pairs) {
        if (!codec::get_string(in, a) || !codec::get_string(in, b)) return false;
    }
    return true;
}

}  // namespace

std::vector<std::optional<TaskManifest>> compute_task_keys(const KeyRequest& request, DigestIndex& index) {
    return Planner(request, index).run();
}

const std::string* changed_input(const std::string& root, const TaskManifest& manifest) {
    for (const auto& [rel, stamp] : manifest.stamps)
        if (!unchanged_since(root, rel, stamp)) return &rel;
    return nullptr;
}

std::vector<std::string> explain_change(const TaskManifest* last, const TaskManifest& now) {
    if (last == nullptr) return {"no earlier successful run of this task here"};
    std::vector<std::string> out;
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

KeyRecord KeyRecord::load(const std::string& path) {
    KeyRecord record;
    auto bytes = fs::read_file(path);
    if (!bytes || bytes->size() < RECORD_MAGIC.size() + 8) return record;
    bool with_outputs = bytes->starts_with(RECORD_MAGIC);
    if (!with_outputs && !bytes->starts_with(RECORD_MAGIC_1)) return record;
    std::string_view all = *bytes;
    std::string_view body = all.substr(RECORD_MAGIC.size(), all.size() - RECORD_MAGIC.size() - 8);
    std::string_view tail = all.substr(all.size() - 8);
    std::uint64_t checksum = 0;
    if (!codec::get_fixed64(tail, checksum) || checksum != codec::checksum(body)) return record;
    std::uint64_t count = 0;
    if (!codec::get_u64(body, count)) return record;
    std::map<std::string, TaskManifest> tasks;
    for (std::uint64_t i = 0; i < count; ++i) {
        std::string name;
        TaskManifest m;
        if (!codec::get_string(body, name) || !codec::get_string(body, m.key) ||
            !codec::get_string(body, m.script_hash) || !get_files(body, m.inputs) ||
            !get_pairs(body, m.env) || !get_files(body, m.global_inputs) || !get_pairs(body, m.global_env) ||
            !get_pairs(body, m.deps))
            return record;
        if (with_outputs) {
            std::uint64_t known = 0;
            if (!codec::get_u64(body, known)) return record;
            if (known != 0 && !get_files(body, m.outputs.emplace())) return record;
        }
        tasks.emplace(std::move(name), std::move(m));
    }
    if (body.empty()) record.tasks = std::move(tasks);
    return record;
}

Result<void> KeyRecord::save(const std::string& path) const {
    std::string body;
    codec::put_u64(body, tasks.size());
    for (const auto& [name, m] : tasks) {
        codec::put_string(body, name);
        codec::put_string(body, m.key);
        codec::put_string(body, m.script_hash);
        put_files(body, m.inputs);
        put_pairs(body, m.env);
        put_files(body, m.global_inputs);
        put_pairs(body, m.global_env);
        put_pairs(body, m.deps);
        codec::put_u64(body, m.outputs ? 1 : 0);
        if (m.outputs) put_files(body, *m.outputs);
    }
    std::string out(RECORD_MAGIC);
    out += body;
    codec::put_fixed64(out, codec::checksum(body));
    if (auto written = fs::write_file_atomic(path, out, fs::Durability::Unsynced); !written)
        return std::unexpected(RunnerError::io(written.error()));
    return {};
}

std::string key_record_path(const std::string& root) {
    return fs::join(fs::join(root, ".trelvanic"), "task-keys");
}

std::string digest_index_path(const std::string& root) {
    return fs::join(fs::join(root, ".trelvanic"), "digests");
}

}  // namespace trelvanic::cache
