#include "mcp/handlers.hpp"

#include "base/logging.hpp"
#include "mcp/resources.hpp"
#include "mcp/tools.hpp"

namespace trelvanic::mcp {

namespace {

// A member of `params`; nothing when params is absent or not an object.
const Value* param(const JsonRequest& request, const char* name) {
    return request.params ? member(*request.params, name) : nullptr;
}

JsonResponse initialize(const JsonRequest& request) {
    if (const Value* client = param(request, "clientInfo")) {
        logging::log(logging::Target::McpHandlers, logging::Level::Info, "MCP client: {}",
                     debug_render(*client));
    }
    ServerInfo info = ServerInfo::current();
    Value result = Value::object();
    result["protocolVersion"] = PROTOCOL_VERSION;
    result["capabilities"] = capabilities_json();
    result["serverInfo"] = info.to_json();
    // MCP clients read the instructions at the top level of the result.
    if (info.instructions) result["instructions"] = *info.instructions;
    return JsonResponse::success(request.id, std::move(result));
}

JsonResponse list_of(const JsonRequest& request, const char* member, Value items) {
    Value result = Value::object();
    result[member] = std::move(items);
    return JsonResponse::success(request.id, std::move(result));
}

JsonResponse tools_call(const JsonRequest& request, const ServerContext& context) {
    if (!request.params) return JsonResponse::failure(request.id, JsonError::make(-32602, "Missing params"));
    const Value* name = param(request, "name");
    if (name == nullptr || !name->is_string()) {
        return JsonResponse::failure(request.id, JsonError::make(-32602, "Missing tool name"));
    }
    const Value* args = param(request, "arguments");
    auto content = call_tool(name->get<std::string>(), args ? *args : Value::object(), context);
    if (!content) return JsonResponse::failure(request.id, JsonError::make(-32603, content.error()));
    Value items = Value::array();
    for (const auto& c : *content) items.push_back(c.to_json());
    return list_of(request, "content", std::move(items));
}

JsonResponse resources_read(const JsonRequest& request, const ServerContext& context) {
    const Value* uri = param(request, "uri");
    if (uri == nullptr || !uri->is_string()) {
        return JsonResponse::failure(request.id, JsonError::make(-32602, "Missing uri"));
    }
    auto content = read_resource(uri->get<std::string>(), context);
    if (!content) return JsonResponse::failure(request.id, JsonError::make(-32603, content.error()));
    Value items = Value::array();
    items.push_back(content->to_json());
    return list_of(request, "contents", std::move(items));
}

}  // namespace

JsonResponse handle_request(const JsonRequest& request, const ServerContext& context) {
    const std::string& m = request.method;
    if (m == "initialize") return initialize(request);
    if (m == "ping") return JsonResponse::success(request.id, Value::object());
    if (m == "tools/list") {
        Value items = Value::array();
        for (const auto& tool : list_tools()) items.push_back(tool.to_json());
        return list_of(request, "tools", std::move(items));
    }
    if (m == "tools/call") return tools_call(request, context);
    if (m == "resources/list") {
        Value items = Value::array();
        for (const auto& resource : list_resources()) items.push_back(resource.to_json());
        return list_of(request, "resources", std::move(items));
    }
    if (m == "resources/read") return resources_read(request, context);
    if (m == "resources/templates/list") return list_of(request, "resourceTemplates", Value::array());
    if (m == "prompts/list") return list_of(request, "prompts", Value::array());
    return JsonResponse::failure(request.id, JsonError::method_not_found(m));
}

}  // namespace trelvanic::mcp
