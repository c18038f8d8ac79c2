#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// JSON-RPC 2.0 envelope and the MCP payload records. Payload records convert to
// generic JSON objects, whose members are written in ascending name order.
namespace trelvanic::mcp {

using Value = nlohmann::json;

inline constexpr const char* PROTOCOL_VERSION = "2024-11-05";

struct JsonRequest {
    std::string jsonrpc;      // any string; never compared
    std::optional<Value> id;  // a null id counts as absent
    std::string method;
    std::optional<Value> params;  // null params count as absent
};

struct JsonError {
    std::int32_t code = 0;
    std::string message;
    std::optional<Value> data;

    static JsonError make(std::int32_t code, std::string message);
    static JsonError method_not_found(std::string_view method);  // -32601
};

struct JsonResponse {
    std::optional<Value> id;
    std::optional<Value> result;
    std::optional<JsonError> error;

    static JsonResponse success(std::optional<Value> id, Value result);
    static JsonResponse failure(std::optional<Value> id, JsonError error);

    // One compact line (no line feed): jsonrpc, id, result, error in that order.
    std::string to_line() const;
};

// The fixed line sent when a response cannot be written.
inline constexpr std::string_view FALLBACK_LINE =
    R"({"jsonrpc":"2.0","id":null,"error":{"code":-32603,"message":"Failed to serialize response"}})";

// Reads one input line as a request, as a typed decoder does: an object (unknown
// members ignored, repeated or missing members rejected) or a four-element array.
// Failure: code -32600, "Invalid JSON: {description} at line {l} column {c}".
std::expected<JsonRequest, JsonError> parse_request(std::string_view line);

struct Tool {
    std::string name;
    std::string description;
    Value input_schema;
    // Later protocol revisions: a display name, hints on the tool's behaviour, and the
    // schema of its structured result; each written only when present.
    std::optional<std::string> title = {};
    std::optional<Value> annotations = {};
    std::optional<Value> output_schema = {};

    static Tool make(std::string name, std::string description, Value input_schema);
    // Carries the schema as both "input_schema" and "inputSchema" (what MCP clients read).
    Value to_json() const;
};

struct Content {
    enum class Kind { Text, Image, Resource } kind = Kind::Text;
    std::string text;       // Text; Resource (when has_text)
    std::string data;       // Image
    std::string mime_type;  // Image
    std::string uri;        // Resource
    bool has_text = false;

    static Content make_text(std::string text);
    static Content make_resource(std::string uri, std::optional<std::string> text);
    Value to_json() const;
};

// A tool's answer: its content, and for later protocol revisions the same document as
// structured content and whether the call failed in the tool's own terms.
struct ToolAnswer {
    std::vector<Content> content;
    std::optional<Value> structured = {};
    bool is_error = false;

    // {"content":[...]}, with "structuredContent" and "isError" when asked for and set.
    Value to_json(bool with_structured, bool with_error_flag) const;
};

// A tool call without an answer: no such tool (a protocol error, -32603, as clients
// expect it), arguments the tool cannot take (a protocol error, -32602) or the tool's
// own failure (an unknown task, a run that could not start), which sessions of
// 2025-03-26 and later get as an answer with isError.
struct ToolError {
    enum class Kind { UnknownTool, Arguments, Failure };
    Kind kind = Kind::Failure;
    std::string message;

    // A failure of the tool itself.
    ToolError(std::string text) : message(std::move(text)) {}  // NOLINT(google-explicit-constructor)
    static ToolError arguments(std::string text) {
        ToolError e(std::move(text));
        e.kind = Kind::Arguments;
        return e;
    }
    static ToolError unknown_tool(std::string text) {
        ToolError e(std::move(text));
        e.kind = Kind::UnknownTool;
        return e;
    }
};

using ToolResult = std::expected<ToolAnswer, ToolError>;

struct Resource {
    std::string uri;
    std::string name;
    std::optional<std::string> description;
    std::optional<std::string> mime_type;

    static Resource make(std::string uri, std::string name);
    Resource with_description(std::string text) const;
    Resource with_mime_type(std::string text) const;
    // Carries the MIME type as both "mime_type" and "mimeType".
    Value to_json() const;
};

struct ServerInfo {
    std::string name;
    std::string version;
    std::optional<std::string> instructions;

    static ServerInfo current();
    Value to_json() const;
};

// {"resources":{},"tools":{}}: both capabilities present, no flags set; with
// `logging`, also {"logging":{}}.
Value capabilities_json(bool logging = false);

// The member `name` of `object`; nothing when it is absent or `object` is not an
// object.
const Value* member(const Value& object, const char* name);

// Diagnostic rendering of a value: Null, Bool(true), Number(1), String("x"),
// Array [..], Object {"k": ..}.
std::string debug_render(const Value& value);

}  // namespace trelvanic::mcp
