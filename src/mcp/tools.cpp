#include "mcp/tools.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <set>
#include <unordered_set>

#include "base/logging.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "cache/explain.hpp"
#include "cache/plan.hpp"
#include "cache/task_cache.hpp"
#include "cache/uploader.hpp"
#include "discovery/discover.hpp"
#include "execution/runner.hpp"
#include "json/writer.hpp"
#include "state/change_detection.hpp"
#include "state/git_changes.hpp"
#include "state/state_file.hpp"
#include "tasks/resolve.hpp"
#include "tasks/task_ref.hpp"
#include "watchman/watchman_tree.hpp"

namespace trelvanic::mcp {

namespace {

using ToolResult = std::expected<std::vector<Content>, std::string>;

Value schema(std::initializer_list<std::tuple<const char*, const char*, const char*>> params,
             std::initializer_list<const char*> required, bool has_required = true) {
    Value props = Value::object();
    for (const auto& [name, type, description] : params) {
        props[name] = Value{{"description", description}, {"type", type}};
    }
    Value s = Value::object();
    s["properties"] = std::move(props);
    s["type"] = "object";
    if (has_required) {
        Value req = Value::array();
        for (const char* r : required) req.push_back(r);
        s["required"] = std::move(req);
    }
    return s;
}

std::optional<std::string> string_arg(const Value& args, const char* name) {
    const Value* v = member(args, name);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

ToolResult text_result(std::expected<std::string, std::string> text) {
    if (!text) return std::unexpected(text.error());
    return std::vector<Content>{Content::make_text(std::move(*text))};
}

ToolResult list_packages(const ServerContext& context) {
    Value doc = Value::array();
    for (const auto& pkg : context.packages) {
        doc.push_back(Value{
            {"name", pkg.effective_name()}, {"path", pkg.effective_path()}, {"tasks", pkg.tasks.size()}});
    }
    return text_result(pretty(doc));
}

ToolResult list_tasks(const Value& args, const ServerContext& context) {
    auto package = string_arg(args, "package");
    Value doc = Value::array();
    for (const auto& t : context.tasks) {
        if (package && t.package != *package) continue;
        doc.push_back(task_json(t));
    }
    return text_result(pretty(doc));
}

ToolResult get_task_info(const Value& args, const ServerContext& context) {
    auto package = string_arg(args, "package");
    if (!package) return std::unexpected(std::string("Missing 'package' parameter"));
    auto task = string_arg(args, "task");
    if (!task) return std::unexpected(std::string("Missing 'task' parameter"));
    auto it = std::find_if(context.tasks.begin(), context.tasks.end(), [&](const tasks::ResolvedTask& t) {
        return t.package == *package && t.task.name == *task;
    });
    if (it == context.tasks.end())
        return std::unexpected(fmt::format("Task '{}' not found in package '{}'", *task, *package));
    Value doc = task_json(*it);
    doc["script"] = it->task.script;
    doc["workdir"] = text::decode_lossy(it->package_path);
    return text_result(pretty(doc));
}

ToolResult get_dependency_graph(const ServerContext& context) {
    auto deps = state::package_dependencies(context.packages);
    Value doc = Value::array();
    for (const auto& pkg : context.packages) {
        auto it = deps.find(pkg.effective_name());
        Value list = it == deps.end() ? Value::array() : Value(it->second);
        doc.push_back(Value{{"dependencies", std::move(list)}, {"package", pkg.effective_name()}});
    }
    return text_result(pretty(doc));
}

ToolResult get_state(const Value& args, const ServerContext& context) {
    std::string provider = string_arg(args, "provider").value_or("naive");
    if (!context.root) return text_result(std::string("No repository context available"));
    if (provider == "git") {
        state::GitRange range{string_arg(args, "base").value_or("HEAD"), string_arg(args, "head")};
        auto doc = build_git_state_document(context, range);
        // Outside git the tool answers with the plain text, not as a failure.
        if (!doc && doc.error().kind == RunnerError::Kind::NotAGitRepository)
            return text_result(doc.error().detail);
        if (!doc) return std::unexpected(fmt::format("Failed to check state: {}", doc.error().message()));
        return text_result(pretty(*doc));
    }
    if (provider != "naive") return std::unexpected(fmt::format("Unknown provider: {}", provider));
    const Value* explain = member(args, "explain");
    if (explain != nullptr && explain->is_boolean() && explain->get<bool>()) {
        auto doc = build_explained_state_document(context);
        if (!doc) return std::unexpected(doc.error());
        return text_result(pretty(*doc));
    }
    auto doc = build_state_document(context);
    if (!doc) return std::unexpected(doc.error());
    return text_result(pretty(*doc));
}

ToolResult get_affected_packages(const Value& args, const ServerContext& context) {
    const Value* files = member(args, "files");
    if (files == nullptr || !files->is_array())
        return std::unexpected(std::string("Missing or invalid 'files' parameter"));
    std::set<std::string> paths;
    for (const auto& f : *files) {
        if (f.is_string()) paths.insert(f.get<std::string>());
    }
    std::unordered_set<std::string> affected;
    std::vector<std::string> order;
    for (const auto& pkg : context.packages) {
        bool hit = std::any_of(paths.begin(), paths.end(), [&](const std::string& p) {
            return paths::path_contains(pkg.effective_path(), p);
        });
        if (hit && affected.insert(pkg.effective_name()).second) order.push_back(pkg.effective_name());
    }
    auto deps = state::package_dependencies(context.packages);
    for (const Package* pkg : state::mark_dependents(context.packages, deps, affected)) {
        order.push_back(pkg->effective_name());
    }
    Value doc = Value::array();
    for (const auto& name : order) doc.push_back(name);
    return text_result(pretty(doc));
}

// A cacheable task through the task cache: restored from the local store or the remote
// cache ("local", "remote") when its key was built before, else run ("ran") and, once it
// succeeded, stored (and uploaded, waited for). The cache failing only means it runs.
Result<execution::ExecutionResult> run_cached(const tasks::ResolvedTask& entry, const ServerContext& context,
                                              std::string& source) {
    source = "ran";
    auto dir = cache::default_cache_dir();
    auto ordered = tasks::resolve_order(context.tasks, {entry}, context.packages);
    Repo repo = context.repo.value_or(Repo{});
    std::optional<cache::TaskManifest> manifest;
    if (dir && ordered) {
        if (auto plan = cache::plan_cache(*context.root, repo, context.packages, *ordered)) {
            for (std::size_t i = 0; i < ordered->size(); ++i)
                if ((*ordered)[i].full_name == entry.full_name && i < plan->manifests.size())
                    manifest = plan->manifests[i];
        }
    }
    if (!manifest) return execution::execute_task(entry, execution::ExecutionOptions{true});
    cache::LocalStore local(*dir);
    std::unique_ptr<cache::RemoteStore> remote;
    const char* url = std::getenv("TRELV_REMOTE_CACHE");
    auto options =
        cache::remote_options(url != nullptr && *url != '\0' ? std::optional<std::string>(url) : std::nullopt,
                              false, repo.remote_cache);
    if (options && *options) remote = std::make_unique<cache::RemoteStore>(std::move(**options));
    auto restored = cache::restore_task(local, remote.get(), entry, manifest->key);
    if (!restored.warning.empty())
        logging::log(logging::Target::McpHandlers, logging::Level::Warn, "{}", restored.warning);
    if (restored.result) {
        source = restored.result->restored_from_remote ? "remote" : "local";
        return std::move(*restored.result);
    }
    TRY_ASSIGN(result, execution::execute_task(entry, execution::ExecutionOptions{true}));
    if (auto stored = cache::store_task(local, entry, manifest->key, result);
        stored && *stored && remote && !remote->options().read_only) {
        cache::Uploader uploader(local, *remote, 1);
        uploader.add(manifest->key, std::move(**stored));
        uploader.finish({});
    }
    if (remote && remote->failures() > 0)
        logging::log(logging::Target::McpHandlers, logging::Level::Warn,
                     "remote cache unreachable: {}; running locally", remote->first_failure());
    return result;
}

ToolResult run_task(const Value& args, const ServerContext& context) {
    auto task = string_arg(args, "task");
    if (!task) return std::unexpected(std::string("Missing 'task' parameter"));
    const Value* dry = member(args, "dry_run");
    bool dry_run = dry != nullptr && dry->is_boolean() && dry->get<bool>();
    auto ref = tasks::parse_task_ref(*task);
    if (!ref) return std::unexpected(fmt::format("Invalid task reference: {}", tasks::display(ref.error())));
    auto matches = tasks::match_tasks(context.tasks, *ref);
    if (matches.empty()) return std::unexpected(fmt::format("No tasks found matching '{}'", *task));
    const tasks::ResolvedTask& entry = *matches.front();
    if (dry_run) {
        return text_result(
            fmt::format("[dry-run] Would execute: {}\nScript: {}", entry.full_name, entry.task.script));
    }
    std::string source;  // cacheable tasks: where the result came from
    auto result = entry.task.cacheable() ? run_cached(entry, context, source)
                                         : execution::execute_task(entry, execution::ExecutionOptions{true});
    if (!result) return std::unexpected(fmt::format("Execution failed: {}", result.error().message()));
    Value doc = Value::object();
    if (!source.empty()) doc["cache"] = source;
    doc["duration_ms"] = result->duration_ms;
    doc["exit_code"] = result->exit_code;
    doc["stderr"] = result->stderr_text;
    doc["stdout"] = result->stdout_text;
    doc["success"] = result->success;
    doc["task"] = entry.full_name;
    return text_result(pretty(doc));
}

}  // namespace

std::vector<Tool> list_tools() {
    return {
        Tool::make("list_packages", "List all packages in the monorepo with their paths",
                   schema({}, {}, false)),
        Tool::make("list_tasks", "List tasks, optionally filtered by package",
                   schema({{"package", "string", "Package name to filter tasks by"}}, {})),
        Tool::make("get_task_info", "Get detailed information about a specific task",
                   schema({{"package", "string", "Package name"}, {"task", "string", "Task name"}},
                          {"package", "task"})),
        Tool::make("get_dependency_graph", "Return the task dependency graph for the repository",
                   schema({}, {}, false)),
        Tool::make(
            "get_state", "Check which packages need rebuilding",
            schema({{"provider", "string", "State provider to use (naive or git)"},
                    {"base", "string", "Git provider: base revision (default HEAD)"},
                    {"head", "string",
                     "Git provider: head revision; without it the working tree is compared with base"},
                    {"explain", "boolean",
                     "Naive provider: also say, per task that would run, why (changed files, variables, "
                     "dependencies) and whether the task cache holds its result"}},
                   {})),
        Tool::make("get_affected_packages", "Find packages affected by file changes",
                   schema({{"files", "array", "List of file paths that changed"}}, {"files"})),
        Tool::make("run_task", "Execute a task (use dry_run=true to preview without executing)",
                   schema({{"task", "string", "Task reference (e.g., 'package:task' or ':task')"},
                           {"dry_run", "boolean", "Show what would run without executing"}},
                          {"task"})),
    };
}

std::expected<std::vector<Content>, std::string> call_tool(const std::string& name, const Value& arguments,
                                                           const ServerContext& context) {
    if (name == "list_packages") return list_packages(context);
    if (name == "list_tasks") return list_tasks(arguments, context);
    if (name == "get_task_info") return get_task_info(arguments, context);
    if (name == "get_dependency_graph") return get_dependency_graph(context);
    if (name == "get_state") return get_state(arguments, context);
    if (name == "get_affected_packages") return get_affected_packages(arguments, context);
    if (name == "run_task") return run_task(arguments, context);
    return std::unexpected(fmt::format("Unknown tool: {}", name));
}

namespace {

// One entry per package in discovery order, from the packages that need rebuilding.
Value state_document(const ServerContext& context, const std::vector<state::RebuildEntry>& rebuild) {
    Value doc = Value::array();
    for (const auto& status : state::package_statuses(context.packages, rebuild)) {
        doc.push_back(Value{{"needs_rebuild", status.needs_rebuild},
                            {"package", status.package->effective_name()},
                            {"reason", status.reason}});
    }
    return doc;
}

}  // namespace

Result<Value> build_git_state_document(const ServerContext& context, const state::GitRange& range) {
    TRY_ASSIGN(files, state::git_changed_files(*context.root, range));
    return state_document(
        context, state::packages_changed_in_git(context.packages,
                                                state::package_dependencies(context.packages), files));
}

namespace {

// The naive provider's verdict: the recorded builds and the packages to rebuild.
struct NaiveVerdict {
    state::NaiveStateProvider store;
    std::vector<state::RebuildEntry> rebuild;
};

std::expected<NaiveVerdict, std::string> naive_verdict(const ServerContext& context) {
    auto store = state::NaiveStateProvider::load(state::state_file_path(*context.root));
    if (!store)
        return std::unexpected(fmt::format("Failed to create state provider: {}", store.error().message()));
    // One walk for every package, not one per package.
    auto tree = open_tree(context, *context.root);
    auto index = discovery::index_mod_times(*context.root, tree.get());
    auto rebuild = state::packages_needing_rebuild(*store, context.packages,
                                                   state::package_dependencies(context.packages), &index);
    if (!rebuild) return std::unexpected(fmt::format("Failed to check state: {}", rebuild.error().message()));
    return NaiveVerdict{std::move(*store), std::move(*rebuild)};
}

}  // namespace

std::expected<Value, std::string> build_state_document(const ServerContext& context) {
    auto verdict = naive_verdict(context);
    if (!verdict) return std::unexpected(verdict.error());
    return state_document(context, verdict->rebuild);
}

std::expected<Value, std::string> build_explained_state_document(const ServerContext& context) {
    auto verdict = naive_verdict(context);
    if (!verdict) return std::unexpected(verdict.error());
    Value doc = state_document(context, verdict->rebuild);
    // Every task, as a run of all of them would take them: dependencies first.
    auto ordered = tasks::resolve_order(context.tasks, context.tasks, context.packages);
    if (!ordered) return std::unexpected(fmt::format("Failed to check state: {}", ordered.error().message()));
    Repo repo = context.repo.value_or(Repo{});
    // A question about the state writes nothing, not even the digest index.
    auto plan = cache::plan_cache(*context.root, repo, context.packages, *ordered, true);
    if (!plan) return std::unexpected(fmt::format("Failed to check state: {}", plan.error().message()));
    std::unordered_set<std::string> dirty;
    for (const auto& entry : verdict->rebuild) dirty.insert(entry.package->effective_name());
    auto runs = plan->runs(*ordered, [&](const tasks::ResolvedTask& t) {
        return t.task.always_run || dirty.contains(t.package);
    });
    std::vector<std::size_t> which;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        if (runs[i]) which.push_back(i);
    }
    std::optional<cache::LocalStore> store;
    if (auto dir = cache::default_cache_dir()) store.emplace(*dir);
    cache::ExplainContext explain_context{
        *context.root, context.packages,          verdict->rebuild, &verdict->store,
        *plan,         store ? &*store : nullptr, nullptr,          false};
    std::map<std::string, Value> by_package;
    for (const auto& e : cache::explain_tasks(explain_context, *ordered, which)) {
        Value entry{{"task", e.task}, {"reasons", e.reasons}};
        if (!e.cache.empty()) entry["cache"] = e.cache;
        std::string package = e.task.substr(0, e.task.rfind(':'));
        auto& list = by_package[package];
        if (list.is_null()) list = Value::array();
        list.push_back(std::move(entry));
    }
    for (auto& item : doc) {
        auto it = by_package.find(item["package"].get<std::string>());
        item["explain"] = it == by_package.end() ? Value::array() : std::move(it->second);
    }
    return doc;
}

Value task_json(const tasks::ResolvedTask& t) {
    Value v = Value::object();
    v["always_run"] = t.task.always_run;
    v["deps"] = t.task.deps;
    v["fqname"] = t.full_name;
    v["name"] = t.task.name;
    v["package"] = t.package;
    return v;
}

std::expected<std::string, std::string> pretty(const Value& document) {
    try {
        return json::to_pretty(document);
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("Failed to serialize: {}", e.what()));
    }
}

}  // namespace trelvanic::mcp
