#include "model/records.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "json/reader.hpp"

namespace trelvanic {

namespace {
// The accessors below return references, so their empty fallback must outlive the call; a local
// string would dangle.
const std::string EMPTY;

using J = nlohmann::json;

// Also used for numbers of the right type but out of range, so a port of 70000 is reported with
// the same "invalid type" wording.
std::string mismatch(const J& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", json::describe_found(v), expected);
}

std::expected<std::string, std::string> get_string(const J& v) {
    if (!v.is_string()) return std::unexpected(mismatch(v, "a string"));
    return v.get<std::string>();
}

std::expected<std::optional<std::string>, std::string> get_optional_string(const J& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) return std::optional<std::string>{};
    // An explicit null reads as absent, like any optional member.
    if (it->is_null()) return std::optional<std::string>{};
    TRY_ASSIGN(s, get_string(*it));
    return std::optional<std::string>(std::move(s));
}

// Absent gives an empty list, but an explicit null is an error here, unlike for an optional
// string. One element that is not a string fails the whole list.
std::expected<std::vector<std::string>, std::string> get_string_list(const J& obj, const char* key) {
    std::vector<std::string> out;
    auto it = obj.find(key);
    if (it == obj.end()) return out;
    if (!it->is_array()) return std::unexpected(mismatch(*it, "a sequence"));
    for (const auto& e : *it) {
        TRY_ASSIGN(s, get_string(e));
        out.push_back(std::move(s));
    }
    return out;
}

std::expected<Readiness, std::string> readiness_from_json(const J& value) {
    if (!value.is_object()) return std::unexpected(mismatch(value, "struct Readiness"));
    Readiness ready;
    // The sign is tested before any caller reads the value as unsigned, where -1 would turn into a
    // huge number. Fractions fail too.
    auto whole = [](const J& v) {
        return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
    };
    // The first member present wins, in the order output, port, file; the others are then not even
    // checked. The kind is not set in this branch because Output is its default.
    if (auto it = value.find("output"); it != value.end()) {
        TRY_ASSIGN(pattern, get_string(*it));
        ready.pattern = std::move(pattern);
    } else if (auto port = value.find("port"); port != value.end()) {
        if (!whole(*port) || port->get<std::uint64_t>() > 65535)
            return std::unexpected(mismatch(*port, "a port"));
        ready.kind = Readiness::Kind::Port;
        ready.port = port->get<unsigned>();
    } else if (auto file = value.find("file"); file != value.end()) {
        TRY_ASSIGN(path, get_string(*file));
        ready.kind = Readiness::Kind::File;
        ready.file = std::move(path);
    } else {
        return std::unexpected(std::string("missing field `output`, `port` or `file`"));
    }
    if (auto it = value.find("timeout_s"); it != value.end()) {
        // Accepts 0 to 86400; when the member is absent the default of 60 stays.
        if (!whole(*it) || it->get<std::uint64_t>() > 86400) return std::unexpected(mismatch(*it, "seconds"));
        ready.timeout_s = it->get<unsigned>();
    }
    return ready;
}

}  // namespace

// A name that is present but empty still wins over the path, since only presence is tested.
const std::string& Package::effective_name() const {
    if (name) return *name;
    if (path) return *path;
    return EMPTY;
}

const std::string& Package::effective_path() const {
    if (path) return *path;
    if (name) return *name;
    return EMPTY;
}

const std::string& Package::directory() const {
    // Both arms are const lvalues, so no temporary string is made and the reference stays valid as
    // long as the package's fields do.
    return dir ? *dir : effective_path();
}

std::expected<Task, std::string> task_from_json(const J& value) {
    if (!value.is_object()) return std::unexpected(mismatch(value, "struct Task"));
    Task task;
    for (const char* key : {"name", "script"}) {
        auto it = value.find(key);
        if (it == value.end()) return std::unexpected(fmt::format("missing field `{}`", key));
        TRY_ASSIGN(s, get_string(*it));
        (std::string_view(key) == "name" ? task.name : task.script) = std::move(s);
    }
    if (auto it = value.find("always_run"); it != value.end()) {
        if (!it->is_boolean()) return std::unexpected(mismatch(*it, "a boolean"));
        task.always_run = it->get<bool>();
    }
    TRY_ASSIGN(deps, get_string_list(value, "deps"));
    task.deps = std::move(deps);
    for (auto [key, list] : {std::pair{"outputs", &task.outputs}, std::pair{"inputs", &task.inputs}}) {
        if (value.contains(key)) {
            TRY_ASSIGN(globs, get_string_list(value, key));
            *list = std::move(globs);
        }
    }
    TRY_ASSIGN(env, get_string_list(value, "env"));
    task.env = std::move(env);
    TRY_ASSIGN(pool, get_optional_string(value, "pool"));
    task.pool = std::move(pool);
    if (auto it = value.find("persistent"); it != value.end()) {
        if (!it->is_boolean()) return std::unexpected(mismatch(*it, "a boolean"));
        task.persistent = it->get<bool>();
    }
    if (auto it = value.find("ready_when"); it != value.end()) {
        TRY_ASSIGN(ready, readiness_from_json(*it));
        task.ready_when = std::move(ready);
    }
    if (auto it = value.find("weight"); it != value.end()) {
        if (!it->is_number_unsigned() || it->get<std::uint64_t>() < 1 ||
            it->get<std::uint64_t>() > MAX_TASK_WEIGHT)
            return std::unexpected(mismatch(*it, "a whole number from 1 to 1000000"));
        task.weight = static_cast<unsigned>(it->get<std::uint64_t>());
    }
    return task;
}

// No member is required: an empty object gives a package whose effective name is empty. The dir
// field is not read from JSON and stays unset here.
std::expected<Package, std::string> package_from_json(const J& value) {
    if (!value.is_object()) return std::unexpected(mismatch(value, "struct Package"));
    Package pkg;
    TRY_ASSIGN(name, get_optional_string(value, "name"));
    pkg.name = std::move(name);
    TRY_ASSIGN(path, get_optional_string(value, "path"));
    pkg.path = std::move(path);
    if (auto it = value.find("tasks"); it != value.end()) {
        if (!it->is_array()) return std::unexpected(mismatch(*it, "a sequence"));
        for (const auto& t : *it) {
            TRY_ASSIGN(task, task_from_json(t));
            pkg.tasks.push_back(std::move(task));
        }
    }
    TRY_ASSIGN(files, get_string_list(value, "files"));
    pkg.files = std::move(files);
    return pkg;
}

void add_task_settings(const Task& task, J& into) {
    if (task.outputs) into["outputs"] = *task.outputs;
    if (task.inputs) into["inputs"] = *task.inputs;
    if (!task.env.empty()) into["env"] = task.env;
    if (task.pool) into["pool"] = *task.pool;
    if (task.persistent) into["persistent"] = true;
    if (task.weight) into["weight"] = *task.weight;
    if (task.ready_when) {
        const Readiness& r = *task.ready_when;
        J ready = J::object();
        switch (r.kind) {
            case Readiness::Kind::Output:
                ready["output"] = r.pattern;
                break;
            case Readiness::Kind::Port:
                ready["port"] = r.port;
                break;
            case Readiness::Kind::File:
                ready["file"] = r.file;
                break;
        }
        ready["timeout_s"] = r.timeout_s;
        into["ready_when"] = std::move(ready);
    }
}

std::expected<Repo, std::string> repo_from_json(const J& value) {
    if (!value.is_object()) return std::unexpected(mismatch(value, "struct Repo"));
    auto it = value.find("name");
    if (it == value.end()) return std::unexpected(std::string("missing field `name`"));
    TRY_ASSIGN(name, get_string(*it));
    TRY_ASSIGN(path, get_optional_string(value, "path"));
    TRY_ASSIGN(global_inputs, get_string_list(value, "global_inputs"));
    TRY_ASSIGN(global_env, get_string_list(value, "global_env"));
    Repo repo{std::move(name), std::move(path), std::move(global_inputs), std::move(global_env)};
    if (auto remote = value.find("remote_cache"); remote != value.end()) {
        if (!remote->is_object()) return std::unexpected(mismatch(*remote, "struct RemoteCacheSetting"));
        RemoteCacheSetting setting;
        auto url = remote->find("url");
        if (url == remote->end()) return std::unexpected(std::string("missing field `url`"));
        TRY_ASSIGN(text, get_string(*url));
        setting.url = std::move(text);
        if (auto ro = remote->find("read_only"); ro != remote->end()) {
            if (!ro->is_boolean()) return std::unexpected(mismatch(*ro, "a boolean"));
            setting.read_only = ro->get<bool>();
        }
        for (auto [key, target] :
             {std::pair{"connect_timeout_ms", &setting.connect_timeout_ms},
              std::pair{"timeout_ms", &setting.timeout_ms},
              std::pair{"max_blob_bytes", &setting.max_blob_bytes},
              std::pair{"budget_ms", &setting.budget_ms}, std::pair{"max_transfers", &setting.max_transfers},
              std::pair{"max_bytes_in_flight", &setting.max_bytes_in_flight}}) {
            auto found = remote->find(key);
            if (found == remote->end()) continue;
            if (!found->is_number_unsigned()) return std::unexpected(mismatch(*found, "a whole number"));
            *target = found->get<std::int64_t>();
        }
        if (auto ca = remote->find("ca_file"); ca != remote->end()) {
            TRY_ASSIGN(file, get_string(*ca));
            setting.ca_file = std::move(file);
        }
        if (auto h2 = remote->find("http2"); h2 != remote->end()) {
            if (!h2->is_boolean()) return std::unexpected(mismatch(*h2, "a boolean"));
            setting.http2 = h2->get<bool>();
        }
        repo.remote_cache = std::move(setting);
    }
    if (auto pools = value.find("pools"); pools != value.end()) {
        if (!pools->is_object()) return std::unexpected(mismatch(*pools, "a map"));
        for (auto pool = pools->begin(); pool != pools->end(); ++pool) {
            if (!pool->is_number_unsigned() || pool->get<std::uint64_t>() == 0 ||
                pool->get<std::uint64_t>() > 0xFFFF)
                return std::unexpected(mismatch(*pool, "a whole number from 1"));
            repo.pools[pool.key()] = pool->get<unsigned>();
        }
    }
    if (auto concurrency = value.find("concurrency"); concurrency != value.end()) {
        if (!concurrency->is_number_unsigned() || concurrency->get<std::uint64_t>() == 0 ||
            concurrency->get<std::uint64_t>() > 0xFFFF)
            return std::unexpected(mismatch(*concurrency, "a whole number from 1"));
        repo.concurrency = concurrency->get<unsigned>();
    }
    if (auto shared = value.find("shared_cache"); shared != value.end()) {
        if (!shared->is_boolean()) return std::unexpected(mismatch(*shared, "a boolean"));
        repo.shared_cache = shared->get<bool>();
    }
    if (auto strict = value.find("strict"); strict != value.end()) {
        if (!strict->is_boolean()) return std::unexpected(mismatch(*strict, "a boolean"));
        repo.strict = strict->get<bool>();
    }
    if (auto summarize = value.find("summarize"); summarize != value.end()) {
        if (!summarize->is_boolean()) return std::unexpected(mismatch(*summarize, "a boolean"));
        repo.summarize = summarize->get<bool>();
    }
    return repo;
}

}  // namespace trelvanic
