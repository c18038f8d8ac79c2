#include "mcp/handlers.hpp"

#include <fmt/format.h>

#include <array>
#include <memory>

#include "base/logging.hpp"
#include "mcp/resources.hpp"
#include "mcp/tools.hpp"

namespace trelvanic::mcp {

namespace {

// A member of `params`; nothing when params is absent or not an object.
const Value* param(const JsonRequest& request, const char* name) {
    // member() gives null for a non-object as well, so one null check in a caller covers absent
    // params, params of the wrong shape and a missing member.
    return request.params ? member(*request.params, name) : nullptr;
}

JsonResponse initialize(const JsonRequest& request, Session& session) {
    if (const Value* client = param(request, "clientInfo")) {
        logging::log(logging::Target::McpHandlers, logging::Level::Info, "MCP client: {}",
                     debug_render(*client));
    }
    // negotiate receives null when the client named no version. The result is stored before the
    // answer is built, so the reply states the version agreed on, not the one asked for, and the
    // capabilities are chosen from the updated session.
    session.version = negotiate(param(request, "protocolVersion"));
    ServerInfo info = ServerInfo::current();
    Value result = Value::object();
    result["protocolVersion"] = version_text(session.version);
    result["capabilities"] = capabilities_json(session.modern());
    result["serverInfo"] = info.to_json();
    // MCP clients read the instructions at the top level of the result.
    if (info.instructions) result["instructions"] = *info.instructions;
    return JsonResponse::success(request.id, std::move(result));
}

// The client's log levels, lowest first, and the least of ours each lets through
// (nothing for the three above our highest).
constexpr std::array<std::pair<std::string_view, int>, 8> LOG_LEVELS = {{
    {"debug", static_cast<int>(logging::Level::Trace)},
    {"info", static_cast<int>(logging::Level::Info)},
    {"notice", static_cast<int>(logging::Level::Warn)},
    {"warning", static_cast<int>(logging::Level::Warn)},
    {"error", static_cast<int>(logging::Level::Error)},
    {"critical", static_cast<int>(logging::Level::Error) + 1},
    {"alert", static_cast<int>(logging::Level::Error) + 1},
    {"emergency", static_cast<int>(logging::Level::Error) + 1},
}};

// Looks the name up by exact, case-sensitive match and stores the mapped number. The session holds
// an int because "critical" and above need Error + 1, which has no enumerator. A missing or
// unknown level returns an error and leaves the session's level as it was.
JsonResponse set_log_level(const JsonRequest& request, Session& session) {
    const Value* level = param(request, "level");
    if (level == nullptr || !level->is_string())
        return JsonResponse::failure(request.id, JsonError::make(-32602, "Missing level"));
    for (const auto& [name, least] : LOG_LEVELS) {
        if (level->get_ref<const std::string&>() == name) {
            session.log_level = least;
            return JsonResponse::success(request.id, Value::object());
        }
    }
    return JsonResponse::failure(
        request.id, JsonError::make(-32602, fmt::format("Unknown log level: {}", level->get<std::string>())));
}

// Puts the items under one named member of an object, the shape that the list methods and
// resources/read share.
JsonResponse list_of(const JsonRequest& request, const char* member, Value items) {
    Value result = Value::object();
    result[member] = std::move(items);
    return JsonResponse::success(request.id, std::move(result));
}

JsonResponse tools_call(const JsonRequest& request, const ServerContext& context, const Session& session,
                        const RequestHooks& hooks) {
    if (!request.params) return JsonResponse::failure(request.id, JsonError::make(-32602, "Missing params"));
    const Value* name = param(request, "name");
    if (name == nullptr || !name->is_string()) {
        return JsonResponse::failure(request.id, JsonError::make(-32602, "Missing tool name"));
    }
    const Value* args = param(request, "arguments");
    if (args != nullptr && args->is_null()) args = nullptr;  // as if left out
    const std::string& tool = name->get_ref<const std::string&>();
    if (session.modern()) {
        if (args != nullptr && !args->is_object())
            return JsonResponse::failure(request.id,
                                         JsonError::make(-32602, "Invalid arguments: an object is expected"));
        if (auto bad = check_argument_types(tool, args ? *args : Value::object(), session))
            return JsonResponse::failure(request.id, JsonError::make(-32602, bad->message));
    }
    std::unique_ptr<ProgressReporter> progress;
    if (auto token = progress_token(request); token && hooks.notify && tool == "run_task") {
        progress = std::make_unique<ProgressReporter>(
            std::move(*token), session.modern(),
            [notify = hooks.notify](const Value& params) { notify("notifications/progress", params); });
    }
    auto answer =
        call_tool(tool, args ? *args : Value::object(), context, CallOptions{session, progress.get()});
    if (!answer) {
        const ToolError& error = answer.error();
        if (!session.modern() || error.kind == ToolError::Kind::UnknownTool)
            return JsonResponse::failure(request.id, JsonError::make(-32603, error.message));
        if (error.kind == ToolError::Kind::Arguments)
            return JsonResponse::failure(request.id, JsonError::make(-32602, error.message));
        // The tool's own failure is its answer: the model reads the message and can act on it.
        // No structured content: clients check it against the tool's output schema, which
        // describes a success, and would show their own complaint instead of the message.
        ToolAnswer failed{{Content::make_text(error.message)}, std::nullopt, true};
        return JsonResponse::success(request.id, failed.to_json(session.structured(), true));
    }
    return JsonResponse::success(request.id, answer->to_json(session.structured(), session.modern()));
}

JsonResponse resources_read(const JsonRequest& request, const ServerContext& context) {
    const Value* uri = param(request, "uri");
    if (uri == nullptr || !uri->is_string()) {
        return JsonResponse::failure(request.id, JsonError::make(-32602, "Missing uri"));
    }
    auto content = read_resource(uri->get<std::string>(), context);
    if (!content) return JsonResponse::failure(request.id, JsonError::make(-32603, content.error()));
    // The result holds an array even though one uri yields a single content item.
    Value items = Value::array();
    items.push_back(content->to_json());
    return list_of(request, "contents", std::move(items));
}

}  // namespace

// A token must be a string or an integer: 7 and "7" are accepted, while 7.5, null or an object
// counts as no token, so the call goes on without progress. The value is copied out and does not
// depend on the request's lifetime.
std::optional<Value> progress_token(const JsonRequest& request) {
    const Value* meta = param(request, "_meta");
    const Value* token = meta != nullptr ? member(*meta, "progressToken") : nullptr;
    if (token == nullptr || !(token->is_string() || token->is_number_integer())) return std::nullopt;
    return *token;
}

JsonResponse handle_request(const JsonRequest& request, const ServerContext& context, Session& session,
                            const RequestHooks& hooks) {
    const std::string& m = request.method;
    if (m == "initialize") return initialize(request, session);
    if (m == "ping") return JsonResponse::success(request.id, Value::object());
    if (m == "tools/list") {
        Value items = Value::array();
        // The session is passed in, so the list can differ with the negotiated version.
        for (const auto& tool : list_tools(session)) items.push_back(tool.to_json());
        return list_of(request, "tools", std::move(items));
    }
    if (m == "tools/call") return tools_call(request, context, session, hooks);
    if (m == "resources/list") {
        Value items = Value::array();
        for (const auto& resource : list_resources()) items.push_back(resource.to_json());
        return list_of(request, "resources", std::move(items));
    }
    if (m == "resources/read") return resources_read(request, context);
    // Templates and prompts answer with empty lists, so a client that asks gets a normal result
    // instead of -32601.
    if (m == "resources/templates/list") return list_of(request, "resourceTemplates", Value::array());
    if (m == "prompts/list") return list_of(request, "prompts", Value::array());
    // For a session that is not modern the condition fails and the request falls through to
    // -32601, in line with initialize, which then leaves logging out of the capabilities.
    if (m == "logging/setLevel" && session.modern()) return set_log_level(request, session);
    return JsonResponse::failure(request.id, JsonError::method_not_found(m));
}

}  // namespace trelvanic::mcp
