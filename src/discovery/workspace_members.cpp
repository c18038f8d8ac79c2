#include "discovery/workspace_members.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "base/glob.hpp"
#include "config/package_spec.hpp"
#include "fs/file.hpp"
#include "json/reader.hpp"

namespace trelvanic::discovery {

Result<WorkspaceMembers> WorkspaceMembers::open(const std::string& root, const Repo& repo) {
    WorkspaceMembers members;
    members.root_ = root;
    TRY_ASSIGN(layout, config::read_workspace_layout(root, repo.packages_from));
    members.layout_ = std::move(layout);
    members.table_ = repo.task_table.get();
    members.matched_.assign(members.layout_.includes.size(), false);
    return members;
}

bool WorkspaceMembers::is_member(const std::string& rel) {
    // The workspace's root is not one of its members, but for a root crate.
    if (rel.empty()) return layout_.root_member;
    for (const auto& glob : layout_.excludes)
        if (globs::glob_matches(glob, rel)) return false;
    bool member = false;
    for (std::size_t i = 0; i < layout_.includes.size(); ++i) {
        if (globs::glob_matches(layout_.includes[i], rel)) {
            matched_[i] = true;
            member = true;
        }
    }
    return member;
}

Result<WorkspaceMembers::Loaded> WorkspaceMembers::read(const std::string& rel, bool has_spec_file) const {
    std::string manifest = fs::join(fs::join(root_, rel), layout_.member_manifest);
    TRY_ASSIGN(member, config::read_workspace_member(root_, rel, layout_));
    // The package as a spec would say it: the manifest's name and scripts, then what
    // the member's trelv.json says on top.
    nlohmann::json spec = nlohmann::json::object();
    if (!member.name.empty()) spec["name"] = member.name;
    nlohmann::json tasks = nlohmann::json::array();
    std::unordered_map<std::string, std::size_t> by_name;
    std::unordered_map<std::string, std::string> generated;  // the commands trelv wrote, by task
    for (const auto& [name, command] : member.scripts) {
        by_name.emplace(name, tasks.size());
        generated[name] = config::script_command(layout_, name);
        tasks.push_back({{"name", name}, {"script", generated[name]}});
    }
    // The task table's command templates, for the tasks the manifest has no script for.
    if (table_ != nullptr) {
        for (auto it = table_->begin(); it != table_->end(); ++it) {
            auto script = it->is_object() ? it->find("script") : it->end();
            if (script == it->end() || !script->is_string() || by_name.contains(it.key())) continue;
            by_name.emplace(it.key(), tasks.size());
            generated[it.key()] = config::expand_template(script->get_ref<const std::string&>(), member.name);
            tasks.push_back({{"name", it.key()}, {"script", generated[it.key()]}});
        }
    }
    std::string named = manifest;
    if (has_spec_file) {
        std::string spec_path = fs::join(fs::join(root_, rel), config::PACKAGE_SPEC_FILE);
        named = spec_path;
        TRY_ASSIGN(text, from_io(fs::read_text_file(spec_path)));
        auto value = json::parse(text);
        if (!value) return std::unexpected(RunnerError::json(spec_path, value.error().message()));
        if (!value->is_object())
            return std::unexpected(RunnerError::config(spec_path, "root must be an object"));
        for (auto it = value->begin(); it != value->end(); ++it) {
            if (it.key() != "tasks") spec[it.key()] = it.value();
        }
        if (auto own = value->find("tasks"); own != value->end()) {
            if (!own->is_array())
                return std::unexpected(RunnerError::config(spec_path, "field 'tasks' must be an array"));
            for (const auto& task : *own) {
                auto name = task.is_object() ? task.find("name") : task.end();
                auto same = name != task.end() && name->is_string() ? by_name.find(name->get<std::string>())
                                                                    : by_name.end();
                if (same == by_name.end()) {
                    tasks.push_back(task);
                    continue;
                }
                // Overrides the script's task member by member (its command too).
                for (auto it = task.begin(); it != task.end(); ++it)
                    tasks[same->second][it.key()] = it.value();
            }
        }
    }
    spec["tasks"] = std::move(tasks);
    spec.erase("path");  // a member lives where its manifest is
    TRY_ASSIGN(pkg, config::package_from_spec(config::with_task_table(std::move(spec), table_), named));
    pkg.path = rel;
    for (auto& task : pkg.tasks) {
        auto it = generated.find(task.name);
        task.posix_shell = it != generated.end() && it->second == task.script;
    }
    // The package manager reads the script from the manifest: a task that names its
    // inputs reads the manifest too, so that an edited script changes its key.
    for (auto& task : pkg.tasks) {
        if (!task.inputs || !by_name.contains(task.name)) continue;
        if (std::find(task.inputs->begin(), task.inputs->end(), layout_.member_manifest) ==
            task.inputs->end())
            task.inputs->push_back(layout_.member_manifest);
    }
    return Loaded{std::move(pkg), std::move(member)};
}

void WorkspaceMembers::remember(const std::string& rel, config::WorkspaceMember member) {
    members_.emplace(rel, std::move(member));
}

void WorkspaceMembers::link(std::vector<Package>& packages) const {
    std::unordered_map<std::string, const Package*> by_name, by_dir;
    for (const auto& p : packages) {
        if (!members_.contains(p.directory())) continue;
        if (p.name) by_name.emplace(*p.name, &p);
        by_dir.emplace(p.directory(), &p);
    }
    for (auto& p : packages) {
        auto member = members_.find(p.directory());
        if (member == members_.end()) continue;
        std::vector<std::string> deps;
        for (const auto& name : member->second.dependency_names)
            if (auto it = by_name.find(name); it != by_name.end() && it->second != &p)
                deps.push_back(it->second->effective_name());
        for (const auto& dir : member->second.dependency_dirs)
            if (auto it = by_dir.find(dir); it != by_dir.end() && it->second != &p)
                deps.push_back(it->second->effective_name());
        std::sort(deps.begin(), deps.end());
        deps.erase(std::unique(deps.begin(), deps.end()), deps.end());
        p.depends_on = std::move(deps);
    }
}

std::vector<std::string> WorkspaceMembers::unmatched() const {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < layout_.includes.size(); ++i) {
        if (!matched_[i])
            out.push_back(fmt::format("{}: the workspace glob '{}' matches no package (no {} below it)",
                                      layout_.manifest, layout_.includes[i], layout_.member_manifest));
    }
    return out;
}

}  // namespace trelvanic::discovery
