#include "mcp/tools.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <unordered_set>

#include "base/paths.hpp"
#include "base/text.hpp"
#include "discovery/discover.hpp"
#include "json/writer.hpp"
#include "mcp/paging.hpp"
#include "plan/shard.hpp"
#include "state/change_detection.hpp"
#include "state/git_changes.hpp"
#include "state/state_file.hpp"
#include "watchman/watchman_tree.hpp"

namespace trelvanic::mcp {

namespace {

using Answer = ToolResult;

// An argument of the wrong type counts as absent, not as an error: {"package": 5} makes list_tasks
// list all tasks and get_task_info report the parameter as missing.
std::optional<std::string> string_arg(const Value& args, const char* name) {
    const Value* v = member(args, name);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

// A plain text answer, the same in every revision.
Answer text_answer(std::expected<std::string, std::string> text, std::optional<Value> structured = {}) {
    if (!text) return std::unexpected(text.error());
    return ToolAnswer{{Content::make_text(std::move(*text))}, std::move(structured)};
}

Answer list_packages(const Value& args, const ServerContext& context, const Session& session) {
    TRY_ASSIGN(page, read_page_request(args, "list_packages"));
    Value items = Value::array();
    for (const auto& pkg : context.packages) {
        items.push_back(Value{
            {"name", pkg.effective_name()}, {"path", pkg.effective_path()}, {"tasks", pkg.tasks.size()}});
    }
    return answer_listing({"list_packages", "packages", std::move(items)}, page, session);
}

Answer list_tasks(const Value& args, const ServerContext& context, const Session& session) {
    TRY_ASSIGN(page, read_page_request(args, "list_tasks"));
    auto package = string_arg(args, "package");
    Value items = Value::array();
    for (const auto& t : context.tasks) {
        // Filtering comes before paging, so pages are cut from matching tasks only. The comparison
        // is exact, and an unknown package gives an empty list rather than an error.
        if (package && t.package != *package) continue;
        items.push_back(task_json(t));
    }
    return answer_listing({"list_tasks", "tasks", std::move(items)}, page, session);
}

Answer get_task_info(const Value& args, const ServerContext& context) {
    auto package = string_arg(args, "package");
    if (!package) return std::unexpected(ToolError::arguments("Missing 'package' parameter"));
    auto task = string_arg(args, "task");
    if (!task) return std::unexpected(ToolError::arguments("Missing 'task' parameter"));
    auto it = std::find_if(context.tasks.begin(), context.tasks.end(), [&](const tasks::ResolvedTask& t) {
        return t.package == *package && t.task.name == *task;
    });
    if (it == context.tasks.end())
        return std::unexpected(fmt::format("Task '{}' not found in package '{}'", *task, *package));
    Value doc = task_json(*it);
    doc["script"] = it->task.script;
    doc["workdir"] = text::decode_lossy(it->package_path);
    return text_answer(pretty(doc), doc);
}

Answer get_dependency_graph(const Value& args, const ServerContext& context, const Session& session) {
    TRY_ASSIGN(page, read_page_request(args, "get_dependency_graph"));
    auto deps = state::package_graph_dependencies(context.packages);
    Value items = Value::array();
    for (const auto& pkg : context.packages) {
        auto it = deps.find(pkg.effective_name());
        Value list = it == deps.end() ? Value::array() : Value(it->second);
        items.push_back(Value{{"dependencies", std::move(list)}, {"package", pkg.effective_name()}});
    }
    return answer_listing({"get_dependency_graph", "packages", std::move(items)}, page, session);
}

// A state answer that is a sentence rather than a list (no repository, no git).
Answer state_message(std::string text) {
    // The zero counts and empty list keep the structured form in line with the get_state schema,
    // which requires packages and total. text is copied into message here before the next
    // statement moves it.
    Value doc{{"counts", Value{{"needs_rebuild", 0}, {"up_to_date", 0}}},
              {"message", text},
              {"packages", Value::array()},
              {"total", 0}};
    return text_answer(std::move(text), std::move(doc));
}

// The per-package statuses, with how many need rebuilding leading the paged form;
// `extra` members beside them.
Answer state_listing(Value items, const PageRequest& page, const Session& session,
                     Value extra = Value::object()) {
    std::size_t dirty = 0;
    for (const auto& item : items) dirty += item["needs_rebuild"].get<bool>() ? 1U : 0U;
    extra["counts"] = Value{{"needs_rebuild", dirty}, {"up_to_date", items.size() - dirty}};
    return answer_listing({"get_state", "packages", std::move(items), std::move(extra)}, page, session);
}

Answer get_state(const Value& args, const ServerContext& context, const Session& session) {
    std::string provider = string_arg(args, "provider").value_or("naive");
    if (!context.root) return state_message("No repository context available");
    if (provider == "git") {
        TRY_ASSIGN(page, read_page_request(args, "get_state"));
        state::GitRange range{string_arg(args, "base").value_or("HEAD"), string_arg(args, "head")};
        auto doc = build_git_state_document(context, range);
        // Outside git the tool answers with the plain text, not as a failure.
        if (!doc && doc.error().kind == RunnerError::Kind::NotAGitRepository)
            return state_message(doc.error().detail);
        if (!doc) return std::unexpected(fmt::format("Failed to check state: {}", doc.error().message()));
        return state_listing(std::move(*doc), page, session);
    }
    if (provider != "naive")
        return std::unexpected(ToolError::arguments(fmt::format("Unknown provider: {}", provider)));
    TRY_ASSIGN(page, read_page_request(args, "get_state"));
    const Value* explain = member(args, "explain");
    bool explained = explain != nullptr && explain->is_boolean() && explain->get<bool>();
    if (const Value* shard = member(args, "shard"); shard != nullptr) {
        auto parsed = shard->is_string()
                          ? plan::parse_shard(shard->get<std::string>())
                          : std::unexpected(std::string("'shard' must be a string such as \"2/4\""));
        if (!parsed) return std::unexpected(ToolError::arguments(parsed.error()));
        // The question is which tasks the job runs: how long it would wait does not change it.
        parsed->wait_s = DEFAULT_SHARD_WAIT_S;
        StateQuestion question{explained, *parsed, {}};
        if (const Value* names = member(args, "tasks"); names != nullptr) {
            if (!names->is_array())
                return std::unexpected(ToolError::arguments("'tasks' must be a list of task references"));
            for (const auto& n : *names) {
                if (!n.is_string())
                    return std::unexpected(ToolError::arguments("'tasks' must be a list of task references"));
                question.tasks.push_back(n.get<std::string>());
            }
        }
        auto doc = build_shard_state_document(context, question);
        if (!doc) return std::unexpected(doc.error());
        return state_listing(std::move(doc->first), page, session, std::move(doc->second));
    }
    auto doc = explained ? build_explained_state_document(context) : build_state_document(context);
    if (!doc) return std::unexpected(doc.error());
    return state_listing(std::move(*doc), page, session);
}

// A changed file as a path relative to the root ("" for the root itself), or nothing
// when it lies outside the repository. Relative paths are taken from the root.
std::optional<std::string> repository_path(const std::string& root, const std::string& file) {
    namespace fs = std::filesystem;
    auto inside = [&](const fs::path& path) -> std::optional<std::string> {
        // Works on the text of the paths alone. With root /repo, /repo/a/b gives a/b, while
        // /other/x gives ../other/x and is turned down. Testing for "../" with its slash keeps a
        // file named ..x inside the root.
        fs::path relative = path.lexically_relative(fs::path(root).lexically_normal());
        std::string text = relative.generic_string();
        if (relative.empty() || text == ".." || text.starts_with("../")) return std::nullopt;
        return text == "." ? std::string() : text;
    };
    if (!file.starts_with('/')) {
        // Normalising first exposes climbs hidden in the middle: a/../../x becomes ../x and counts
        // as outside, while ./src/a becomes src/a.
        std::string normal = fs::path(file).lexically_normal().generic_string();
        if (normal == ".." || normal.starts_with("../")) return std::nullopt;
        return normal == "." ? std::string() : normal;
    }
    if (auto found = inside(fs::path(file).lexically_normal())) return found;
    // The same directory reached through a symbolic link.
    std::error_code ec;
    // weakly_canonical resolves the part of the path that exists and keeps the rest, so a file
    // that was deleted can still be matched.
    fs::path real = fs::weakly_canonical(fs::path(file), ec);
    if (ec) return std::nullopt;
    return inside(real);
}

Answer get_affected_packages(const Value& args, const ServerContext& context, const Session& session) {
    const Value* files = member(args, "files");
    if (files == nullptr || !files->is_array())
        return std::unexpected(ToolError::arguments("Missing or invalid 'files' parameter"));
    std::set<std::string> paths;
    std::vector<std::string> outside;
    for (const auto& f : *files) {
        if (!f.is_string()) continue;
        const auto& given = f.get_ref<const std::string&>();
        auto path = context.root ? repository_path(*context.root, given) : std::optional<std::string>(given);
        if (path) {
            paths.insert(*path);
        } else if (std::find(outside.begin(), outside.end(), given) == outside.end()) {
            outside.push_back(given);
        }
    }
    std::unordered_set<std::string> affected;
    std::vector<std::string> order;
    for (const auto& pkg : context.packages) {
        bool hit = std::any_of(paths.begin(), paths.end(), [&](const std::string& p) {
            return paths::path_contains(pkg.effective_path(), p);
        });
        if (hit && affected.insert(pkg.effective_name()).second) order.push_back(pkg.effective_name());
    }
    auto deps = state::package_graph_dependencies(context.packages);
    for (const Package* pkg : state::mark_dependents(context.packages, deps, affected)) {
        order.push_back(pkg->effective_name());
    }
    Value names = Value::array();
    for (const auto& name : order) names.push_back(name);
    TRY_ASSIGN(text, pretty(names));
    ToolAnswer answer{{Content::make_text(std::move(text))}};
    if (session.modern() && !outside.empty()) {
        std::string list;
        for (const auto& o : outside) list += (list.empty() ? "" : ", ") + o;
        answer.content.push_back(
            Content::make_text(fmt::format("Not in the repository, so matched no package: {}", list)));
    }
    answer.structured = Value{{"count", order.size()}, {"outside_repository", outside}, {"packages", names}};
    return answer;
}

}  // namespace

namespace {

constexpr std::string_view TOOL_NAMES[] = {
    "list_packages",         "list_tasks", "get_task_info", "get_dependency_graph", "get_state",
    "get_affected_packages", "run_task"};

// A listing names the packages left out because their spec files are broken: a line
// of text, and "warnings" in the structured result.
ToolResult with_left_out(ToolResult answer, const ServerContext& context, const Session& session) {
    if (!answer || context.left_out.empty() || !session.modern()) return answer;
    std::string text = fmt::format("{} package(s) were left out because their trelv.json files are broken:",
                                   context.left_out.size());
    for (const auto& line : context.left_out) text += "\n- " + line;
    answer->content.push_back(Content::make_text(std::move(text)));
    if (answer->structured && answer->structured->is_object())
        (*answer->structured)["warnings"] = context.left_out;
    return answer;
}

}  // namespace

ToolResult call_tool(const std::string& name, const Value& arguments, const ServerContext& context,
                     const CallOptions& options) {
    const Session& session = options.session;
    bool known = std::find(std::begin(TOOL_NAMES), std::end(TOOL_NAMES), name) != std::end(TOOL_NAMES);
    // A repository whose files cannot be read answers every tool with what is wrong.
    if (known && context.failure && session.modern()) return std::unexpected(ToolError(*context.failure));
    if (name == "list_packages")
        return with_left_out(list_packages(arguments, context, session), context, session);
    if (name == "list_tasks") return with_left_out(list_tasks(arguments, context, session), context, session);
    if (name == "get_task_info") return get_task_info(arguments, context);
    if (name == "get_dependency_graph")
        return with_left_out(get_dependency_graph(arguments, context, session), context, session);
    if (name == "get_state") return with_left_out(get_state(arguments, context, session), context, session);
    if (name == "get_affected_packages") return get_affected_packages(arguments, context, session);
    if (name == "run_task") return run_task(arguments, context, options);
    return std::unexpected(ToolError::unknown_tool(fmt::format("Unknown tool: {}", name)));
}

std::optional<ToolError> check_argument_types(const std::string& name, const Value& arguments,
                                              const Session& session) {
    if (!session.modern() || !arguments.is_object()) return std::nullopt;
    for (const auto& tool : list_tools(session)) {
        if (tool.name != name) continue;
        const Value* properties = member(tool.input_schema, "properties");
        for (auto it = arguments.begin(); it != arguments.end(); ++it) {
            // These take more forms than their schema names and say so themselves.
            if (it.key() == "filter" || it.key() == "limit" || it.key() == "cursor") continue;
            const Value* declared = properties != nullptr ? member(*properties, it.key().c_str()) : nullptr;
            const Value* type = declared != nullptr ? member(*declared, "type") : nullptr;
            if (type == nullptr || !type->is_string()) continue;
            const std::string& t = type->get_ref<const std::string&>();
            const Value& v = it.value();
            bool fits = t == "string"    ? v.is_string()
                        : t == "boolean" ? v.is_boolean()
                        : t == "integer" ? v.is_number_integer()
                        : t == "number"  ? v.is_number()
                        : t == "array"   ? v.is_array()
                        : t == "object"  ? v.is_object()
                                         : true;
            if (!fits)
                return ToolError::arguments(fmt::format("Invalid '{}' argument: {} takes a {}, not {}",
                                                        it.key(), name, t, v.type_name()));
        }
        return std::nullopt;
    }
    return std::nullopt;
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

// The error is passed on with its kind rather than as text, because get_state treats
// NotAGitRepository as an ordinary answer.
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

// Both steps that can fail turn the error into text here, with a prefix that tells a state file
// that would not load from a check that failed.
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

namespace {

// The packages as the plan of a run of every task judges them (the same verdicts as
// `trelv -n --json`), else, where no run pipeline is at hand, as change detection does.
Value planned_state_document(const std::vector<plan::PackageVerdict>& verdicts) {
    Value doc = Value::array();
    for (const auto& verdict : verdicts) {
        doc.push_back(Value{{"needs_rebuild", verdict.needs_rebuild},
                            {"package", verdict.package},
                            {"reason", verdict.reason}});
    }
    return doc;
}

std::expected<StatePlan, std::string> state_plan(const ServerContext& context,
                                                 const StateQuestion& question) {
    // A state that cannot be read is said as such, before any planning.
    if (auto store = state::NaiveStateProvider::load(state::state_file_path(*context.root)); !store)
        return std::unexpected(fmt::format("Failed to create state provider: {}", store.error().message()));
    auto planned = context.explain_tasks(*context.root, question);
    if (!planned) return std::unexpected(fmt::format("Failed to check state: {}", planned.error().message()));
    return std::move(*planned);
}

}  // namespace

std::expected<Value, std::string> build_state_document(const ServerContext& context) {
    if (context.explain_tasks) {
        auto planned = state_plan(context, {});
        if (!planned) return std::unexpected(planned.error());
        return planned_state_document(planned->packages);
    }
    auto verdict = naive_verdict(context);
    if (!verdict) return std::unexpected(verdict.error());
    return state_document(context, verdict->rebuild);
}

// The packages' verdicts, each with its tasks' explanations.
Value explained_state_document(const StatePlan& planned) {
    Value doc = planned_state_document(planned.packages);
    std::map<std::string, Value> by_package;
    for (const auto& e : planned.explanations) {
        Value entry{{"task", e.task}, {"reasons", e.reasons}};
        if (e.cache != cache::CacheLookup::None) entry["cache"] = cache::lookup_name(e.cache);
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

std::expected<Value, std::string> build_explained_state_document(const ServerContext& context) {
    if (!context.explain_tasks) return std::unexpected(std::string("Explanations are not available here"));
    auto planned = state_plan(context, {.explain = true});
    if (!planned) return std::unexpected(planned.error());
    return explained_state_document(*planned);
}

std::expected<std::pair<Value, Value>, std::string> build_shard_state_document(
    const ServerContext& context, const StateQuestion& question) {
    if (!context.explain_tasks) return std::unexpected(std::string("Split runs are not planned here"));
    auto planned = state_plan(context, question);
    if (!planned) return std::unexpected(planned.error());
    Value items =
        question.explain ? explained_state_document(*planned) : planned_state_document(planned->packages);
    const auto& shard = *question.shard;
    Value part{{"shard", fmt::format("{}/{}", shard.index, shard.count)},
               {"shard_tasks", planned->shard_tasks}};
    return std::pair{std::move(items), std::move(part)};
}

Value task_json(const tasks::ResolvedTask& t) {
    Value v = Value::object();
    v["always_run"] = t.task.always_run;
    v["deps"] = t.task.deps;
    v["fqname"] = t.full_name;
    v["name"] = t.task.name;
    v["package"] = t.package;
    add_task_settings(t.task, v);
    return v;
}

std::expected<std::string, std::string> pretty(const Value& document) {
    // Handlers return errors as values, so an exception from the writer is turned into one here.
    try {
        return json::to_pretty(document);
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("Failed to serialize: {}", e.what()));
    }
}

}  // namespace trelvanic::mcp
