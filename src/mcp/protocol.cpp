/*
 * Converts between protocol lines and the structs the handlers work with. parse_request reads a
 * line through a json::Reader straight into a JsonRequest, without building a whole document
 * first, and any parse error becomes a -32600 JsonError. In the other direction the to_json
 * methods build values that end up as a response's result, and JsonResponse::to_line writes the
 * line. member and debug_render are helpers for reading and logging request values.
 */
#include "mcp/protocol.hpp"

#include <fmt/format.h>

#include "base/try.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "version.hpp"

namespace trelvanic::mcp {

namespace {

using json::ParseError;
using json::ParseResult;
using json::Reader;

constexpr std::string_view REQUEST_EXPECTED = "struct JsonRequest";

// Makes an error from a description alone; decode_request passes it through r.fix before it
// leaves.
ParseError custom(std::string description) {
    return ParseError{std::move(description)};
}

// The next byte is only looked at until it proves to be a quote; then eat() takes the quote and
// the body is read up to its end.
ParseResult<std::string> read_string(Reader& r) {
    auto c = r.parse_whitespace();
    if (!c) return std::unexpected(r.peek_error("EOF while parsing a value"));
    if (*c != '"') return std::unexpected(r.fix(r.peek_invalid_type("a string")));
    r.eat();
    return r.parse_string_body();
}

// An optional value: null and absence both read as "no value".
ParseResult<std::optional<Value>> read_optional(Reader& r) {
    TRY_ASSIGN(v, r.parse_value());
    if (v.is_null()) return std::optional<Value>{};
    return std::optional<Value>(std::move(v));
}

// Reads the array form, whose elements have a fixed order: jsonrpc, id, method, params, as in
// ["2.0",1,"ping",null]. All four must be there, with null standing for no id or params. Further
// elements are not read here and are left to end_seq in decode_request.
ParseResult<JsonRequest> visit_seq(Reader& r) {
    JsonRequest req;
    bool first = true;
    // Runs before each element, with index equal to the number already read, so an array of two
    // fails with "invalid length 2".
    auto next = [&](std::size_t index) -> ParseResult<void> {
        TRY_ASSIGN(more, r.has_next_element(first));
        if (!more) {
            return std::unexpected(
                custom(fmt::format("invalid length {}, expected struct JsonRequest with 4 elements", index)));
        }
        return {};
    };
    TRY(next(0));
    TRY_ASSIGN(jsonrpc, read_string(r));
    req.jsonrpc = std::move(jsonrpc);
    TRY(next(1));
    TRY_ASSIGN(id, read_optional(r));
    req.id = std::move(id);
    TRY(next(2));
    TRY_ASSIGN(method, read_string(r));
    req.method = std::move(method);
    TRY(next(3));
    TRY_ASSIGN(params, read_optional(r));
    req.params = std::move(params);
    return req;
}

ParseResult<JsonRequest> visit_map(Reader& r) {
    std::optional<std::string> jsonrpc, method;
    // The outer optional records that the key was seen, the inner one whether it had a value.
    // Without the two levels a second "id" after "id":null would not be noticed as a duplicate.
    std::optional<std::optional<Value>> id, params;
    bool first = true;
    while (true) {
        TRY_ASSIGN(more, r.has_next_key(first));
        if (!more) break;
        r.eat();
        TRY_ASSIGN(key, r.parse_string_body());
        bool is_string_field = key == "jsonrpc" || key == "method";
        bool is_value_field = key == "id" || key == "params";
        // Checked before the value is read, so a repeated field fails whatever its second value
        // is. Unknown keys may repeat.
        if ((key == "jsonrpc" && jsonrpc) || (key == "method" && method) || (key == "id" && id) ||
            (key == "params" && params)) {
            return std::unexpected(custom(fmt::format("duplicate field `{}`", key)));
        }
        TRY(r.parse_object_colon());
        if (is_string_field) {
            TRY_ASSIGN(s, read_string(r));
            (key == "jsonrpc" ? jsonrpc : method) = std::move(s);
        } else if (is_value_field) {
            TRY_ASSIGN(v, read_optional(r));
            (key == "id" ? id : params) = std::move(v);
        } else {
            // The value of an unknown key still has to be consumed, or the reader would not stand
            // at the next comma or brace.
            TRY(r.ignore_value());
        }
    }
    // Required fields are checked after the whole object is read, since keys may come in any
    // order. If both are missing, jsonrpc is the one reported.
    if (!jsonrpc) return std::unexpected(custom("missing field `jsonrpc`"));
    if (!method) return std::unexpected(custom("missing field `method`"));
    // An absent id or params and an explicit null both end up as nullopt, so later code cannot
    // tell them apart.
    return JsonRequest{std::move(*jsonrpc), id ? std::move(*id) : std::nullopt, std::move(*method),
                       params ? std::move(*params) : std::nullopt};
}

ParseResult<JsonRequest> decode_request(Reader& r) {
    auto c = r.parse_whitespace();
    if (!c) return std::unexpected(r.peek_error("EOF while parsing a value"));
    if (*c != '[' && *c != '{') return std::unexpected(r.fix(r.peek_invalid_type(REQUEST_EXPECTED)));
    TRY(r.enter_nested());
    r.eat();
    bool is_seq = *c == '[';
    // The result is held instead of returned on failure, so that leave_nested runs on both
    // outcomes and balances enter_nested.
    auto ret = is_seq ? visit_seq(r) : visit_map(r);
    r.leave_nested();
    auto closed = is_seq ? r.end_seq() : r.end_map();
    // An error inside the request wins over one at its closing bracket, which may merely follow
    // from the first.
    if (!ret) return std::unexpected(r.fix(ret.error()));
    if (!closed) return std::unexpected(r.fix(closed.error()));
    return ret;
}

// Writes a value in a debug notation for logs, recursing into arrays and objects: [1,true,null]
// becomes Array [Number(1), Bool(true), Null]. The text is not JSON and is not meant to be read
// back.
void render(std::string& out, const Value& v) {
    switch (v.type()) {
        case Value::value_t::null:
            out += "Null";
            break;
        case Value::value_t::boolean:
            out += v.get<bool>() ? "Bool(true)" : "Bool(false)";
            break;
        case Value::value_t::number_integer:
            out += fmt::format("Number({})", v.get<std::int64_t>());
            break;
        case Value::value_t::number_unsigned:
            out += fmt::format("Number({})", v.get<std::uint64_t>());
            break;
        case Value::value_t::number_float:
            // Asks for the plus sign, so 1e20 shows as Number(1e+20), unlike in JSON output.
            out += fmt::format("Number({})", json::format_double(v.get<double>(), true));
            break;
        case Value::value_t::string:
            out += "String(" + json::debug_quote(v.get_ref<const std::string&>()) + ")";
            break;
        case Value::value_t::array: {
            out += "Array [";
            bool first = true;
            for (const auto& e : v) {
                if (!first) out += ", ";
                first = false;
                render(out, e);
            }
            out += "]";
            break;
        }
        case Value::value_t::object: {
            out += "Object {";
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out += ", ";
                first = false;
                out += json::debug_quote(it.key()) + ": ";
                render(out, it.value());
            }
            out += "}";
            break;
        }
        // Reached for the library's remaining kinds, binary and discarded.
        default:
            out += "Null";
            break;
    }
}

}  // namespace

JsonError JsonError::make(std::int32_t code, std::string message) {
    return JsonError{code, std::move(message), {}};
}

JsonError JsonError::method_not_found(std::string_view method) {
    return make(-32601, fmt::format("Method not found: {}", method));
}

JsonResponse JsonResponse::success(std::optional<Value> id, Value result) {
    return JsonResponse{std::move(id), std::move(result), std::nullopt};
}

JsonResponse JsonResponse::failure(std::optional<Value> id, JsonError error) {
    return JsonResponse{std::move(id), std::nullopt, std::move(error)};
}

// Writes the members by hand to fix their order: success with id 7 and an empty object gives
// {"jsonrpc":"2.0","id":7,"result":{}}. An empty id leaves the member out. An exception while
// rendering yields FALLBACK_LINE instead, so the caller still gets a line to send.
std::string JsonResponse::to_line() const {
    try {
        std::string out;
        out.reserve(128);
        out += R"({"jsonrpc":"2.0")";
        if (id) out += ",\"id\":" + json::to_compact(*id);
        if (result) out += ",\"result\":" + json::to_compact(*result);
        if (error) {
            out += fmt::format(",\"error\":{{\"code\":{},\"message\":", error->code);
            // The message can contain text from the client, such as an unknown method name, so it
            // has to be quoted and escaped.
            json::append_quoted(out, error->message);
            if (error->data) out += ",\"data\":" + json::to_compact(*error->data);
            out += "}";
        }
        out += "}";
        return out;
    } catch (const std::exception&) {
        return std::string(FALLBACK_LINE);
    }
}

std::expected<JsonRequest, JsonError> parse_request(std::string_view line) {
    Reader r(line);
    auto req = decode_request(r);
    if (req) {
        // A complete request followed by more text is refused: r.end() then replaces the parsed
        // request with an error.
        if (auto end = r.end(); !end) req = std::unexpected(end.error());
    }
    // The caller gets an error without an id, even if one had been read before the failure.
    if (!req) return std::unexpected(JsonError::make(-32600, "Invalid JSON: " + req.error().message()));
    return std::move(*req);
}

Tool Tool::make(std::string name, std::string description, Value input_schema) {
    return Tool{std::move(name), std::move(description), std::move(input_schema)};
}

// The schema goes out under two spellings, so a client may read either; keep them equal. Members
// that are not set are left out, not written as null.
Value Tool::to_json() const {
    Value v = Value::object();
    v["name"] = name;
    v["description"] = description;
    v["input_schema"] = input_schema;
    v["inputSchema"] = input_schema;
    if (title) v["title"] = *title;
    if (annotations) v["annotations"] = *annotations;
    if (output_schema) v["outputSchema"] = *output_schema;
    return v;
}

Value ToolAnswer::to_json(bool with_structured, bool with_error_flag) const {
    Value items = Value::array();
    for (const auto& c : content) items.push_back(c.to_json());
    Value v = Value::object();
    v["content"] = std::move(items);
    // Both extras depend on what the session supports and on the answer itself. isError appears
    // only when true, and where the flag is not allowed a failure shows in the content alone.
    if (with_structured && structured) v["structuredContent"] = *structured;
    if (with_error_flag && is_error) v["isError"] = true;
    return v;
}

Content Content::make_text(std::string text) {
    Content c;
    c.kind = Kind::Text;
    c.text = std::move(text);
    c.has_text = true;
    return c;
}

Content Content::make_resource(std::string uri, std::optional<std::string> text) {
    Content c;
    c.kind = Kind::Resource;
    c.uri = std::move(uri);
    // has_text is kept apart from the text, so a resource with empty text still writes "text":""
    // while one without text omits the member.
    c.has_text = text.has_value();
    if (text) c.text = std::move(*text);
    return c;
}

Value Content::to_json() const {
    Value v = Value::object();
    switch (kind) {
        case Kind::Text:
            v["type"] = "text";
            v["text"] = text;
            break;
        case Kind::Image:
            v["type"] = "image";
            v["data"] = data;
            v["mime_type"] = mime_type;
            break;
        case Kind::Resource:
            v["type"] = "resource";
            v["uri"] = uri;
            if (has_text) v["text"] = text;
            break;
    }
    return v;
}

Resource Resource::make(std::string uri, std::string name) {
    return Resource{std::move(uri), std::move(name), {}, {}};
}

// Works on a copy, so calls can be chained from make and the original stays unchanged;
// with_mime_type does the same.
Resource Resource::with_description(std::string text) const {
    Resource r = *this;
    r.description = std::move(text);
    return r;
}

Resource Resource::with_mime_type(std::string text) const {
    Resource r = *this;
    r.mime_type = std::move(text);
    return r;
}

Value Resource::to_json() const {
    Value v = Value::object();
    v["uri"] = uri;
    v["name"] = name;
    if (description) v["description"] = *description;
    if (mime_type) {
        // Written in both spellings, as the tool schema is.
        v["mime_type"] = *mime_type;
        v["mimeType"] = *mime_type;
    }
    return v;
}

ServerInfo ServerInfo::current() {
    return ServerInfo{"trelvanic", TRELV_VERSION, "Monorepo task runner for AI assistants"};
}

Value ServerInfo::to_json() const {
    Value v = Value::object();
    v["name"] = name;
    v["version"] = version;
    if (instructions) v["instructions"] = *instructions;
    return v;
}

// An empty object announces a capability without options. Logging is announced on request of the
// caller, which passes session.modern(), the same test that guards logging/setLevel.
Value capabilities_json(bool logging) {
    Value v = Value::object();
    if (logging) v["logging"] = Value::object();
    v["tools"] = Value::object();
    v["resources"] = Value::object();
    return v;
}

std::string debug_render(const Value& value) {
    std::string out;
    render(out, value);
    return out;
}

// The pointer leads into `object` and is good only while that value lives and the member is not
// removed. A member whose value is null gives a valid pointer, so null means absent or not an
// object.
const Value* member(const Value& object, const char* name) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

}  // namespace trelvanic::mcp
