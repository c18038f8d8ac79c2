#include "config/workspace.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "base/glob.hpp"
#include "config/repo_file.hpp"
#include "fs/file.hpp"

// Without exceptions, a parse gives a result that holds the error.
#define TOML_EXCEPTIONS 0
#include <toml++/toml.h>

namespace trelvanic::config {

namespace {

bool exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// A member glob as written, made root-relative ("./packages/*/" -> "packages/*"); the
// text of why it cannot be one.
std::expected<std::string, std::string> member_glob(std::string_view written) {
    std::string glob(written);
    while (glob.starts_with("./")) glob.erase(0, 2);
    while (glob.size() > 1 && glob.ends_with('/')) glob.pop_back();
    if (glob.empty() || glob == ".")
        return std::unexpected(fmt::format("'{}' names the root itself", written));
    if (glob.starts_with('/'))
        return std::unexpected(fmt::format("'{}' must be relative to the root", written));
    if (auto why = globs::glob_error(glob)) return std::unexpected(*why);
    return glob;
}

// Adds the globs of `list` (strings; "!" first excludes) to the layout, naming the
// list as `at` in messages.
Result<void> add_globs(WorkspaceLayout& layout, const std::vector<std::string>& list, const std::string& at,
                       const std::string& file) {
    std::set<std::string> seen;
    for (std::size_t i = 0; i < list.size(); ++i) {
        std::string_view written = list[i];
        bool exclude = written.starts_with('!');
        if (exclude) written.remove_prefix(1);
        auto glob = member_glob(written);
        if (!glob)
            return std::unexpected(
                RunnerError::config(file, fmt::format("{}[{}] is no member glob: {}", at, i, glob.error())));
        if (!seen.insert(list[i]).second)
            return std::unexpected(
                RunnerError::config(file, fmt::format("{} lists '{}' twice", at, list[i])));
        (exclude ? layout.excludes : layout.includes).push_back(std::move(*glob));
    }
    return {};
}

// A JSON manifest (package.json) read through the program's own reader.
Result<nlohmann::json> json_manifest(const std::string& path) {
    TRY_ASSIGN(value, read_json_file(path));
    if (!value.is_object()) return std::unexpected(RunnerError::config(path, "root must be an object"));
    return value;
}

// The strings of `value`, a JSON array of strings; nullopt when it is not one.
std::optional<std::vector<std::string>> strings_of(const nlohmann::json& value) {
    if (!value.is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& item : value) {
        if (!item.is_string()) return std::nullopt;
        out.push_back(item.get<std::string>());
    }
    return out;
}

Result<WorkspaceLayout> npm_layout(const std::string& root) {
    WorkspaceLayout layout{WorkspaceSource::Npm, "package.json", {}, {}, "package.json", "npm", {}};
    std::string path = fs::join(root, layout.manifest);
    TRY_ASSIGN(manifest, json_manifest(path));
    auto workspaces = manifest.find("workspaces");
    if (workspaces == manifest.end())
        return std::unexpected(
            RunnerError::config(path, "no 'workspaces' (as \"packages\": {\"from\": \"npm\"} needs)"));
    // An array, or (yarn) an object whose "packages" is one.
    const nlohmann::json* list = &*workspaces;
    std::string at = "workspaces";
    if (workspaces->is_object()) {
        auto packages = workspaces->find("packages");
        if (packages == workspaces->end())
            return std::unexpected(RunnerError::config(path, "workspaces has no 'packages'"));
        list = &*packages;
        at = "workspaces.packages";
    }
    auto globs = strings_of(*list);
    if (!globs) return std::unexpected(RunnerError::config(path, at + " must be an array of strings"));
    TRY(add_globs(layout, *globs, at, path));
    // Scripts run through the package manager whose lockfile is there.
    if (exists(fs::join(root, "yarn.lock")))
        layout.runner = "yarn";
    else if (exists(fs::join(root, "bun.lockb")) || exists(fs::join(root, "bun.lock")))
        layout.runner = "bun";
    return layout;
}

Result<WorkspaceLayout> pnpm_layout(const std::string& root) {
    WorkspaceLayout layout{WorkspaceSource::Pnpm, "pnpm-workspace.yaml", {}, {}, "package.json", "pnpm", {}};
    std::string path = fs::join(root, layout.manifest);
    TRY_ASSIGN(text, from_io(fs::read_text_file(path)));
    std::vector<std::string> globs;
    try {
        YAML::Node doc = YAML::Load(text);
        YAML::Node packages = doc.IsMap() ? doc["packages"] : YAML::Node();
        if (!packages) return std::unexpected(RunnerError::config(path, "no 'packages' list"));
        if (!packages.IsSequence())
            return std::unexpected(RunnerError::config(path, "packages must be a list of strings"));
        for (const auto& item : packages) {
            if (!item.IsScalar())
                return std::unexpected(RunnerError::config(path, "packages must be a list of strings"));
            globs.push_back(item.as<std::string>());
        }
    } catch (const YAML::Exception& e) {
        return std::unexpected(RunnerError::config(
            path,
            fmt::format("YAML error at line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg)));
    }
    TRY(add_globs(layout, globs, "packages", path));
    return layout;
}

// A TOML manifest, or an error naming the file and the place.
Result<toml::table> toml_manifest(const std::string& path) {
    TRY_ASSIGN(text, from_io(fs::read_text_file(path)));
    toml::parse_result parsed = toml::parse(text, path);
    if (!parsed) {
        const auto& error = parsed.error();
        return std::unexpected(RunnerError::config(
            path, fmt::format("TOML error at line {}, column {}: {}", error.source().begin.line,
                              error.source().begin.column, error.description())));
    }
    return std::move(parsed).table();
}

// The strings of a TOML array; nullopt when it is not an array of strings.
std::optional<std::vector<std::string>> strings_of(const toml::node* node) {
    const toml::array* array = node != nullptr ? node->as_array() : nullptr;
    if (array == nullptr) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& item : *array) {
        auto text = item.value<std::string>();
        if (!text) return std::nullopt;
        out.push_back(*text);
    }
    return out;
}

// `base`/`rel` made root-relative and plain ("a/../b" -> "b"); nullopt when it leaves the root.
std::optional<std::string> normalized(const std::string& base, std::string_view rel) {
    std::vector<std::string> parts;
    auto add = [&parts](std::string_view path) {
        while (!path.empty()) {
            std::size_t slash = path.find('/');
            std::string_view part = path.substr(0, slash);
            if (part == "..") {
                if (parts.empty()) return false;
                parts.pop_back();
            } else if (!part.empty() && part != ".") {
                parts.emplace_back(part);
            }
            if (slash == std::string_view::npos) break;
            path.remove_prefix(slash + 1);
        }
        return true;
    };
    if (rel.starts_with('/') || !add(base) || !add(rel)) return std::nullopt;
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
    return out;
}

Result<WorkspaceLayout> cargo_layout(const std::string& root) {
    WorkspaceLayout layout{WorkspaceSource::Cargo, "Cargo.toml", {}, {}, "Cargo.toml", "", {}};
    std::string path = fs::join(root, layout.manifest);
    TRY_ASSIGN(manifest, toml_manifest(path));
    const toml::table* workspace = manifest["workspace"].as_table();
    if (workspace == nullptr) return std::unexpected(RunnerError::config(path, "no [workspace]"));
    layout.root_member = manifest["package"].as_table() != nullptr;
    for (const char* key : {"members", "exclude"}) {
        const toml::node* node = workspace->get(key);
        if (node == nullptr) continue;
        auto globs = strings_of(node);
        if (!globs)
            return std::unexpected(
                RunnerError::config(path, fmt::format("workspace.{} must be an array of strings", key)));
        if (std::string(key) == "exclude")
            for (auto& g : *globs) g.insert(0, "!");
        TRY(add_globs(layout, *globs, fmt::format("workspace.{}", key), path));
    }
    if (const toml::table* shared = workspace->get_as<toml::table>("dependencies")) {
        for (const auto& [name, spec] : *shared) {
            const toml::table* detail = spec.as_table();
            auto dir = detail != nullptr ? detail->get_as<std::string>("path") : nullptr;
            if (dir == nullptr) continue;
            if (auto at = normalized("", dir->get()))
                layout.shared_paths.emplace(std::string(name.str()), *at);
        }
    }
    return layout;
}

Result<WorkspaceMember> npm_member(const std::string& root, const std::string& dir,
                                   const WorkspaceLayout& layout) {
    std::string path = fs::join(fs::join(root, dir), layout.member_manifest);
    TRY_ASSIGN(manifest, json_manifest(path));
    WorkspaceMember member;
    if (auto name = manifest.find("name"); name != manifest.end()) {
        if (!name->is_string())
            return std::unexpected(RunnerError::config(path, "field 'name' must be a string"));
        member.name = name->get<std::string>();
    }
    if (auto scripts = manifest.find("scripts"); scripts != manifest.end()) {
        if (!scripts->is_object())
            return std::unexpected(RunnerError::config(path, "field 'scripts' must be an object"));
        for (auto it = scripts->begin(); it != scripts->end(); ++it) {
            if (!it->is_string())
                return std::unexpected(
                    RunnerError::config(path, fmt::format("scripts.{} must be a string", it.key())));
            member.scripts.emplace_back(it.key(), it->get<std::string>());
        }
    }
    for (const char* kind : {"dependencies", "devDependencies", "peerDependencies", "optionalDependencies"}) {
        auto deps = manifest.find(kind);
        if (deps == manifest.end()) continue;
        if (!deps->is_object())
            return std::unexpected(
                RunnerError::config(path, fmt::format("field '{}' must be an object", kind)));
        for (auto it = deps->begin(); it != deps->end(); ++it) member.dependency_names.push_back(it.key());
    }
    std::sort(member.dependency_names.begin(), member.dependency_names.end());
    member.dependency_names.erase(std::unique(member.dependency_names.begin(), member.dependency_names.end()),
                                  member.dependency_names.end());
    return member;
}

Result<WorkspaceMember> cargo_member(const std::string& root, const std::string& dir,
                                     const WorkspaceLayout& layout) {
    std::string path = fs::join(fs::join(root, dir), layout.member_manifest);
    TRY_ASSIGN(manifest, toml_manifest(path));
    WorkspaceMember member;
    if (auto name = manifest["package"]["name"].value<std::string>()) member.name = *name;
    for (const char* kind : {"dependencies", "dev-dependencies", "build-dependencies"}) {
        const toml::table* deps = manifest[kind].as_table();
        if (deps == nullptr) continue;
        for (const auto& [name, spec] : *deps) {
            const toml::table* detail = spec.as_table();
            if (detail == nullptr) continue;  // a version only
            std::optional<std::string> at;
            if (auto dep_path = detail->get_as<std::string>("path")) {
                at = normalized(dir, dep_path->get());
            } else if (auto shared = detail->get_as<bool>("workspace"); shared != nullptr && shared->get()) {
                auto it = layout.shared_paths.find(std::string(name.str()));
                if (it != layout.shared_paths.end()) at = it->second;
            }
            if (at) member.dependency_dirs.push_back(std::move(*at));
        }
    }
    std::sort(member.dependency_dirs.begin(), member.dependency_dirs.end());
    member.dependency_dirs.erase(std::unique(member.dependency_dirs.begin(), member.dependency_dirs.end()),
                                 member.dependency_dirs.end());
    return member;
}

// Whether a script name may stand in a shell command as it is.
bool plain_word(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return std::isalnum(c) ||
               std::string_view("-_:./@+=,").find(static_cast<char>(c)) != std::string_view::npos;
    });
}

}  // namespace

Result<WorkspaceLayout> read_workspace_layout(const std::string& root, WorkspaceSource source) {
    switch (source) {
        case WorkspaceSource::Npm:
            return npm_layout(root);
        case WorkspaceSource::Pnpm:
            return pnpm_layout(root);
        case WorkspaceSource::Cargo:
            return cargo_layout(root);
        case WorkspaceSource::None:
            break;
    }
    return WorkspaceLayout{};
}

Result<WorkspaceMember> read_workspace_member(const std::string& root, const std::string& dir,
                                              const WorkspaceLayout& layout) {
    if (layout.source == WorkspaceSource::Cargo) return cargo_member(root, dir, layout);
    return npm_member(root, dir, layout);
}

std::string shell_word(const std::string& word) {
    // A name from a manifest is quoted for the shell unless it is a plain word: it must
    // never change what the command does.
    if (plain_word(word)) return word;
    std::string quoted = "'";
    for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::string script_command(const WorkspaceLayout& layout, const std::string& name) {
    // A name that starts with '-' would be read as an option: "--" ends the options.
    return fmt::format("{} run {}{}", layout.runner, name.starts_with('-') ? "-- " : "", shell_word(name));
}

std::string expand_template(std::string_view script, const std::string& package) {
    constexpr std::string_view PLACEHOLDER = "{package}";
    std::string out;
    for (std::size_t at = 0;;) {
        std::size_t found = script.find(PLACEHOLDER, at);
        out += script.substr(at, found - at);
        if (found == std::string_view::npos) break;
        out += shell_word(package);
        at = found + PLACEHOLDER.size();
    }
    return out;
}

}  // namespace trelvanic::config
