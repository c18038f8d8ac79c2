#include "app/init.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <nlohmann/json.hpp>

#include "config/repo_file.hpp"
#include "config/workspace.hpp"
#include "discovery/workspace_members.hpp"
#include "fs/file.hpp"
#include "fs/walker.hpp"
#include "json/writer.hpp"
#include "model/layout.hpp"

namespace trelvanic {

namespace {

// Writes the marker unless one appeared meanwhile: init never overwrites a file.
Result<void> write_marker(const std::string& marker, const std::string& text) {
    auto written = fs::write_new_file(marker, text);
    if (!written && written.error().code == EEXIST)
        return std::unexpected(
            RunnerError::config(marker, "it exists already; trelv init never overwrites it"));
    return from_io(std::move(written));
}

bool exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// Which workspace the directory holds, by its root manifest; a package.json that does
// not parse is its error.
Result<std::optional<WorkspaceSource>> source_in(const std::string& dir) {
    if (exists(fs::join(dir, "pnpm-workspace.yaml"))) return WorkspaceSource::Pnpm;
    if (std::string path = fs::join(dir, "package.json"); exists(path)) {
        TRY_ASSIGN(manifest, config::read_json_file(path));
        if (manifest.is_object() && manifest.contains("workspaces")) return WorkspaceSource::Npm;
    }
    if (auto text = fs::read_text_file(fs::join(dir, "Cargo.toml"));
        text && text->find("[workspace]") != std::string::npos)
        return WorkspaceSource::Cargo;
    return std::nullopt;
}

const char* source_name(WorkspaceSource source) {
    switch (source) {
        case WorkspaceSource::Npm:
            return "npm";
        case WorkspaceSource::Pnpm:
            return "pnpm";
        case WorkspaceSource::Cargo:
            return "cargo";
        case WorkspaceSource::None:
            break;
    }
    return "";
}

struct Member {
    std::string dir;
    config::WorkspaceMember manifest;
};

// The members below `root`, in path order.
Result<std::vector<Member>> members_of(const std::string& root, discovery::WorkspaceMembers& workspace) {
    std::vector<std::string> dirs;
    fs::walk(
        root,
        [&](const fs::Entry& entry) {
            if (entry.type != fs::EntryType::Directory) return true;
            if (entry.depth > 0 && (layout::is_skip_dir(entry.name) || entry.name == layout::STATE_DIR))
                return false;
            std::string rel =
                entry.depth == 0 ? std::string() : std::string(entry.path.substr(root.size() + 1));
            if (exists(fs::join(std::string(entry.path), workspace.member_manifest())) &&
                workspace.is_member(rel))
                dirs.push_back(std::move(rel));
            return true;
        },
        [](std::string_view, std::string_view) {});
    std::sort(dirs.begin(), dirs.end());
    std::vector<Member> out;
    for (auto& dir : dirs) {
        TRY_ASSIGN(manifest, config::read_workspace_member(root, dir, workspace.layout()));
        out.push_back(Member{std::move(dir), std::move(manifest)});
    }
    return out;
}

// The task table a workspace's members suggest: the scripts at least two of them
// share (one member's all, when it is the only one).
nlohmann::ordered_json guessed_table(const std::string& root, const std::vector<Member>& members,
                                     std::vector<std::string>& said) {
    std::map<std::string, std::size_t> shared;
    for (const auto& m : members)
        for (const auto& [name, command] : m.manifest.scripts) ++shared[name];
    std::size_t enough = members.size() > 1 ? 2 : 1;
    auto has = [&](const char* name) {
        auto it = shared.find(name);
        return it != shared.end() && it->second >= enough;
    };
    nlohmann::ordered_json table = nlohmann::ordered_json::object();
    // The build: "build" or "compile" (as some workspaces name it), whichever more
    // members have.
    auto count = [&](const char* name) { return has(name) ? shared[name] : 0; };
    std::string build = count("compile") > count("build") ? "compile" : has("build") ? "build" : "";
    if (!build.empty()) {
        nlohmann::ordered_json task = {{"deps", {"^" + build}}};
        bool dist = std::any_of(members.begin(), members.end(), [&](const Member& m) {
            if (exists(fs::join(fs::join(root, m.dir), "dist"))) return true;
            return std::any_of(m.manifest.scripts.begin(), m.manifest.scripts.end(), [&](const auto& s) {
                return s.first == build && s.second.find("dist") != std::string::npos;
            });
        });
        if (dist) task["outputs"] = {"dist/**"};
        table[build] = task;
        said.push_back(
            fmt::format("{}: after the {} of what each package depends on (^{}){}", build, build, build,
                        dist ? ", its outputs dist/**" : "; not cached (name its outputs to cache it)"));
    }
    for (const char* check : {"test", "lint", "typecheck"}) {
        if (!has(check)) continue;
        nlohmann::ordered_json task = nlohmann::ordered_json::object();
        // After the package's own build and its dependencies': a dependency's change
        // changes the key, so the checks run again.
        if (std::string(check) != "lint" && !build.empty()) task["deps"] = {build, "^" + build};
        task["outputs"] = nlohmann::ordered_json::array();
        table[check] = task;
        said.push_back(fmt::format("{}: {}cached on its inputs (outputs [])", check,
                                   task.contains("deps") ? "after " + build + " and ^" + build + ", " : ""));
    }
    return table;
}

// Cargo crates have no scripts: the table runs cargo for each of them.
nlohmann::ordered_json cargo_table(std::vector<std::string>& said) {
    nlohmann::ordered_json table = nlohmann::ordered_json::object();
    table["build"] = {{"script", "cargo build -p {package}"}, {"deps", {"^build"}}};
    table["test"] = {{"script", "cargo test -p {package}"},
                     {"deps", {"build", "^build"}},
                     {"outputs", nlohmann::ordered_json::array()}};
    said.push_back("build: cargo build -p {package}, after the build of what each crate depends on (^build)");
    said.push_back(
        "test: cargo test -p {package}, after build and ^build, cached on its inputs (outputs [])");
    return table;
}

// What to run first: the build, else the first task the table names.
std::string first_run(const nlohmann::ordered_json& table) {
    if (table.contains("build")) return "trelv build";
    if (table.contains("compile")) return "trelv compile";
    if (!table.empty()) return "trelv " + table.begin().key();
    return "trelv --list";
}

// A directory without a workspace: the marker alone, packages to be added by hand.
Result<void> init_plain(const std::string& dir, const std::string& marker, const Reporter& reporter) {
    std::string name = dir.substr(dir.find_last_of('/') + 1);
    nlohmann::ordered_json document = {{"name", name.empty() ? std::string("repo") : name}};
    TRY(write_marker(marker, json::to_pretty(document) + "\n"));
    reporter.line(
        fmt::format("Wrote {}: no workspace here (package.json with \"workspaces\", "
                    "pnpm-workspace.yaml or Cargo.toml with [workspace]), so no packages yet.",
                    marker));
    reporter.line(
        "Add a trelv.json to each package directory, for example "
        "{\"tasks\": [{\"name\": \"build\", \"script\": \"make\"}]}, then run: trelv --list");
    reporter.line("Add .trelvanic/ to .gitignore: it holds this clone's state.");
    return {};
}

}  // namespace

bool asks_for_init(const std::vector<std::string>& task_names) {
    return task_names.size() == 1 && task_names.front() == "init";
}

Result<void> init_repository(const std::string& dir, const Reporter& reporter) {
    std::string marker = fs::join(dir, config::ROOT_MARKER_FILE);
    if (exists(marker))
        return std::unexpected(
            RunnerError::config(marker, "it exists already; trelv init never overwrites it"));
    TRY_ASSIGN(source, source_in(dir));
    if (!source) return init_plain(dir, marker, reporter);
    Repo repo;
    repo.packages_from = *source;
    TRY_ASSIGN(workspace, discovery::WorkspaceMembers::open(dir, repo));
    TRY_ASSIGN(members, members_of(dir, workspace));
    std::string name = dir.substr(dir.find_last_of('/') + 1);
    if (auto manifest = config::read_json_file(fs::join(dir, "package.json"));
        manifest && manifest->is_object() && manifest->contains("name") && (*manifest)["name"].is_string())
        name = (*manifest)["name"].get<std::string>();
    std::vector<std::string> said;
    nlohmann::ordered_json document = {{"name", name}, {"packages", {{"from", source_name(*source)}}}};
    auto table = *source == WorkspaceSource::Cargo ? cargo_table(said) : guessed_table(dir, members, said);
    if (!table.empty()) document["tasks"] = table;
    TRY(write_marker(marker, json::to_pretty(document) + "\n"));

    reporter.line(fmt::format("Wrote {}: {} package(s) from {} ({}).", marker, members.size(),
                              workspace.layout().manifest, source_name(*source)));
    for (const auto& line : said) reporter.line("  " + line);
    reporter.line(
        fmt::format("Check the outputs of each cached task (a wrong one restores too little), then run: {}",
                    first_run(table)));
    reporter.line("Add .trelvanic/ to .gitignore: it holds this clone's state.");
    return {};
}

}  // namespace trelvanic
