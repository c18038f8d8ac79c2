// End-to-end tests of what `trelv --mcp` answers per negotiated protocol revision:
// exact bytes for 2024-11-05, annotations, structured results, paging, changed files
// given as absolute paths, failed runs and log notifications for later revisions.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/fixture.hpp"

namespace trelvanic::testing {
namespace {

using nlohmann::json;

// Null params leave the key out, so a ping is sent without params. nlohmann::json keeps object
// keys sorted, so the text runs id, jsonrpc, method; LogEventsReachTheClientAtItsLevel relies on
// that order when it compares the logged copy of a request.
std::string request(int id, const std::string& method, const json& params = nullptr) {
    json r = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    if (!params.is_null()) r["params"] = params;
    return r.dump();
}

// Takes id 0, so the tests number their own requests from 1 and find the answer to the handshake
// under "0".
std::string initialize(const std::string& version) {
    return request(0, "initialize", {{"protocolVersion", version}});
}

// Without args the arguments member is still sent, as an empty object rather than null.
std::string call(int id, const std::string& tool, const json& args = json::object()) {
    return request(id, "tools/call", {{"name", tool}, {"arguments", args}});
}

// gtest builds a new fixture for each test, so no test sees what another one ran. The totals
// expected below rest on what SetUp writes: two packages, with a single task in lib.
class McpRevisions : public ::testing::Test {
  protected:
    void SetUp() override {
        // web:fail has no dependencies, so the exit code 2 and the stderr text that the tests
        // expect come from its own script alone.
        make_repo(dir_, {{"lib", R"({"name":"lib","tasks":[{"name":"build","script":"echo lib"}]})"},
                         {"web", R"({"name":"web","tasks":[
                             {"name":"build","script":"echo built","deps":["lib:build"]},
                             {"name":"fail","script":"echo oops >&2; exit 2"}]})"}});
    }

    // The response lines to `lines` sent at once, by id (notifications under "").
    std::map<std::string, std::vector<json>> exchange(const std::vector<std::string>& lines) {
        std::string input;
        // Messages are told apart by line, so each one gets its line feed, the last one too.
        for (const auto& l : lines) input += l + "\n";
        // Each call runs a new process to its end, so the negotiated revision and the log level
        // last for one exchange only. A test that needs them has to send initialize or
        // logging/setLevel again.
        last_ = run_trelv({"--mcp"}, {dir_.path(), input, {}});
        // An ASSERT would not compile here: gtest's fatal checks return without a value, and this
        // method returns a map.
        EXPECT_EQ(last_.status, 0) << last_.err;
        std::map<std::string, std::vector<json>> out;
        std::size_t start = 0;
        // Takes only text closed by a line feed. json::parse throws on a line that is not JSON,
        // which fails the test, so stdout must hold nothing but messages.
        for (std::size_t nl; (nl = last_.out.find('\n', start)) != std::string::npos; start = nl + 1) {
            json j = json::parse(last_.out.substr(start, nl - start));
            // The key is the JSON text of the id, so the number 1 becomes "1". Lines without an id
            // share "", be they log notifications or answers to a message that had none. Lines
            // under one key keep their order of arrival.
            out[j.contains("id") ? j["id"].dump() : ""].push_back(j);
        }
        return out;
    }

    TempDir dir_;
    RunResult last_;
};

TEST_F(McpRevisions, NegotiatesTheAskedRevisionOrTheLatest) {
    struct Case {
        // A json rather than a string, so that null can stand for a client that names no revision.
        json asked;
        std::string answered;
        // Also selects how messages without an id and logging/setLevel must be treated, as the
        // checks below derive all three from it.
        bool logging;
    };
    // An unknown revision is answered with 2025-11-25, while a missing one falls back to
    // 2024-11-05.
    for (const Case& c : {Case{"2025-06-18", "2025-06-18", true}, Case{"2025-03-26", "2025-03-26", true},
                          Case{"1999-01-01", "2025-11-25", true}, Case{"2024-11-05", "2024-11-05", false},
                          Case{nullptr, "2024-11-05", false}}) {
        json params = json::object();
        if (!c.asked.is_null()) params["protocolVersion"] = c.asked;
        // Two messages without an id sit between the requests: a notification by name, and a ping
        // that merely lacks its id.
        auto out = exchange(
            {request(0, "initialize", params), R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
             R"({"jsonrpc":"2.0","method":"ping"})", request(1, "logging/setLevel", {{"level", "info"}})});
        // A missing answer leaves an empty vector under the key; at(0) then throws and fails the
        // test, where [0] would read past the end.
        const json& result = out["0"].at(0)["result"];
        EXPECT_EQ(result["protocolVersion"], c.answered) << c.asked;
        EXPECT_EQ(result["capabilities"].contains("logging"), c.logging) << c.asked;
        // Later revisions answer no notification; 2024-11-05 answers both, and knows no
        // logging/setLevel.
        std::size_t answers = 0;
        // The lines under "" may include log notifications. Those have a method and answers do
        // not, so only answers are counted.
        for (const auto& line : out[""]) answers += line.contains("method") ? 0 : 1;
        EXPECT_EQ(answers, c.logging ? 0u : 2u) << c.asked;
        EXPECT_EQ(out["1"].at(0).contains("error"), !c.logging) << c.asked;
    }
}

TEST_F(McpRevisions, ToolDescriptorsGrowWithTheRevision) {
    auto tools_at = [&](const std::string& version) {
        return exchange({initialize(version), request(1, "tools/list")})["1"].at(0)["result"]["tools"];
    };
    // 2024-11-05 lists exactly what it always did.
    json old = tools_at("2024-11-05");
    for (const auto& tool : old) {
        EXPECT_FALSE(tool.contains("annotations"));
        EXPECT_FALSE(tool.contains("outputSchema"));
        EXPECT_FALSE(tool["inputSchema"]["properties"].contains("limit"));
    }
    EXPECT_EQ(
        old[6]["inputSchema"].dump(),
        R"x({"properties":{"dry_run":{"description":"Show what would run without executing","type":"boolean"},)x"
        R"x("task":{"description":"Task reference (e.g., 'package:task' or ':task')","type":"string"}},)x"
        R"x("required":["task"],"type":"object"})x");

    json hinted = tools_at("2025-03-26");
    for (const auto& tool : hinted) {
        EXPECT_TRUE(tool["annotations"]["title"].is_string()) << tool["name"];
        EXPECT_EQ(tool["annotations"]["readOnlyHint"], tool["name"] != "run_task") << tool["name"];
        EXPECT_FALSE(tool.contains("outputSchema"));
    }
    EXPECT_EQ(
        hinted[6]["annotations"].dump(),
        R"({"destructiveHint":true,"idempotentHint":false,"openWorldHint":false,"readOnlyHint":false,"title":"Run a task"})");
    EXPECT_TRUE(hinted[0]["inputSchema"]["properties"].contains("cursor"));
    EXPECT_TRUE(hinted[6]["inputSchema"]["properties"].contains("with_dependencies"));

    for (const auto& tool : tools_at("2025-06-18")) {
        EXPECT_EQ(tool["title"], tool["annotations"]["title"]);
        EXPECT_EQ(tool["outputSchema"]["type"], "object") << tool["name"];
    }
}

TEST_F(McpRevisions, StructuredResultsAndFailedRuns) {
    // Both revisions get the same four calls. Their order counts: get_state comes after the failed
    // run, so it shows that the failure left both packages in need of a rebuild.
    auto answers = [&](const std::string& version) {
        return exchange({initialize(version),
                         call(1, "get_task_info", {{"package", "web"}, {"task", "build"}}),
                         call(2, "run_task", {{"task", "web:fail"}}),
                         call(3, "list_tasks", {{"package", "lib"}}), call(4, "get_state")});
    };
    auto old = answers("2024-11-05");
    for (const char* id : {"1", "2", "3", "4"}) {
        EXPECT_FALSE(old[id].at(0)["result"].contains("structuredContent")) << id;
        // This includes call 2, so at 2024-11-05 even the failed run is not marked as an error.
        EXPECT_FALSE(old[id].at(0)["result"].contains("isError")) << id;
    }
    auto now = answers("2025-06-18");
    const json& info = now["1"].at(0)["result"];
    // The text item is a JSON document inside a string. Parsing it first compares values, so its
    // spacing does not matter.
    EXPECT_EQ(info["structuredContent"], json::parse(info["content"][0]["text"].get<std::string>()));
    const json& failed = now["2"].at(0)["result"];
    EXPECT_EQ(failed["isError"], true);
    EXPECT_EQ(failed["structuredContent"]["exit_code"], 2);
    EXPECT_EQ(json::parse(failed["content"][0]["text"].get<std::string>())["stderr"], "oops\n");
    // Listings keep their array as text; the structured form is the page with its total.
    const json& tasks = now["3"].at(0)["result"];
    EXPECT_TRUE(json::parse(tasks["content"][0]["text"].get<std::string>()).is_array());
    // lib has one task, so the page holds the whole listing and carries no next_cursor.
    EXPECT_EQ(tasks["structuredContent"]["total"], 1);
    EXPECT_EQ(tasks["structuredContent"]["tasks"][0]["fqname"], "lib:build");
    EXPECT_FALSE(tasks["structuredContent"].contains("next_cursor"));
    EXPECT_EQ(now["4"].at(0)["result"]["structuredContent"]["counts"].dump(),
              R"({"needs_rebuild":2,"up_to_date":0})");
}

// run_task takes --filter expressions as the command line does: the task in the packages
// they choose, with what those need.
TEST_F(McpRevisions, RunTaskTakesAFilter) {
    auto out = exchange({initialize("2025-06-18"),
                         call(1, "run_task", {{"task", "build"}, {"filter", "web..."}, {"dry_run", true}}),
                         call(2, "run_task", {{"task", "build"}, {"filter", json::array({"lib"})}}),
                         call(3, "run_task", {{"task", "build"}, {"filter", 5}})});
    auto names = [](const json& result) {
        std::vector<std::string> listed;
        for (const auto& t : result["structuredContent"]["tasks"]) listed.push_back(t["task"]);
        return listed;
    };
    EXPECT_EQ(names(out["1"].at(0)["result"]), (std::vector<std::string>{"lib:build", "web:build"}));
    const json& lib = out["2"].at(0)["result"];
    EXPECT_EQ(names(lib), std::vector<std::string>{"lib:build"});
    EXPECT_EQ(lib["structuredContent"]["filter"], json::array({"lib"}));
    EXPECT_EQ(lib["structuredContent"]["success"], true);
    EXPECT_TRUE(out["3"].at(0).contains("error")) << out["3"].at(0).dump();
}

TEST_F(McpRevisions, PagesWhenAskedInAnyRevision) {
    for (const std::string version : {"2024-11-05", "2025-11-25"}) {
        std::vector<std::string> names;
        std::optional<std::string> cursor;
        // With two packages and a limit of 1, id 1 fetches the first page and id 2 the last, which
        // ends the loop. The bound stops a server that keeps handing out cursors after nine pages,
        // and the size check then fails.
        for (int id = 1; id < 10; ++id) {
            json args = {{"limit", 1}};
            if (cursor) args["cursor"] = *cursor;
            // Each page is asked of a new process, so a cursor has to work without anything
            // remembered from the page before.
            auto out = exchange({initialize(version), call(id, "list_packages", args)});
            json page =
                json::parse(out[std::to_string(id)].at(0)["result"]["content"][0]["text"].get<std::string>());
            EXPECT_EQ(page["total"], 2);
            for (const auto& p : page["packages"]) names.push_back(p["name"]);
            if (!page.contains("next_cursor")) break;
            cursor = page["next_cursor"];
        }
        EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), (std::set<std::string>{"lib", "web"}))
            << version;
        // The set above ignores order but would also hide a package listed on two pages; the count
        // catches that.
        EXPECT_EQ(names.size(), 2u);
    }
    // A cursor names the tool that issued it, so one from list_packages is refused by list_tasks,
    // and a position beyond the two items of get_state is refused as well. The last call gives its
    // limit as a string, which is not converted to a number.
    auto errors = exchange(
        {call(1, "list_tasks", {{"limit", 0}}), call(2, "list_tasks", {{"cursor", "list_packages@1"}}),
         call(3, "get_state", {{"cursor", "get_state@9"}}), call(4, "list_tasks", {{"limit", "5"}})});
    EXPECT_EQ(errors["1"].at(0)["error"]["message"],
              "Invalid 'limit' parameter: a whole number from 1 is expected");
    EXPECT_EQ(errors["2"].at(0)["error"]["message"],
              "Invalid 'cursor' parameter: pass the next_cursor of an earlier list_tasks answer");
    EXPECT_EQ(errors["3"].at(0)["error"]["message"], "Invalid 'cursor' parameter: get_state holds 2 item(s)");
    EXPECT_EQ(errors["4"].at(0)["error"]["code"], -32603);
}

TEST_F(McpRevisions, AffectedPackagesFromAbsolutePaths) {
    std::string root = dir_.path();
    // The second path contains a lib directory but lies outside the root, so it must not match the
    // package. The 7 is not a string; it neither fails the call nor appears among the outside
    // paths.
    json files = {root + "/lib/src/x.c", "/elsewhere/lib/x", "web/../lib/y", "../outside", 7};
    auto out = exchange({initialize("2025-06-18"), call(1, "get_affected_packages", {{"files", files}})});
    const json& result = out["1"].at(0)["result"];
    json names = json::parse(result["content"][0]["text"].get<std::string>());
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), (std::set<std::string>{"lib", "web"}));
    EXPECT_EQ(result["structuredContent"]["count"], 2);
    EXPECT_EQ(result["structuredContent"]["outside_repository"], json({"/elsewhere/lib/x", "../outside"}));
    // Fatal, because the next check reads the second content item.
    ASSERT_EQ(result["content"].size(), 2u);
    EXPECT_EQ(result["content"][1]["text"],
              "Not in the repository, so matched no package: /elsewhere/lib/x, ../outside");

    // 2024-11-05 keeps one content item, and an absolute path inside now counts too.
    auto old = exchange({call(1, "get_affected_packages", {{"files", {root + "/web/a", "/x"}}})});
    EXPECT_EQ(old["1"].at(0)["result"].dump(), R"({"content":[{"text":"[\n  \"web\"\n]","type":"text"}]})");
}

TEST_F(McpRevisions, LogEventsReachTheClientAtItsLevel) {
    // The level goes to debug before ping 2 and to error before ping 4, so just the first ping may
    // leave events. The last request checks that an unknown level is refused.
    auto out = exchange({initialize("2025-11-25"), request(1, "logging/setLevel", {{"level", "debug"}}),
                         request(2, "ping"), request(3, "logging/setLevel", {{"level", "error"}}),
                         request(4, "ping"), request(5, "logging/setLevel", {{"level", "loud"}})});
    std::vector<std::string> messages;
    // The client sends no message without an id here, so each line in this group must be a log
    // notification.
    for (const auto& n : out[""]) {
        EXPECT_EQ(n["method"], "notifications/message");
        EXPECT_EQ(n["params"]["logger"], "trelvanic::mcp::server");
        messages.push_back(n["params"]["data"]);
    }
    // Debug events from the ping with id 2 up to the request that raised the level.
    ASSERT_FALSE(messages.empty());
    // Being first, it also shows that the answer to the request that set the level to debug was
    // not logged.
    EXPECT_EQ(messages.front(), R"(Received: {"id":2,"jsonrpc":"2.0","method":"ping"})");
    // Searched for rather than expected at a fixed place, so other debug events may come between.
    // The keys stand in the server's own order, since this is text inside a string and is not
    // sorted by parsing.
    EXPECT_NE(std::find(messages.begin(), messages.end(), R"(Sending: {"jsonrpc":"2.0","id":2,"result":{}})"),
              messages.end());
    for (const auto& m : messages) EXPECT_EQ(m.find(R"("id":4)"), std::string::npos) << m;
    EXPECT_EQ(out["5"].at(0)["error"]["message"], "Unknown log level: loud");
}

}  // namespace
}  // namespace trelvanic::testing

namespace trelvanic::testing {
namespace {

TEST_F(McpRevisions, ToolFailuresAreAnswersWithIsErrorFromTheSecondRevision) {
    // Per call: what 2024-11-05 answers (an error code, or 0 for a result) and what later
    // revisions answer (an error code, or 0 for a result with isError), with the message.
    struct Case {
        std::string line;
        int old_code;
        int new_code;
        std::string message;
    } cases[] = {
        {call(1, "get_task_info", {{"package", "web"}, {"task", "nope"}}), -32603, 0,
         "Task 'nope' not found in package 'web'"},
        {call(2, "run_task", {{"task", "nope"}}), -32603, 0, "No tasks found matching 'nope'"},
        {call(3, "get_task_info", json::object()), -32603, -32602, "Missing 'package' parameter"},
        {call(4, "list_tasks", {{"package", 5}}), 0, -32602,
         "Invalid 'package' argument: list_tasks takes a string, not number"},
        {call(5, "run_task", {{"task", "web:build"}, {"dry_run", "yes"}}), 0, -32602,
         "Invalid 'dry_run' argument: run_task takes a boolean, not string"},
        {call(6, "nope"), -32603, -32603, "Unknown tool: nope"},
        {request(7, "tools/call", {{"name", "list_tasks"}, {"arguments", json::array()}}), 0, -32602,
         "Invalid arguments: an object is expected"},
    };
    std::vector<std::string> lines;
    for (const auto& c : cases) lines.push_back(c.line);
    for (const char* version : {"2024-11-05", "2025-03-26", "2025-06-18"}) {
        std::vector<std::string> sent = {initialize(version)};
        sent.insert(sent.end(), lines.begin(), lines.end());
        auto out = exchange(sent);
        bool old = std::string(version) == "2024-11-05";
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            const Case& c = cases[i];
            SCOPED_TRACE(std::string(version) + " " + c.line);
            const json& a = out[std::to_string(i + 1)].at(0);
            int code = old ? c.old_code : c.new_code;
            if (code != 0) {
                EXPECT_EQ(a["error"]["code"], code);
                EXPECT_EQ(a["error"]["message"], c.message);
                continue;
            }
            ASSERT_TRUE(a.contains("result")) << a;
            if (old) {
                EXPECT_FALSE(a["result"].contains("isError"));
                continue;
            }
            EXPECT_EQ(a["result"]["isError"], true);
            EXPECT_EQ(a["result"]["content"],
                      json::parse(R"([{"type":"text","text":")" + c.message + "\"}]"));
            // Structured content would be checked against the schema of a success.
            EXPECT_FALSE(a["result"].contains("structuredContent"));
        }
    }
}

// What is wrong with the repository's files reaches the client: a marker that does not
// parse is every tool's answer, and packages left out are named beside each listing.
TEST_F(McpRevisions, BrokenRepositoryFilesAreAnswersNotLogLines) {
    TempDir broken;
    broken.write("trelvanic.json", "{\"name\": ");
    broken.write("a/trelv.json", R"({"tasks":[{"name":"build","script":"true"}]})");
    dir_.write("web/trelv.json", R"({"name":"web","tasks":5})");
    std::vector<std::string> tools = {"list_packages", "list_tasks", "get_dependency_graph", "get_state"};
    for (const char* version : {"2025-03-26", "2025-06-18"}) {
        SCOPED_TRACE(version);
        std::vector<std::string> sent = {initialize(version)};
        for (std::size_t i = 0; i < tools.size(); ++i)
            sent.push_back(call(static_cast<int>(i + 1), tools[i]));
        sent.push_back(call(9, "get_task_info", {{"package", "a"}, {"task", "build"}}));
        std::string input;
        for (const auto& l : sent) input += l + "\n";
        auto r = run_trelv({"--mcp"}, {broken.path(), input, {}});
        std::size_t answers = 0;
        for (std::size_t start = 0, nl; (nl = r.out.find('\n', start)) != std::string::npos; start = nl + 1) {
            json a = json::parse(r.out.substr(start, nl - start));
            if (!a.contains("id") || a["id"] == 0) continue;
            ++answers;
            EXPECT_EQ(a["result"]["isError"], true) << a;
            std::string text = a["result"]["content"].at(0)["text"];
            EXPECT_TRUE(text.find("trelvanic.json") != std::string::npos) << text;
            EXPECT_FALSE(a["result"].contains("structuredContent")) << a;
        }
        EXPECT_EQ(answers, tools.size() + 1);

        sent.resize(1);
        for (std::size_t i = 0; i < tools.size(); ++i)
            sent.push_back(call(static_cast<int>(i + 1), tools[i]));
        auto out = exchange(sent);
        for (std::size_t i = 0; i < tools.size(); ++i) {
            SCOPED_TRACE(tools[i]);
            const json& result = out[std::to_string(i + 1)].at(0)["result"];
            EXPECT_FALSE(result.contains("isError"));
            ASSERT_EQ(result["content"].size(), 2u) << result;
            std::string note = result["content"][1]["text"];
            EXPECT_TRUE(
                note.starts_with("1 package(s) were left out because their trelv.json files are broken:\n- "))
                << note;
            EXPECT_TRUE(note.find("web/trelv.json") != std::string::npos) << note;
            if (std::string(version) == "2025-06-18") {
                ASSERT_EQ(result["structuredContent"]["warnings"].size(), 1u) << result;
            } else {
                EXPECT_FALSE(result.contains("structuredContent"));
            }
        }
    }
}

}  // namespace
}  // namespace trelvanic::testing

namespace trelvanic::testing {
namespace {

TEST_F(McpRevisions, ATaskWithDependenciesRunsAlone) {
    auto out = exchange({initialize("2025-06-18"), call(1, "run_task", {{"task", "web:build"}})});
    const json& result = out["1"].at(0)["result"];
    EXPECT_FALSE(result.contains("isError")) << result;
    EXPECT_EQ(result["structuredContent"]["stdout"], "built\n") << result;
    EXPECT_EQ(result["structuredContent"]["task"], "web:build");
}

}  // namespace
}  // namespace trelvanic::testing
