#include "watchman/watchman_tree.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>

#include "base/logging.hpp"
#include "base/paths.hpp"
#include "discovery/tree_scan.hpp"
#include "fs/file.hpp"
#include "model/layout.hpp"

namespace trelvanic::watchman {

namespace {

constexpr std::string_view CACHE_MAGIC = "trelv-watchman-cache 3\n";

std::string real_path(const std::string& path) {
    char* resolved = realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return path;
    std::string out(resolved);
    std::free(resolved);
    return out;
}

std::vector<std::string> strings_of(const json::Value& value) {
    std::vector<std::string> out;
    if (!value.is_array()) return out;
    for (const auto& item : value) {
        if (item.is_string()) out.push_back(item.get<std::string>());
    }
    return out;
}

bool get_strings(std::string_view& in, std::vector<std::string>& out) {
    std::uint64_t count = 0;
    if (!codec::get_u64(in, count) || count > in.size()) return false;
    out.resize(count);
    return std::all_of(out.begin(), out.end(), [&](std::string& s) { return codec::get_string(in, s); });
}

void put_strings(std::string& out, const std::vector<std::string>& strings) {
    codec::put_u64(out, strings.size());
    for (const auto& s : strings) codec::put_string(out, s);
}

}  // namespace

json::Value WatchmanTree::changes_query(const std::optional<std::string>& since) const {
    std::string state(layout::STATE_DIR);
    json::Value outside_state_dir =
        json::Value::array({"not", json::Value::array({"anyof", json::Value::array({"dirname", state}),
                                                       json::Value::array({"name", state, "wholename"})})});
    json::Value query{{"fields", json::Value::array({"name"})},
                      {"expression", outside_state_dir},
                      {"empty_on_fresh_instance", true}};
    if (since) query["since"] = *since;
    if (!relative_.empty()) query["relative_root"] = relative_;
    return query;
}

std::vector<std::string> WatchmanTree::changed_paths(const json::Value& answer) {
    std::vector<std::string> changed;
    if (!answer.is_object() || !answer.contains("files") || !answer["files"].is_array()) return changed;
    for (const auto& file : answer["files"]) {
        if (file.is_string())
            changed.push_back(file.get<std::string>());
        else if (file.is_object() && file.contains("name") && file["name"].is_string())
            changed.push_back(file["name"].get<std::string>());
    }
    return changed;
}

// The cache file's fields, when it is whole (its checksum holds).
struct WatchmanTree::Cache {
    std::string root, watch_root, relative, socket, clock;
    std::vector<std::string> vcs, ignored;  // the watch's settings when the clock was taken
    std::string_view mirror;                // the serialized mirror, within `file`
    std::shared_ptr<const fs::MappedFile> file;
};

std::optional<WatchmanTree::Cache> WatchmanTree::read_cache(const std::string& root) {
    // Mapped, not read: the mirror refers to its texts and file lists.
    auto file = fs::MappedFile::open(fs::join(fs::join(root, std::string(layout::STATE_DIR)), CACHE_FILE));
    if (!file) return std::nullopt;
    Cache cache;
    cache.file = std::make_shared<const fs::MappedFile>(std::move(*file));
    std::string_view bytes = cache.file->bytes();
    if (!bytes.starts_with(CACHE_MAGIC) || bytes.size() < CACHE_MAGIC.size() + 8) return std::nullopt;
    std::string_view body = bytes.substr(0, bytes.size() - 8);
    std::string_view trailer = bytes.substr(bytes.size() - 8);
    std::uint64_t sum = 0;
    std::string_view in = body.substr(CACHE_MAGIC.size());
    if (!codec::get_fixed64(trailer, sum) || sum != codec::checksum(body) ||
        !codec::get_string(in, cache.root) || !codec::get_string(in, cache.watch_root) ||
        !codec::get_string(in, cache.relative) || !codec::get_string(in, cache.socket) ||
        !codec::get_string(in, cache.clock) || !get_strings(in, cache.vcs) || !get_strings(in, cache.ignored))
        return std::nullopt;
    cache.mirror = in;
    return cache;
}

std::expected<std::unique_ptr<WatchmanTree>, std::string> WatchmanTree::open(const std::string& root) {
    std::optional<Cache> cache = read_cache(root);
    auto opened = Client::open(cache ? cache->socket : std::string());
    if (!opened) return std::unexpected(opened.error());
    auto& [client, socket] = *opened;
    std::unique_ptr<WatchmanTree> tree(new WatchmanTree(std::move(client)));
    if (auto loaded = tree->load(root, socket, cache); !loaded) return std::unexpected(loaded.error());
    return tree;
}

discovery::TreeMirror::Unobserved WatchmanTree::unobserved() const {
    return [this](std::string_view rel, std::string_view name) {
        if (layout::in_state_dir(rel)) return true;
        if (std::find(vcs_.begin(), vcs_.end(), name) != vcs_.end()) return true;
        return std::any_of(ignored_.begin(), ignored_.end(),
                           [&](const std::string& d) { return paths::path_contains(d, rel); });
    };
}

std::expected<void, std::string> WatchmanTree::load(const std::string& root, const std::string& socket,
                                                    const std::optional<Cache>& cache) {
    auto fail = [](const std::string& why) {
        return std::unexpected(fmt::format("watchman failed: {}", why));
    };
    std::string real = real_path(root);
    bool excluded = discovery::root_is_excluded(root);
    // The copy of the tree from the last run, if it is of this root: the watch and its
    // settings are those it was taken with, and the query goes out at once (the copy is
    // parsed while the service answers). A watch that is gone, a clock refused or a new
    // instance of the watch (whose settings may differ) take the long way below.
    if (cache && cache->root == root &&
        (cache->relative.empty() ? cache->watch_root : cache->watch_root + "/" + cache->relative) == real) {
        watch_root_ = cache->watch_root;
        relative_ = cache->relative;
        vcs_ = cache->vcs;
        ignored_ = cache->ignored;
        if (auto sent = client_.send(json::Value::array({"query", watch_root_, changes_query(cache->clock)}));
            !sent)
            return fail(sent.error());
        std::string_view in = cache->mirror;
        auto mirror = discovery::TreeMirror::parse(in, unobserved(), cache->file);
        auto answer = client_.receive();
        if (!answer) {
            description_ = fmt::format("watchman (the last clock was refused: {}; the tree was read once)",
                                       answer.error());
        } else if ((*answer)["is_fresh_instance"] == true) {
            // Restarted, recrawled or too old a clock: what changed is not known.
            description_ = "watchman (the watch was restarted: the tree was read once)";
        } else if (mirror && in.empty() && mirror->root_excluded() == excluded) {
            mirror_ = std::move(mirror);
            clock_ = cache->clock;
            std::vector<std::string> changed = changed_paths(*answer);
            description_ = fmt::format("watchman ({} path{} changed since the last run)", changed.size(),
                                       changed.size() == 1 ? "" : "s");
            if (!changed.empty()) {
                mirror_->update(root, changed);
                clock_ = (*answer)["clock"].is_string() ? (*answer)["clock"].get<std::string>() : clock_;
                save(root, socket);
            }
            return {};
        }
        watch_root_.clear();
        relative_.clear();
        vcs_.clear();
        ignored_.clear();
    }

    // Which watch covers the root (the user may have watched an enclosing project).
    auto list = client_.command(json::Value::array({"watch-list"}));
    if (!list) return fail(list.error());
    for (const auto& watched : strings_of((*list)["roots"])) {
        if (paths::path_contains(watched, real) && watched.size() >= watch_root_.size())
            watch_root_ = watched;
    }
    if (watch_root_.empty()) {
        return std::unexpected(fmt::format(
            "watchman does not watch this repository ('watchman watch-project {}' starts a watch)", real));
    }
    relative_ = real.size() > watch_root_.size() ? real.substr(watch_root_.size() + 1) : std::string();
    // Directories whose changes the watch does not report: those it is configured to
    // ignore, and the contents of version-control directories.
    auto config = client_.command(json::Value::array({"get-config", watch_root_}));
    if (!config) return fail(config.error());
    const json::Value& settings = (*config)["config"];
    vcs_ = {".git", ".hg", ".svn"};
    if (settings.is_object() && settings.contains("ignore_vcs")) vcs_ = strings_of(settings["ignore_vcs"]);
    if (settings.is_object() && settings.contains("ignore_dirs")) {
        for (const auto& dir : strings_of(settings["ignore_dirs"])) {
            if (paths::path_contains(dir, relative_))
                return std::unexpected(std::string("the watch ignores this repository"));
            if (relative_.empty()) {
                ignored_.push_back(dir);
            } else if (paths::path_contains(relative_, dir)) {
                ignored_.push_back(dir.substr(relative_.size() + 1));
            }
        }
    }
    // No usable copy: read the tree once, from a clock taken first, so that whatever
    // changes while it is read is reported next time.
    (void)fs::create_directories(fs::join(root, std::string(layout::STATE_DIR)));
    auto clock = client_.command(json::Value::array({"clock", watch_root_}));
    if (!clock) return fail(clock.error());
    if (!(*clock)["clock"].is_string()) return fail("no clock in the answer");
    clock_ = (*clock)["clock"].get<std::string>();
    mirror_ = discovery::TreeMirror::read(root, excluded, unobserved());
    if (description_.empty()) description_ = "watchman (no copy of the tree yet: the tree was read once)";
    save(root, socket);
    return {};
}

void WatchmanTree::save(const std::string& root, const std::string& socket) const {
    std::string out(CACHE_MAGIC);
    codec::put_string(out, root);
    codec::put_string(out, watch_root_);
    codec::put_string(out, relative_);
    codec::put_string(out, socket);
    codec::put_string(out, clock_);
    put_strings(out, vcs_);
    put_strings(out, ignored_);
    mirror_->serialize(out);
    codec::put_fixed64(out, codec::checksum(out));
    std::string path = fs::join(fs::join(root, std::string(layout::STATE_DIR)), CACHE_FILE);
    // A cache that cannot be written costs the next run a full read, nothing more.
    if (auto written = fs::write_file_atomic(path, out, fs::Durability::Unsynced); !written) {
        logging::log(logging::Target::Discovery, logging::Level::Debug, "Cannot write {}: {}", path,
                     written.error().text);
    }
}

discovery::ScanResult WatchmanTree::scan(const std::string& root, const discovery::ScanOptions& options) {
    // The copy answers one scan; a second one (no command asks for it) walks.
    if (!mirror_) return discovery::scan_tree(root, options);
    discovery::ScanResult result = std::move(*mirror_).take_scan(root, options);
    mirror_.reset();
    return result;
}

}  // namespace trelvanic::watchman
