#include "config/repo_file.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/glob.hpp"
#include "base/logging.hpp"
#include "base/suggest.hpp"
#include "base/text.hpp"
#include "config/package_spec.hpp"
#include "fs/file.hpp"
#include "json/reader.hpp"

namespace trelvanic::config {

Result<nlohmann::json> read_json_file(const std::string& path) {
    TRY_ASSIGN(text, from_io(fs::read_text_file(path)));
    auto value = json::parse(text);
    if (!value) return std::unexpected(RunnerError::json(path, value.error().message()));
    return std::move(*value);
}

// A missing member passes, so callers need not test for it first. `label` is separate from `key`
// because the member may be nested: key "outputs" is reported as "tasks[0].outputs".
std::optional<std::string> check_list(const nlohmann::json& object, const char* key, const std::string& label,
                                      ListKind kind) {
    auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    if (!it->is_array()) return fmt::format("{} must be an array", label);
    std::size_t i = 0;
    for (const auto& e : *it) {
        if (!e.is_string()) return fmt::format("{}[{}] must be a string", label, i);
        // A view into the JSON value, without a copy; it holds as long as `object` is not changed.
        std::string_view item = e.get_ref<const std::string&>();
        // The environment stores entries as "NAME=value" ended by a zero byte, so a name can hold
        // neither character.
        if (kind == ListKind::VariableNames) {
            if (item.empty() || item.find('=') != std::string_view::npos ||
                item.find('\0') != std::string_view::npos)
                return fmt::format("{}[{}]: invalid variable name '{}'", label, i, item);
        } else {
            std::string_view pattern = item.starts_with('!') ? item.substr(1) : item;
            if (pattern.starts_with('/')) {
                // Tested after the "!" is gone, so "!/dist" is refused in outputs as "/dist" is.
                if (kind == ListKind::PackageGlobs)
                    return fmt::format("{}[{}]: '{}' must be relative to the package", label, i, item);
                pattern.remove_prefix(1);
            }
            if (auto why = globs::glob_error(pattern))
                return fmt::format("{}[{}] is no valid glob: {}", label, i, *why);
        }
        ++i;
    }
    return std::nullopt;
}

namespace {

// The remote cache member: a URL, whether it is only read, and timeouts. Credentials
// are refused here: they come from the environment only, so that no file holds them.
std::optional<std::string> check_remote_cache(const nlohmann::json& remote) {
    if (!remote.is_object()) return "remote_cache must be an object";
    for (const char* secret : {"token", "header", "headers", "password"}) {
        if (remote.contains(secret))
            return fmt::format(
                "remote_cache.{} is not read from files: set TRELV_REMOTE_CACHE_TOKEN or "
                "TRELV_REMOTE_CACHE_HEADER in the environment",
                secret);
    }
    auto url = remote.find("url");
    if (url == remote.end()) return "remote_cache missing required field 'url'";
    if (!url->is_string()) return "remote_cache.url must be a string";
    std::string_view text = url->get_ref<const std::string&>();
    if (!text.starts_with("http://") && !text.starts_with("https://"))
        return "remote_cache.url must start with http:// or https://";
    std::size_t host = text.find("://") + 3;
    std::size_t at = text.find('@', host);
    if (at != std::string_view::npos && at < text.find_first_of("/?#", host))
        return "remote_cache.url must not hold credentials: set TRELV_REMOTE_CACHE_TOKEN in the environment";
    if (text.find_first_of("?#") != std::string_view::npos)
        return "remote_cache.url must not hold a query or fragment (a signature or token there would be "
               "committed): set TRELV_REMOTE_CACHE_TOKEN or TRELV_REMOTE_CACHE_HEADER in the environment";
    if (auto ro = remote.find("read_only"); ro != remote.end() && !ro->is_boolean())
        return "remote_cache.read_only must be a boolean";
    for (const char* key : {"connect_timeout_ms", "timeout_ms", "budget_ms"}) {
        if (auto it = remote.find(key); it != remote.end() && !it->is_number_unsigned())
            return fmt::format("remote_cache.{} must be a whole number of milliseconds", key);
    }
    if (auto it = remote.find("max_blob_bytes"); it != remote.end() && !it->is_number_unsigned())
        return "remote_cache.max_blob_bytes must be a whole number of bytes";
    if (auto it = remote.find("max_bytes_in_flight");
        it != remote.end() && (!it->is_number_unsigned() || it->get<std::uint64_t>() == 0))
        return "remote_cache.max_bytes_in_flight must be a whole number of bytes from 1";
    if (auto it = remote.find("max_transfers");
        it != remote.end() &&
        (!it->is_number_unsigned() || it->get<std::uint64_t>() == 0 || it->get<std::uint64_t>() > 1024))
        return "remote_cache.max_transfers must be a whole number from 1 to 1024";
    if (auto it = remote.find("ca_file");
        it != remote.end() && (!it->is_string() || it->get_ref<const std::string&>().empty()))
        return "remote_cache.ca_file must be the path of a certificate file";
    if (auto it = remote.find("http2"); it != remote.end() && !it->is_boolean())
        return "remote_cache.http2 must be a boolean";
    return std::nullopt;
}

void warn_remote_cache(const nlohmann::json& remote, const std::string& path) {
    warn_unknown_keys(remote,
                      {"budget_ms", "ca_file", "connect_timeout_ms", "http2", "max_blob_bytes",
                       "max_bytes_in_flight", "max_transfers", "read_only", "timeout_ms", "url"},
                      path, "remote_cache.");
}

}  // namespace

std::string look_alike(std::string_view key, const std::vector<std::string_view>& known) {
    static constexpr std::pair<std::string_view, std::string_view> OTHER_NAMES[] = {
        {"command", "script"},    {"cmd", "script"},       {"run", "script"},        {"exec", "script"},
        {"dependencies", "deps"}, {"depends_on", "deps"},  {"dependson", "deps"},    {"needs", "deps"},
        {"requires", "deps"},     {"environment", "env"},  {"output", "outputs"},    {"input", "inputs"},
        {"always", "always_run"}, {"ready", "ready_when"}, {"server", "persistent"}, {"files", "inputs"},
    };
    auto folded = [](std::string_view s) {
        std::string out;
        for (char c : s) {
            if (c == '_' || c == '-') continue;
            out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
        }
        return out;
    };
    auto is_known = [&](std::string_view name) {
        return std::find(known.begin(), known.end(), name) != known.end();
    };
    std::string key_folded = folded(key);
    for (auto [other, name] : OTHER_NAMES) {
        if (folded(other) == key_folded && is_known(name)) return std::string(name);
    }
    for (std::string_view name : known) {
        if (folded(name) == key_folded) return std::string(name);
    }
    // "timeout" for "timeout_ms": the key with its unit or kind left off.
    for (std::string_view name : known) {
        if (name.starts_with(key) && name.size() > key.size() && name[key.size()] == '_')
            return std::string(name);
    }
    std::vector<std::string> names(known.begin(), known.end());
    auto near = suggest::close_names(key, names, 1);
    return near.empty() ? std::string() : near.front();
}

void warn_unknown_keys(const nlohmann::json& object, const std::vector<std::string_view>& known,
                       const std::string& path, std::string_view at) {
    // nlohmann::json objects iterate in ascending key order.
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (std::find(known.begin(), known.end(), it.key()) == known.end()) {
            std::string like = look_alike(it.key(), known);
            logging::log(logging::Target::Config, logging::Level::Warn, "Unknown field '{}{}' in {}{}", at,
                         it.key(), text::decode_lossy(path),
                         like.empty() ? std::string() : fmt::format(" (did you mean '{}'?)", like));
        }
    }
}

Result<Repo> load_repo_file(const std::string& path) {
    TRY_ASSIGN(value, read_json_file(path));
    const auto& v = value;
    auto fail = [&](const char* text) { return std::unexpected(RunnerError::config(path, text)); };
    if (!v.is_object()) return fail("root must be an object");
    auto name = v.find("name");
    if (name == v.end()) return fail("missing required field 'name'");
    if (!name->is_string()) return fail("field 'name' must be a string");
    if (auto p = v.find("path"); p != v.end() && !p->is_string())
        return fail("field 'path' must be a string");
    for (auto [key, kind] :
         {std::pair{"global_inputs", ListKind::Globs}, std::pair{"global_env", ListKind::VariableNames}}) {
        if (auto failed = check_list(v, key, key, kind))
            return std::unexpected(RunnerError::config(path, *failed));
    }
    if (auto remote = v.find("remote_cache"); remote != v.end()) {
        if (auto failed = check_remote_cache(*remote))
            return std::unexpected(RunnerError::config(path, *failed));
        warn_remote_cache(*remote, path);
    }
    if (auto summarize = v.find("summarize"); summarize != v.end() && !summarize->is_boolean())
        return fail("field 'summarize' must be a boolean");
    if (auto strict = v.find("strict"); strict != v.end() && !strict->is_boolean())
        return fail("field 'strict' must be a boolean");
    if (auto shared = v.find("shared_cache"); shared != v.end() && !shared->is_boolean())
        return fail("field 'shared_cache' must be a boolean");
    auto whole = [](const nlohmann::json& n) {
        return n.is_number_unsigned() && n.get<std::uint64_t>() >= 1 && n.get<std::uint64_t>() <= 0xFFFF;
    };
    if (auto c = v.find("concurrency"); c != v.end() && !whole(*c))
        return fail("field 'concurrency' must be a whole number from 1 to 65535");
    if (auto pools = v.find("pools"); pools != v.end()) {
        if (!pools->is_object()) return fail("field 'pools' must be an object of pool sizes");
        for (auto it = pools->begin(); it != pools->end(); ++it) {
            if (!whole(*it))
                return std::unexpected(RunnerError::config(
                    path, fmt::format("pools.{} must be a whole number from 1 to 65535", it.key())));
        }
    }
    WorkspaceSource source = WorkspaceSource::None;
    if (auto packages = v.find("packages"); packages != v.end()) {
        auto from = packages->is_object() ? packages->find("from") : packages->end();
        if (!packages->is_object() || from == packages->end() || !from->is_string())
            return fail(
                "field 'packages' must be an object naming where they come from: {\"from\": \"npm\"}");
        const std::string& kind = from->get_ref<const std::string&>();
        if (kind == "npm") {
            source = WorkspaceSource::Npm;
        } else if (kind == "pnpm") {
            source = WorkspaceSource::Pnpm;
        } else if (kind == "cargo") {
            source = WorkspaceSource::Cargo;
        } else {
            return std::unexpected(RunnerError::config(
                path, fmt::format("packages.from must be \"npm\", \"pnpm\" or \"cargo\", not \"{}\"", kind)));
        }
        warn_unknown_keys(*packages, {"from"}, path);
    }
    std::shared_ptr<const nlohmann::json> table;
    if (auto tasks = v.find("tasks"); tasks != v.end()) {
        if (!tasks->is_object()) return fail("field 'tasks' must be an object of task settings by task name");
        for (auto it = tasks->begin(); it != tasks->end(); ++it) {
            std::string at = fmt::format("tasks.{}", it.key());
            if (!it->is_object())
                return std::unexpected(RunnerError::config(path, at + " must be an object"));
            if (it->contains("name"))
                return std::unexpected(RunnerError::config(
                    path, fmt::format("{}.name belongs in the package (a script or its trelv.json), not in "
                                      "the task table",
                                      at)));
            // A command template for the workspace members without a script of that name.
            if (auto script = it->find("script"); script != it->end() && !script->is_string())
                return std::unexpected(RunnerError::config(path, at + ".script must be a string"));
            if (auto failed = check_task_settings(*it, at))
                return std::unexpected(RunnerError::config(path, *failed));
        }
        // (A table entry's name was refused above.)
        for (auto it = tasks->begin(); it != tasks->end(); ++it)
            warn_unknown_keys(*it, TASK_MEMBERS, path, fmt::format("tasks.{}.", it.key()));
        table = std::make_shared<const nlohmann::json>(*tasks);
    }
    warn_unknown_keys(v,
                      {"$schema", "concurrency", "global_env", "global_inputs", "name", "packages", "path",
                       "pools", "remote_cache", "shared_cache", "strict", "summarize", "tasks"},
                      path);
    auto repo = repo_from_json(v);
    if (!repo) return std::unexpected(RunnerError::json(path, repo.error()));
    repo->packages_from = source;
    repo->task_table = std::move(table);
    return std::move(*repo);
}

}  // namespace trelvanic::config
