#include "config/package_spec.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <regex>
#include <unordered_set>

#include "config/repo_file.hpp"
#include "fs/file.hpp"
#include "json/reader.hpp"

namespace trelvanic::config {

namespace {

// The limit itself is allowed: a pattern of 1000 bytes passes and one of 1001 is refused.
constexpr std::size_t MAX_PATTERN_BYTES = 1000;

// A whole number from `low` to `high`.
bool whole_in(const nlohmann::json& v, std::int64_t low, std::int64_t high) {
    // Unsigned values are compared as unsigned, since one above the int64 range would turn
    // negative if read as signed. The casts need `low` and `high` to be zero or more. Negative
    // numbers take the signed path below, and a fraction such as 80.0 fails both.
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        return n >= static_cast<std::uint64_t>(low) && n <= static_cast<std::uint64_t>(high);
    }
    return v.is_number_integer() && v.get<std::int64_t>() >= low && v.get<std::int64_t>() <= high;
}

// `persistent` and `ready_when` of the task named `task` in messages.
std::optional<std::string> check_persistence(const nlohmann::json& t, const std::string& task) {
    auto persistent = t.find("persistent");
    if (persistent != t.end() && !persistent->is_boolean()) {
        return fmt::format("{}.persistent must be a boolean", task);
    }
    auto ready = t.find("ready_when");
    if (ready == t.end()) return std::nullopt;
    std::string at = fmt::format("{}.ready_when", task);
    if (persistent == t.end() || !persistent->get<bool>()) {
        return fmt::format("{} is only for a task with \"persistent\": true", at);
    }
    if (!ready->is_object()) return fmt::format("{} must be an object", at);
    int kinds = 0;
    for (auto it = ready->begin(); it != ready->end(); ++it) {
        const std::string& key = it.key();
        if (key == "output") {
            if (!it->is_string()) return fmt::format("{}.output must be a string", at);
            // Bounded: compiling a regular expression recurses with its nesting.
            if (it->get_ref<const std::string&>().size() > MAX_PATTERN_BYTES) {
                return fmt::format("{}.output must be at most {} bytes", at, MAX_PATTERN_BYTES);
            }
            try {
                std::regex check(it->get<std::string>(), std::regex::ECMAScript);
            } catch (const std::regex_error& e) {
                return fmt::format("{}.output is not a valid regular expression: {}", at, e.what());
            }
        } else if (key == "port") {
            if (!whole_in(*it, 1, 65535))
                return fmt::format("{}.port must be a port number from 1 to 65535", at);
        } else if (key == "file") {
            if (!it->is_string() || it->get<std::string>().empty() ||
                it->get<std::string>().starts_with('/')) {
                return fmt::format("{}.file must be a path relative to the package", at);
            }
        } else if (key == "timeout_s") {
            if (!whole_in(*it, 1, 86400)) {
                return fmt::format("{}.timeout_s must be a whole number of seconds from 1 to 86400", at);
            }
            continue;
        } else {
            return fmt::format("{} has an unknown member '{}'", at, key);
        }
        ++kinds;
    }
    if (kinds != 1) return fmt::format("{} must name exactly one of 'output', 'port' or 'file'", at);
    return std::nullopt;
}

// The hand checks in their fixed order; the text of the first that fails.
std::optional<std::string> check_spec(const nlohmann::json& v) {
    if (!v.is_object()) return "root must be an object";
    if (auto it = v.find("name"); it != v.end() && !it->is_string()) return "field 'name' must be a string";
    if (auto it = v.find("path"); it != v.end() && !it->is_string()) return "field 'path' must be a string";
    auto tasks = v.find("tasks");
    if (tasks == v.end()) return std::nullopt;
    if (!tasks->is_array()) return "field 'tasks' must be an array";
    std::size_t i = 0;
    for (const auto& t : *tasks) {
        if (!t.is_object()) return fmt::format("tasks[{}] must be an object", i);
        auto name = t.find("name");
        auto script = t.find("script");
        if (name == t.end()) return fmt::format("tasks[{}] missing required field 'name'", i);
        if (script == t.end()) {
            // A look-alike of the member is named, so that the fix is plain.
            std::string text = fmt::format("tasks[{}] missing required field 'script'", i);
            for (auto it = t.begin(); it != t.end(); ++it) {
                if (look_alike(it.key(), {"script"}) == "script")
                    return fmt::format("{} (it has '{}': did you mean 'script'?)", text, it.key());
            }
            return text;
        }
        if (!name->is_string()) return fmt::format("tasks[{}].name must be a string", i);
        if (!script->is_string()) return fmt::format("tasks[{}].script must be a string", i);
        if (auto failed = check_task_settings(t, fmt::format("tasks[{}]", i))) return failed;
        ++i;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> check_task_settings(const nlohmann::json& t, const std::string& at) {
    if (auto a = t.find("always_run"); a != t.end() && !a->is_boolean()) {
        return fmt::format("{}.always_run must be a boolean", at);
    }
    if (auto pool = t.find("pool"); pool != t.end() && !pool->is_string()) {
        return fmt::format("{}.pool must be a string", at);
    }
    if (auto w = t.find("weight"); w != t.end() && (!w->is_number_unsigned() || w->get<std::uint64_t>() < 1 ||
                                                    w->get<std::uint64_t>() > MAX_TASK_WEIGHT)) {
        return fmt::format("{}.weight must be a whole number from 1 to {}", at, MAX_TASK_WEIGHT);
    }
    if (auto failed = check_persistence(t, at)) return failed;
    for (auto [key, kind] :
         {std::pair{"outputs", ListKind::PackageGlobs}, std::pair{"inputs", ListKind::Globs},
          std::pair{"env", ListKind::VariableNames}}) {
        if (auto failed = check_list(t, key, fmt::format("{}.{}", at, key), kind)) return failed;
    }
    if (auto deps = t.find("deps"); deps != t.end()) {
        if (!deps->is_array()) return fmt::format("{}.deps must be an array", at);
        std::size_t j = 0;
        for (const auto& d : *deps) {
            if (!d.is_string()) return fmt::format("{}.deps[{}] must be a string", at, j);
            ++j;
        }
    }
    return std::nullopt;
}

nlohmann::json with_task_table(nlohmann::json spec, const nlohmann::json* table) {
    if (table == nullptr || !spec.is_object()) return spec;
    auto tasks = spec.find("tasks");
    if (tasks == spec.end() || !tasks->is_array()) return spec;
    std::unordered_set<std::string> own;
    for (const auto& task : *tasks)
        if (task.is_object() && task.contains("name") && task["name"].is_string()) own.insert(task["name"]);
    for (auto& task : *tasks) {
        if (!task.is_object()) continue;
        auto name = task.find("name");
        if (name == task.end() || !name->is_string()) continue;
        auto settings = table->find(name->get_ref<const std::string&>());
        if (settings == table->end()) continue;
        // Only the members a task has: the table's others were warned about where they are.
        nlohmann::json merged = nlohmann::json::object();
        for (auto it = settings->begin(); it != settings->end(); ++it) {
            // A task keeps its own name and script (the table's script is a template
            // for workspace members without one).
            if (it.key() == "name" || it.key() == "script") continue;
            if (std::find(TASK_MEMBERS.begin(), TASK_MEMBERS.end(), it.key()) != TASK_MEMBERS.end())
                merged[it.key()] = it.value();
        }
        // The table speaks of every package: a bare task name in its deps is the
        // package's own task, left out where the package has none (it never reaches
        // for another package's task of that name).
        if (auto deps = merged.find("deps"); deps != merged.end() && deps->is_array()) {
            nlohmann::json kept = nlohmann::json::array();
            for (const auto& d : *deps) {
                if (!d.is_string()) continue;
                std::string_view entry = d.get_ref<const std::string&>();
                bool bare = !entry.starts_with('^') && entry.find(':') == std::string_view::npos;
                bool own_named = entry.starts_with(':') && entry.find(':', 1) == std::string_view::npos;
                if ((bare && !own.contains(std::string(entry))) ||
                    (own_named && !own.contains(std::string(entry.substr(1)))))
                    continue;
                kept.push_back(d);
            }
            *deps = std::move(kept);
        }
        for (auto it = task.begin(); it != task.end(); ++it) merged[it.key()] = it.value();
        task = std::move(merged);
    }
    return spec;
}

Result<Package> load_package_spec(const std::string& path, const nlohmann::json* table) {
    TRY_ASSIGN(text, from_io(fs::read_text_file(path)));
    return parse_package_spec(text, path, table);
}

Result<Package> parse_package_spec(std::string_view text, const std::string& path,
                                   const nlohmann::json* table) {
    auto value = json::parse(text);
    if (!value) return std::unexpected(RunnerError::json(path, value.error().message()));
    if (table == nullptr) return package_from_spec(*value, path);
    // The spec's own members are checked first, so that a fault names what the file says.
    if (auto failed = check_spec(*value)) return std::unexpected(RunnerError::config(path, *failed));
    return package_from_spec(with_task_table(std::move(*value), table), path);
}

Result<Package> package_from_spec(const nlohmann::json& value, const std::string& path) {
    if (auto failed = check_spec(value)) return std::unexpected(RunnerError::config(path, *failed));
    warn_unknown_keys(value, {"$schema", "name", "path", "tasks", "files"}, path);
    if (auto tasks = value.find("tasks"); tasks != value.end()) {
        std::size_t i = 0;
        for (const auto& task : *tasks)
            warn_unknown_keys(task, TASK_MEMBERS, path, fmt::format("tasks[{}].", i++));
    }
    auto pkg = package_from_json(value);
    if (!pkg) return std::unexpected(RunnerError::json(path, pkg.error()));
    std::unordered_set<std::string> seen;
    for (const auto& task : pkg->tasks) {
        if (!seen.insert(task.name).second) {
            return std::unexpected(
                RunnerError::config(path, fmt::format("duplicate task name '{}'", task.name)));
        }
    }
    return std::move(*pkg);
}

}  // namespace trelvanic::config
