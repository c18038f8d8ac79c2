/*
 * Lists the MCP resources and produces the document behind a URI. read_resource picks the builder
 * by exact URI; repository, package and task documents come from the ServerContext it is given,
 * while the latest run is read from disk on each request. The built documents share one path
 * through document, which renders them as text content, whereas the run summary is passed on as
 * stored.
 */
#include "mcp/resources.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "fs/file.hpp"
#include "mcp/tools.hpp"
#include "state/run_summaries.hpp"

namespace trelvanic::mcp {

namespace {

constexpr const char* REPO_INFO = "trelv://repo/info";
constexpr const char* PACKAGES = "trelv://packages";
constexpr const char* TASKS = "trelv://tasks";
constexpr const char* STATE = "trelv://state";
// Readable but not listed: clients that pin the four listed resources stay as they are.
constexpr const char* LATEST_RUN = "trelv://runs/latest";

// Answers without a repository too: name and root then read "unknown", and the counts are the
// sizes of whatever lists the context holds.
Value repo_info(const ServerContext& context) {
    Value doc = Value::object();
    doc["name"] = context.repo ? context.repo->name : "unknown";
    doc["packages_count"] = context.packages.size();
    // A path may hold bytes that are not UTF-8, which JSON text can't carry, so it is decoded with
    // loss.
    doc["root"] = context.root ? text::decode_lossy(*context.root) : "unknown";
    doc["tasks_count"] = context.tasks.size();
    return doc;
}

Value packages(const ServerContext& context) {
    Value doc = Value::array();
    for (const auto& pkg : context.packages) {
        doc.push_back(Value{{"files", pkg.files.size()},
                            {"name", pkg.effective_name()},
                            {"path", pkg.effective_path()},
                            {"tasks", pkg.tasks.size()}});
    }
    return doc;
}

Value task_list(const ServerContext& context) {
    Value doc = Value::array();
    for (const auto& t : context.tasks) {
        // Starts from the object task_json makes and adds the script to it.
        Value v = task_json(t);
        v["script"] = t.task.script;
        doc.push_back(std::move(v));
    }
    return doc;
}

std::expected<Content, std::string> document(const char* uri, const Value& doc) {
    TRY_ASSIGN(text, pretty(doc));
    return Content::make_resource(uri, std::move(text));
}

// The newest run summary, as written.
std::expected<Content, std::string> latest_run(const ServerContext& context) {
    // No root is a failure here, while the state resource answers the same condition with a
    // document.
    if (!context.root) return std::unexpected(std::string("No repository context available"));
    auto path = state::newest_run_summary(*context.root);
    if (!path)
        return std::unexpected(std::string(
            "No run summary yet: run trelv with --summarize, or set \"summarize\": true in trelvanic.json"));
    auto text = fs::read_text_file(*path);
    if (!text)
        return std::unexpected(
            fmt::format("Failed to read {}: {}", text::decode_lossy(*path), text.error().text));
    // The summary is not parsed, only its trailing line feeds go: "{}\n\n" is sent as "{}". The
    // check for empty covers a file of nothing but line feeds.
    std::string document = std::move(*text);
    while (!document.empty() && document.back() == '\n') document.pop_back();
    return Content::make_resource(LATEST_RUN, std::move(document));
}

}  // namespace

std::vector<Resource> list_resources() {
    auto make = [](const char* uri, const char* name, const char* description) {
        return Resource::make(uri, name).with_description(description).with_mime_type("application/json");
    };
    return {
        make(REPO_INFO, "Repository Information", "Information about the current repository"),
        make(PACKAGES, "Packages", "List of all packages in the repository"),
        make(TASKS, "Tasks", "List of all tasks in the repository"),
        make(STATE, "Build State", "Current build state for all packages"),
    };
}

std::expected<Content, std::string> read_resource(const std::string& uri, const ServerContext& context) {
    if (uri == REPO_INFO) return document(REPO_INFO, repo_info(context));
    if (uri == PACKAGES) return document(PACKAGES, packages(context));
    if (uri == TASKS) return document(TASKS, task_list(context));
    if (uri == STATE) {
        // The read itself succeeds, and the client finds the problem in the "error" member of the
        // document.
        if (!context.root)
            return Content::make_resource(STATE, R"({"error": "No repository context available"})");
        TRY_ASSIGN(doc, build_state_document(context));
        return document(STATE, doc);
    }
    // Reachable by its URI although list_resources leaves it out.
    if (uri == LATEST_RUN) return latest_run(context);
    return std::unexpected(fmt::format("Unknown resource: {}", uri));
}

}  // namespace trelvanic::mcp
