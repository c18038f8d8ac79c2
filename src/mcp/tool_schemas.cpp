// The tools' descriptors: names, descriptions, argument schemas and, for later
// protocol revisions, titles, behaviour hints and the schemas of structured results.
#include <initializer_list>
#include <tuple>
#include <vector>

#include "mcp/tools.hpp"

namespace trelvanic::mcp {

namespace {

using Param = std::tuple<const char*, const char*, const char*>;

// Each entry of params becomes a member of properties. has_required decides whether the required
// member exists at all: with false it is left out, while true with an empty list, as list_tasks
// uses, gives an empty array.
Value schema(std::initializer_list<Param> params, std::initializer_list<const char*> required,
             bool has_required = true) {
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

// Adds the arguments that later revisions document to a tool's schema.
Value with_params(Value s, const std::vector<Param>& params) {
    // Only properties changes and required stays as it was, so a later argument is optional. An
    // argument already there under the same name would be overwritten.
    for (const auto& [name, type, description] : params) {
        s["properties"][name] = Value{{"description", description}, {"type", type}};
    }
    return s;
}

// Shared by the four tools that answer page by page. They are added through later_params, so a
// client of the oldest revision is not shown them.
const std::vector<Param> PAGE_PARAMS = {
    {"limit", "integer", "At most this many items in the answer (from 1); the answer says how to get more"},
    {"cursor", "string", "The next_cursor of the previous answer, to get the page after it"},
};

Value type(const char* name) {
    // The doubled braces matter: one pair inside the outer list makes an object such as {"type":
    // "string"}, while a single level of braces would make a two-element array.
    return Value{{"type", name}};
}

Value strings() {
    return Value{{"items", type("string")}, {"type", "array"}};
}

// Nothing here forbids further members, so a result may carry more than properties lists; a result
// that lacks a name in required does not fit the schema.
Value object_schema(Value properties, std::initializer_list<const char*> required) {
    Value req = Value::array();
    for (const char* r : required) req.push_back(r);
    return Value{{"properties", std::move(properties)}, {"required", std::move(req)}, {"type", "object"}};
}

// A page of a listing: the items under `member`, "total" and, while more follow,
// "next_cursor"; `extra` holds further members.
Value page_schema(const char* member, Value item, Value extra = Value::object()) {
    Value props = std::move(extra);
    props[member] = Value{{"items", std::move(item)}, {"type", "array"}};
    props["total"] = type("integer");
    props["next_cursor"] = type("string");
    props["warnings"] = strings();
    Value s = object_schema(std::move(props), {});
    s["required"] = Value{member, "total"};
    return s;
}

Value task_item() {
    return object_schema(Value{{"always_run", type("boolean")},
                               {"deps", strings()},
                               {"env", strings()},
                               {"fqname", type("string")},
                               {"inputs", strings()},
                               {"name", type("string")},
                               {"outputs", strings()},
                               {"package", type("string")},
                               {"persistent", type("boolean")},
                               {"pool", type("string")},
                               {"ready_when", type("object")}},
                         {"always_run", "deps", "fqname", "name", "package"});
}

Value state_item() {
    // explain is left out of required because get_state adds it only when the client asks for
    // explanations; the plain and git answers have just the other three members.
    return object_schema(Value{{"explain", Value{{"items", type("object")}, {"type", "array"}}},
                               {"needs_rebuild", type("boolean")},
                               {"package", type("string")},
                               {"reason", type("string")}},
                         {"needs_rebuild", "package", "reason"});
}

Value run_schema() {
    Value task_result = object_schema(Value{{"duration_ms", type("integer")},
                                            {"exit_code", type("integer")},
                                            {"status", type("string")},
                                            {"stderr", type("string")},
                                            {"stdout", type("string")},
                                            {"task", type("string")}},
                                      {"status", "task"});
    return object_schema(Value{{"cache", type("string")},
                               {"dry_run", type("boolean")},
                               {"duration_ms", type("integer")},
                               {"exit_code", type("integer")},
                               {"filter", Value{{"items", type("string")}, {"type", "array"}}},
                               {"script", type("string")},
                               {"stderr", type("string")},
                               {"stdout", type("string")},
                               {"success", type("boolean")},
                               {"task", type("string")},
                               {"tasks", Value{{"items", std::move(task_result)}, {"type", "array"}}},
                               {"with_dependencies", type("boolean")}},
                         {"task"});
}

// tool is what the oldest revision gets; the other fields wait here until list_tools knows what
// the session's revision can take.
struct Descriptor {
    Tool tool;
    const char* title;
    bool read_only;
    std::vector<Param> later_params;
    Value output_schema;
};

}  // namespace

std::vector<Tool> list_tools(const Session& session) {
    Value counts = object_schema(Value{{"needs_rebuild", type("integer")}, {"up_to_date", type("integer")}},
                                 {"needs_rebuild", "up_to_date"});
    std::vector<Descriptor> descriptors = {
        {Tool::make("list_packages", "List all packages in the monorepo with their paths",
                    schema({}, {}, false)),
         "List packages", true, PAGE_PARAMS,
         page_schema("packages", object_schema(Value{{"name", type("string")},
                                                     {"path", type("string")},
                                                     {"tasks", type("integer")}},
                                               {"name", "path", "tasks"}))},
        {Tool::make("list_tasks", "List tasks, optionally filtered by package",
                    schema({{"package", "string", "Package name to filter tasks by"}}, {})),
         "List tasks", true, PAGE_PARAMS, page_schema("tasks", task_item())},
        {Tool::make("get_task_info", "Get detailed information about a specific task",
                    schema({{"package", "string", "Package name"}, {"task", "string", "Task name"}},
                           {"package", "task"})),
         "Task details",
         true,
         {},
         [] {
             Value s = task_item();
             s["properties"]["script"] = type("string");
             s["properties"]["workdir"] = type("string");
             s["required"].push_back("script");
             s["required"].push_back("workdir");
             return s;
         }()},
        {Tool::make("get_dependency_graph", "Return the task dependency graph for the repository",
                    schema({}, {}, false)),
         "Package dependency graph", true, PAGE_PARAMS,
         page_schema("packages",
                     object_schema(Value{{"dependencies", strings()}, {"package", type("string")}},
                                   {"dependencies", "package"}))},
        {Tool::make(
             "get_state", "Check which packages need rebuilding",
             schema({{"provider", "string", "State provider to use (naive or git)"},
                     {"base", "string", "Git provider: base revision (default HEAD)"},
                     {"head", "string",
                      "Git provider: head revision; without it the working tree is compared with base"},
                     {"explain", "boolean",
                      "Naive provider: also say, per task that would run, why (changed files, "
                      "variables, dependencies) and whether the task cache holds its result"},
                     {"shard", "string",
                      "Naive provider: plan as job K of N of a split run (\"K/N\", as trelv --shard K/N): "
                      "shard_tasks lists what that job runs or restores"},
                     {"tasks", "array",
                      "With shard: the task references the job's command line names (default: every task)"}},
                    {})),
         "Build state", true, PAGE_PARAMS,
         page_schema("packages", state_item(),
                     Value{{"counts", counts},
                           {"message", type("string")},
                           {"shard", type("string")},
                           {"shard_tasks", strings()}})},
        {Tool::make("get_affected_packages", "Find packages affected by file changes",
                    schema({{"files", "array", "List of file paths that changed"}}, {"files"})),
         "Affected packages",
         true,
         {},
         object_schema(
             Value{{"count", type("integer")}, {"outside_repository", strings()}, {"packages", strings()}},
             {"count", "outside_repository", "packages"})},
        {Tool::make("run_task", "Execute a task (use dry_run=true to preview without executing)",
                    schema({{"task", "string", "Task reference (e.g., 'package:task' or ':task')"},
                            {"dry_run", "boolean", "Show what would run without executing"}},
                           {"task"})),
         "Run a task",
         false,
         {{"with_dependencies", "boolean",
           "Also run what the task needs, skip what is up to date and record the build, as `trelv <task>` "
           "does; the answer lists every task's result"},
          {"filter", "string",
           "Only in the packages these --filter expressions choose (separated by spaces: a name or glob, "
           "./dir, [REV] for what changed since a git revision, ...X for its dependents, X... for its "
           "dependencies, !X); runs as with_dependencies does"}},
         run_schema()},
    };
    std::vector<Tool> tools;
    for (auto& d : descriptors) {
        Tool tool = std::move(d.tool);
        if (session.modern()) {
            tool.input_schema = with_params(std::move(tool.input_schema), d.later_params);
            Value hints{{"title", d.title}, {"readOnlyHint", d.read_only}, {"openWorldHint", false}};
            if (!d.read_only) {
                // It runs the repository's scripts, which may do anything to the tree.
                hints["destructiveHint"] = true;
                hints["idempotentHint"] = false;
            }
            tool.annotations = std::move(hints);
        }
        if (session.structured()) {
            tool.title = d.title;
            tool.output_schema = std::move(d.output_schema);
        }
        tools.push_back(std::move(tool));
    }
    return tools;
}

}  // namespace trelvanic::mcp
