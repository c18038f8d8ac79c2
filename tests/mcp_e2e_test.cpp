// End-to-end tests of `trelv --mcp` with piped request lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "support/fixture.hpp"

namespace trelvanic::testing {
namespace {

using nlohmann::json;

// Splits at line feeds and checks that nothing is left over. "a\nb\n" gives two lines with start
// at 4, the size; for "a\nb" start stays at 2 of 3, so the check fails and b is not returned.
// Empty output gives no lines.
std::vector<std::string> lines_of(const std::string& out) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
        lines.push_back(out.substr(start, nl - start));
    }
    EXPECT_EQ(start, out.size()) << "output must end with a line feed";
    return lines;
}

std::string call(const std::string& tool, const json& args, int id = 1) {
    json req = {{"jsonrpc", "2.0"},
                {"id", id},
                {"method", "tools/call"},
                {"params", {{"name", tool}, {"arguments", args}}}};
    // dump() without an indent writes no line breaks, which matters because the server takes one
    // request per line.
    return req.dump();
}

std::string read(const std::string& uri, int id = 1) {
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "resources/read"}, {"params", {{"uri", uri}}}}
        .dump();
}

// Fixture with the chain web2 -> web -> lib and four tasks in all. web2 has no name in its spec
// and goes by its directory. Each call of session() starts a new server, so nothing is remembered
// between requests except what is on disk.
class Mcp : public ::testing::Test {
  protected:
    void SetUp() override {
        make_repo(dir_,
                  {{"lib", R"({"name":"lib","tasks":[{"name":"build","script":"echo lib"}]})"},
                   {"web", R"({"name":"web","tasks":[
                             {"name":"build","script":"echo built","deps":["lib:build"]},
                             {"name":"fail","script":"echo oops >&2; exit 2"}]})"},
                   {"web2", R"({"tasks":[{"name":"build","script":"echo w2","deps":["web:build"]}]})"}});
        dir_.write("web/src/a.ts", "");
    }

    // Sends the lines and returns the response lines.
    std::vector<std::string> session(const std::vector<std::string>& requests, RunOptions options = {}) {
        std::string input;
        for (const auto& r : requests) input += r + "\n";
        // An empty cwd stands for the fixture's repository, so tests that only want to set
        // environment variables pass {"", "", {...}}. The input field is always overwritten by the
        // joined requests.
        if (options.cwd.empty()) options.cwd = dir_.path();
        options.input = input;
        // The whole result is kept, because several tests look at standard error after the
        // session, where the server's log goes.
        last_ = run_trelv({"--mcp"}, options);
        EXPECT_EQ(last_.status, 0);
        return lines_of(last_.out);
    }

    // The text of the single content item of a tools/call or resources/read answer.
    json answer(const std::string& request) {
        auto lines = session({request});
        EXPECT_EQ(lines.size(), 1u);
        // at() throws when there is no answer, which ends the test with a failure instead of
        // reading past the end.
        return json::parse(lines.at(0));
    }
    std::string text_of(const std::string& request) {
        json a = answer(request);
        // Folds both outcomes into one string: a protocol error gets the prefix "ERROR ", so a
        // test can tell it from a result whose text merely describes a problem.
        if (a.contains("error")) return "ERROR " + a["error"]["message"].get<std::string>();
        const json& r = a["result"];
        // Tool answers carry their items in "content", resource answers in "contents".
        return (r.contains("content") ? r["content"][0] : r["contents"][0])["text"].get<std::string>();
    }

    TempDir dir_;
    RunResult last_;
};

TEST_F(Mcp, ProtocolLines) {
    // Twenty lines get seventeen answers: the empty line, the one of blanks and the lone carriage
    // return are passed over. A request without an id, or with a null one, is still answered, but
    // without an id. The array form gives version, id, method and params by position. Method names
    // must match exactly, including letter case and trailing blanks.
    auto out = session({
        R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
        R"({"jsonrpc":"2.0","method":"ping"})",
        "",
        " \t ",
        "\r",
        R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
        "{\"jsonrpc\":\"1.0\",\"method\":\"ping\",\"id\":\"s\"}\r",
        R"({"jsonrpc":"2.0","id":1})",
        R"({"jsonrpc":"2.0","method":"ping","method":"ping"})",
        R"({"jsonrpc":5,"method":"ping"})",
        R"({"jsonrpc":{},"method":"x"})",
        "5",
        R"("x")",
        R"(["2.0"])",
        R"(["2.0",3,"ping",null])",
        R"({"jsonrpc":"2.0","id":{"b":1,"a":1.50},"method":"Ping"})",
        R"({"jsonrpc":"2.0","id":null,"method":"PING","params":null})",
        R"({"jsonrpc":"2.0","id":2,"method":"tools/list "})",
        R"({"jsonrpc":"2.0","id":3,"method":"resources/templates/list"})",
        R"({"jsonrpc":"2.0","id":4,"method":"prompts/list"})",
    });
    // Columns count from 1: the line without a method is 24 characters long, and the error points
    // at its closing brace. An object used as an id comes back with its keys sorted and 1.50
    // written as 1.5.
    std::vector<std::string> expected = {
        R"({"jsonrpc":"2.0","id":1,"result":{}})",
        R"({"jsonrpc":"2.0","result":{}})",
        R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found: notifications/initialized"}})",
        R"({"jsonrpc":"2.0","id":"s","result":{}})",
        R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid JSON: missing field `method` at line 1 column 24"}})",
        R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid JSON: duplicate field `method` at line 1 column 41"}})",
        R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid JSON: invalid type: integer `5`, expected a string at line 1 column 12"}})",
        R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid JSON: invalid type: map, expected a string at line 1 column 11"}})",
        R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid JSON: invalid type: integer `5`, expected struct JsonRequest at line 1 column 1"}})",
        R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid JSON: invalid type: string \"x\", expected struct JsonRequest at line 1 column 3"}})",
        R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid JSON: invalid length 1, expected struct JsonRequest with 4 elements at line 1 column 7"}})",
        R"({"jsonrpc":"2.0","id":3,"result":{}})",
        R"({"jsonrpc":"2.0","id":{"a":1.5,"b":1},"error":{"code":-32601,"message":"Method not found: Ping"}})",
        R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found: PING"}})",
        R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"Method not found: tools/list "}})",
        R"({"jsonrpc":"2.0","id":3,"result":{"resourceTemplates":[]}})",
        R"({"jsonrpc":"2.0","id":4,"result":{"prompts":[]}})",
    };
    EXPECT_EQ(out, expected);
}

TEST_F(Mcp, InvalidUtf8IsAnsweredAndTheLoopGoesOn) {
    // The byte \xff cannot occur in UTF-8. The line gets an error without an id, as none could be
    // read, and the next request is served as usual.
    auto out = session({R"({"jsonrpc":"2.0","id":1,"method":"ping"})", "\xff",
                        R"({"jsonrpc":"2.0","id":2,"method":"ping"})"});
    EXPECT_EQ(
        out,
        (std::vector<std::string>{
            R"({"jsonrpc":"2.0","id":1,"result":{}})",
            R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid JSON: the line is not valid UTF-8"}})",
            R"({"jsonrpc":"2.0","id":2,"result":{}})"}));
    EXPECT_NE(last_.err.find("MCP server shutting down"), std::string::npos);
}

TEST_F(Mcp, OverlongLineIsDroppedAndAnswered) {
    // 17 MiB is 17825792 bytes, just over the limit of 16777216 named in the answer.
    std::string huge(17 * 1024 * 1024, ' ');
    // A line of nothing but blanks would be passed over in silence, so the first character has to
    // be something else for the length check to show.
    huge.front() = '"';
    auto out = session({huge, R"({"jsonrpc":"2.0","id":2,"method":"ping"})"});
    // One answer for the whole line means the rest of it is discarded and not read as further
    // requests.
    EXPECT_EQ(
        out,
        (std::vector<std::string>{
            R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Request too large: a line may hold at most 16777216 bytes"}})",
            R"({"jsonrpc":"2.0","id":2,"result":{}})"}));
}

TEST_F(Mcp, InitializeAndLogging) {
    auto out = session(
        {R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2024-11-05","clientInfo":[1,null]}})"},
        {"", "", {{"NO_COLOR", "1"}}});
    ASSERT_EQ(out.size(), 1u);
    // Neighbouring raw literals join into one string. Keys come out in alphabetical order, which
    // the exact comparison relies on.
    EXPECT_EQ(
        out[0],
        R"({"jsonrpc":"2.0","id":0,"result":{"capabilities":{"resources":{},"tools":{}},)"
        R"("instructions":"Monorepo task runner for AI assistants","protocolVersion":"2024-11-05",)"
        R"("serverInfo":{"instructions":"Monorepo task runner for AI assistants","name":"trelvanic","version":"2026.3.1"}}})");
    EXPECT_NE(last_.err.find("trelvanic::mcp::handlers: MCP client: Array [Number(1), Null]\n"),
              std::string::npos)
        << last_.err;
    EXPECT_NE(last_.err.find("INFO trelvanic::mcp::server: MCP server shutting down\n"), std::string::npos)
        << last_.err;
    // By default the log shows the client's details and the shutdown, but not the lines that
    // repeat each request.
    EXPECT_EQ(last_.err.find("Received"), std::string::npos);
    EXPECT_EQ(last_.err.find('\x1b'), std::string::npos);

    session({R"({"jsonrpc":"2.0","id":1,"method":"ping"})"},
            {"", "", {{"TRELV_LOG", "off,trelvanic::mcp::server=debug,nonsense=loud"}, {"NO_COLOR", ""}}});
    EXPECT_NE(last_.err.find(R"(trelvanic::mcp::server: Received: {"jsonrpc":"2.0","id":1,"method":"ping"})"),
              std::string::npos)
        << last_.err;
    EXPECT_NE(last_.err.find(R"(Sending: {"jsonrpc":"2.0","id":1,"result":{}})"), std::string::npos);
    EXPECT_NE(last_.err.find("nonsense=loud"), std::string::npos);  // the skipped directive is named
    EXPECT_EQ(last_.err.find('\x1b'), std::string::npos);           // standard error is no terminal

    // Standard error is captured here as well, so it takes CLICOLOR_FORCE to get escape sequences
    // into the log.
    session({R"({"jsonrpc":"2.0","id":1,"method":"ping"})"}, {"", "", {{"CLICOLOR_FORCE", "1"}}});
    EXPECT_NE(last_.err.find('\x1b'), std::string::npos);
}

TEST_F(Mcp, ListsToolsAndResources) {
    json tools = answer(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})")["result"]["tools"];
    std::vector<std::string> names;
    for (const auto& t : tools) {
        names.push_back(t["name"]);
        // The schema is sent under both spellings of the key, and the two must stay identical.
        EXPECT_EQ(t["inputSchema"], t["input_schema"]);
    }
    // The order of the tools is part of the expectation, so a new tool has to be entered at its
    // place in this list.
    EXPECT_EQ(names, (std::vector<std::string>{"list_packages", "list_tasks", "get_task_info",
                                               "get_dependency_graph", "get_state", "get_affected_packages",
                                               "run_task"}));
    auto lines = session({R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"});
    // The raw line is searched because comparing parsed objects would not notice a change in key
    // order. The literal needs the delimiter X, since the text contains a closing parenthesis
    // followed by a quote, which would end a plain raw string.
    EXPECT_NE(
        lines[0].find(
            R"X({"description":"Execute a task (use dry_run=true to preview without executing)","inputSchema":{"properties":{"dry_run":{"description":"Show what would run without executing","type":"boolean"},"task":{"description":"Task reference (e.g., 'package:task' or ':task')","type":"string"}},"required":["task"],"type":"object"})X"),
        std::string::npos);
    EXPECT_NE(
        lines[0].find(
            R"("inputSchema":{"properties":{},"type":"object"},"input_schema":{"properties":{},"type":"object"},"name":"list_packages")"),
        std::string::npos);
    auto res = session({R"({"jsonrpc":"2.0","id":1,"method":"resources/list"})"});
    EXPECT_EQ(
        res[0],
        R"({"jsonrpc":"2.0","id":1,"result":{"resources":[)"
        R"({"description":"Information about the current repository","mimeType":"application/json","mime_type":"application/json","name":"Repository Information","uri":"trelv://repo/info"},)"
        R"({"description":"List of all packages in the repository","mimeType":"application/json","mime_type":"application/json","name":"Packages","uri":"trelv://packages"},)"
        R"({"description":"List of all tasks in the repository","mimeType":"application/json","mime_type":"application/json","name":"Tasks","uri":"trelv://tasks"},)"
        R"({"description":"Current build state for all packages","mimeType":"application/json","mime_type":"application/json","name":"Build State","uri":"trelv://state"}]}})");
}

TEST_F(Mcp, ToolCallErrors) {
    // Unlike the command line, this interface is strict about the letter case of providers and
    // URIs. A name or uri of the wrong type is treated as missing, and a files value that is a
    // string instead of an array is refused.
    struct Case {
        std::string request;
        std::string message;
    } cases[] = {
        {R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})", "Missing params"},
        {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{}})", "Missing tool name"},
        {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":5}})", "Missing tool name"},
        {call("nope", json::object()), "Unknown tool: nope"},
        {call("get_task_info", json::object()), "Missing 'package' parameter"},
        {call("get_task_info", {{"package", "web"}}), "Missing 'task' parameter"},
        {call("get_task_info", {{"package", "web"}, {"task", "nope"}}),
         "Task 'nope' not found in package 'web'"},
        {call("get_affected_packages", {{"files", "web/a"}}), "Missing or invalid 'files' parameter"},
        {call("get_state", {{"provider", "GIT"}}), "Unknown provider: GIT"},
        {call("run_task", json::object()), "Missing 'task' parameter"},
        {call("run_task", {{"task", "a:b:c"}}),
         "Invalid task reference: task reference cannot contain multiple colons"},
        {call("run_task", {{"task", "web:"}}), "Invalid task reference: task name cannot be empty"},
        {call("run_task", {{"task", "nope"}}), "No tasks found matching 'nope'"},
        {R"({"jsonrpc":"2.0","id":1,"method":"resources/read"})", "Missing uri"},
        {R"({"jsonrpc":"2.0","id":1,"method":"resources/read","params":{"uri":7}})", "Missing uri"},
        {read("trelv://tasks/"), "Unknown resource: trelv://tasks/"},
        {read("TRELV://TASKS"), "Unknown resource: TRELV://TASKS"},
    };
    for (const auto& c : cases) {
        json a = answer(c.request);
        EXPECT_EQ(a["id"], 1) << c.request;
        EXPECT_EQ(a["error"]["message"], c.message) << c.request;
        // Missing protocol fields give -32602, failures inside a tool or resource -32603. "Missing
        // 'package' parameter" starts with none of the three phrases, so it is in the second group
        // although it sounds like the first.
        bool params_error = c.message.starts_with("Missing params") ||
                            c.message.starts_with("Missing tool name") || c.message == "Missing uri";
        EXPECT_EQ(a["error"]["code"], params_error ? -32602 : -32603) << c.request;
    }
}

TEST_F(Mcp, ListingTools) {
    json packages = json::parse(text_of(call("list_packages", json::object())));
    EXPECT_EQ(packages.size(), 3u);
    for (const auto& p : packages) {
        if (p["name"] == "web2") {
            EXPECT_EQ(p["path"], "web2");
        }
        if (p["name"] == "web") {
            // In this listing tasks is a number, not an array.
            EXPECT_EQ(p["tasks"], 2);
        }
    }
    // The text is compared whole, which fixes the indent of two spaces and the alphabetical order
    // of the keys.
    EXPECT_EQ(text_of(call("list_tasks", {{"package", "lib"}})),
              "[\n  {\n    \"always_run\": false,\n    \"deps\": [],\n    \"fqname\": \"lib:build\",\n"
              "    \"name\": \"build\",\n    \"package\": \"lib\"\n  }\n]");
    // An unknown package gives an empty list, not an error. In the next check a package of the
    // wrong type counts as no filter, so all four tasks come back.
    EXPECT_EQ(text_of(call("list_tasks", {{"package", "none"}})), "[]");
    EXPECT_EQ(json::parse(text_of(call("list_tasks", {{"package", 5}}))).size(), 4u);
    json info = json::parse(text_of(call("get_task_info", {{"package", "web"}, {"task", "build"}})));
    // workdir is the full path of the package directory, not the one relative to the repository.
    EXPECT_EQ(info["workdir"], dir_ / "web");
    EXPECT_EQ(info["script"], "echo built");
    json graph = json::parse(text_of(call("get_dependency_graph", json::object())));
    for (const auto& g : graph) {
        if (g["package"] == "lib") {
            EXPECT_EQ(g["dependencies"], json::array());
        }
        if (g["package"] == "web2") {
            // Only direct dependencies are listed: web2 reaches lib through web, but lib is not in
            // its array.
            EXPECT_EQ(g["dependencies"], json::array({"web"}));
        }
    }
}

TEST_F(Mcp, AffectedPackages) {
    auto affected = [&](json files) {
        auto names = json::parse(text_of(call("get_affected_packages", {{"files", files}})))
                         .get<std::vector<std::string>>();
        // Sorted here so that the order of the answer does not matter.
        std::sort(names.begin(), names.end());
        return names;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(affected({"web/src/a.ts"}), (V{"web", "web2"}));
    // The path of the package directory itself counts as lying inside the package.
    EXPECT_EQ(affected({"web"}), (V{"web", "web2"}));
    EXPECT_EQ(affected({"lib/x"}), (V{"lib", "web", "web2"}));
    // Paths are matched by whole components: web2/x begins with the letters "web" but does not
    // touch the package web.
    EXPECT_EQ(affected({"web2/x"}), (V{"web2"}));
    // Array elements that are not strings are ignored instead of making the call fail.
    EXPECT_EQ(affected({5, true}), V{});
    // A package at the root contains every file.
    dir_.write("trelv.json", R"({"tasks":[]})");
    // The new package has no name and lies at the root, so its name is the empty string. The file
    // was written after the earlier calls and is seen because each call starts a new server.
    EXPECT_EQ(affected({"README.md"}), (V{""}));
}

TEST_F(Mcp, RunTask) {
    make_repo(dir_, {{"a", R"({"name":"a","tasks":[{"name":"build","script":"echo a-build"}]})"},
                     {"b", R"({"name":"b","tasks":[{"name":"build","script":"echo b-build"}]})"}});
    std::string dry = text_of(call("run_task", {{"task", ":build"}, {"dry_run", true}}));
    EXPECT_EQ(dry.rfind("[dry-run] Would execute: ", 0), 0u);
    // The first line break must be the one in front of "Script: ", so the list of what would be
    // executed fills exactly one line.
    EXPECT_EQ(dry.find("\nScript: "), dry.find('\n'));
    // A request follows, so the client has not hung up while the task runs.
    // The ping is answered while the task runs, the run's answer follows.
    auto lines = session({call("run_task", {{"task", "web:fail"}, {"dry_run", "yes"}}),
                          R"({"jsonrpc":"2.0","id":2,"method":"ping"})"});
    // dry_run was sent as the string "yes", not the boolean true, so the task really runs, as the
    // exit code checked below shows.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], R"({"jsonrpc":"2.0","id":2,"result":{}})");
    // A failing task is a regular result with its exit code inside, not a protocol error, so the
    // answer has to be unpacked from "result".
    json failed = json::parse(json::parse(lines[1])["result"]["content"][0]["text"].get<std::string>());
    EXPECT_EQ(failed["exit_code"], 2);
    EXPECT_EQ(failed["success"], false);
    EXPECT_EQ(failed["stderr"], "oops\n");
    EXPECT_EQ(failed["task"], "web:fail");
    EXPECT_TRUE(failed["duration_ms"].is_number_unsigned());
    EXPECT_EQ(last_.out.find("oops"), last_.out.rfind("oops"));  // only inside the response
}

TEST_F(Mcp, StateMatchesRunModeAndIsNeverWritten) {
    auto reasons = [&](const std::string& request) {
        std::map<std::string, std::string> out;
        for (const auto& e : json::parse(text_of(request))) out[e["package"]] = e["reason"];
        return out;
    };
    using M = std::map<std::string, std::string>;
    EXPECT_EQ(reasons(call("get_state", json::object())),
              (M{{"lib", "NeverBuilt"}, {"web", "NeverBuilt"}, {"web2", "NeverBuilt"}}));
    // Asking for the state must not even create the directory it is kept in.
    EXPECT_FALSE(dir_.exists(".trelvanic"));
    // A real run of web2:build also builds web and lib, so all three packages have a record to
    // compare with.
    ASSERT_EQ(run_trelv({"web2:build"}, {dir_.path()}).status, 0);
    dir_.write("lib/changed.txt", "");
    // Only lib has a changed file; web is dirty because of lib, and web2 because of web.
    M expected{{"lib", "FilesModified"}, {"web", "DependencyDirty"}, {"web2", "DependencyDirty"}};
    std::string before = dir_.read(".trelvanic/state.json");
    EXPECT_EQ(reasons(call("get_state", {{"provider", "naive"}})), expected);
    EXPECT_EQ(reasons(read("trelv://state")), expected);
    EXPECT_EQ(dir_.read(".trelvanic/state.json"), before);
    // The expected text has no "ERROR " in front, so this comes as an ordinary result, whereas the
    // command line ends with status 1 for the same condition.
    EXPECT_EQ(text_of(call("get_state", {{"provider", "git"}})),
              "Git provider requires a git repository. Use 'naive' for timestamp-based checking.");
    std::remove((dir_ / ".trelvanic/state.json").c_str());
    // A directory in place of the state file makes reading it fail whatever rights the user has,
    // which changing permissions would not do for root.
    dir_.mkdir(".trelvanic/state.json");
    EXPECT_EQ(text_of(call("get_state", json::object()))
                  .rfind("ERROR Failed to create state provider: IO error: ", 0),
              0u);
    EXPECT_EQ(text_of(read("trelv://state")).rfind("ERROR Failed to create state provider: IO error: ", 0),
              0u);
    // The directory has to go before the saved text can be written back under the same name.
    std::filesystem::remove(dir_ / ".trelvanic/state.json");
    dir_.write(".trelvanic/state.json", before);
    auto verbose = run_trelv({"-v", "-n", "web2:build"}, {dir_.path()});
    // The command line must count the same three packages that the tool and the resource listed
    // above.
    EXPECT_NE(verbose.out.find("3 package(s) need rebuilding"), std::string::npos);
}

// A package whose input was touched but not changed: change detection finds it
// modified, its task is up to date by key. Every view gives the one verdict: the dry
// run's JSON, the package graph, get_state with and without explanations, the resource.
TEST_F(Mcp, ATouchedPackageHasOneVerdictInEveryView) {
    dir_.write(
        "cached/trelv.json",
        R"({"name":"cached","tasks":[{"name":"build","outputs":["out.txt"],"script":"echo c > out.txt"}]})");
    dir_.write("cached/src/a.c", "int a;\n");
    RunOptions options{dir_.path(), "", {{"TRELV_CACHE_DIR", dir_ / "store"}}};
    ASSERT_EQ(run_trelv({"cached:build"}, options).status, 0);
    dir_.set_mtime("cached/src/a.c", 4'000'000'000);  // later than the last build, same bytes

    auto dry = json::parse(run_trelv({"-n", "--json", "cached:build"}, options).out);
    for (const auto& p : dry["packages"]) {
        if (p["name"] == "cached") {
            EXPECT_EQ(p["needs_rebuild"], false) << p;
            EXPECT_EQ(p["reason"], "UpToDateByKey") << p;
        }
    }
    EXPECT_EQ(run_trelv({"cached:build"}, options).out.find("Running tasks"), std::string::npos);
    std::string dot = run_trelv({"--graph", "--inspect"}, options).out;
    std::size_t node = dot.find("\"cached\" [");
    ASSERT_NE(node, std::string::npos) << dot;
    EXPECT_EQ(dot.substr(node, dot.find('\n', node) - node).find("filled"), std::string::npos) << dot;
    std::string lib = dot.substr(dot.find("\"lib\" ["));
    EXPECT_NE(lib.substr(0, lib.find('\n')).find("filled"), std::string::npos) << dot;  // never built: runs

    std::string state_request =
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_state","arguments":ARGS}})";
    for (const char* args : {"{}", R"({"explain":true})"}) {
        std::string request = state_request;
        request.replace(request.find("ARGS"), 4, args);
        auto lines = session({request}, options);
        ASSERT_EQ(lines.size(), 1u);
        auto state = json::parse(json::parse(lines[0])["result"]["content"][0]["text"].get<std::string>());
        bool seen = false;
        for (const auto& p : state) {
            if (p["package"] != "cached") continue;
            seen = true;
            EXPECT_EQ(p["needs_rebuild"], false) << args << p;
            EXPECT_EQ(p["reason"], "UpToDateByKey") << args << p;
            if (p.contains("explain")) {
                EXPECT_EQ(p["explain"], json::array()) << p;
            }
        }
        EXPECT_TRUE(seen) << lines[0];
    }
    auto resource = session(
        {R"({"jsonrpc":"2.0","id":1,"method":"resources/read","params":{"uri":"trelv://state"}})"}, options);
    ASSERT_EQ(resource.size(), 1u);
    auto listed = json::parse(json::parse(resource[0])["result"]["contents"][0]["text"].get<std::string>());
    for (const auto& p : listed) {
        if (p["package"] == "cached") {
            EXPECT_EQ(p["reason"], "UpToDateByKey") << p;
        }
    }
}

TEST_F(Mcp, StateExplainsEachTaskOnlyWhenAsked) {
    // This package declares outputs and env, which the others do not. Its explanations speak of
    // earlier runs of the task, and later of the cache, instead of the package's last build.
    dir_.write(
        "cached/trelv.json",
        R"({"name":"cached","tasks":[{"name":"build","script":"echo c","outputs":[],"env":["MODE"]}]})");
    // Collects the explanations of all packages by task name. It goes through text_of, which sets
    // no environment variables, so it serves only for the state before the build.
    auto explained = [&] {
        std::map<std::string, json> out;
        for (const auto& e : json::parse(text_of(call("get_state", {{"explain", true}}))))
            for (const auto& t : e["explain"]) out[t["task"]] = t;
        return out;
    };
    RunOptions env{dir_.path(), "", {{"TRELV_CACHE_DIR", dir_ / "cache"}, {"MODE", "a"}}};
    auto before = explained();
    EXPECT_EQ(before["lib:build"], (json{{"task", "lib:build"}, {"reasons", {"never built"}}}));
    EXPECT_EQ(before["cached:build"]["reasons"], json({"no earlier successful run of this task here"}));
    EXPECT_FALSE(dir_.exists(".trelvanic"));
    // Builds everything with MODE set to "a", the value the later explanation is measured against.
    ASSERT_EQ(run_trelv({":build"}, env).status, 0);
    dir_.write("lib/changed.txt", "");
    // A time far ahead makes the file newer than the recorded build however quickly the test gets
    // here.
    dir_.set_mtime("lib/changed.txt", 4000000000);
    // Called on the spot, since it is needed once. It keeps the cache directory of the build but
    // sets MODE to "b", so the change of that variable is the one thing to explain for
    // cached:build.
    auto after = [&] {
        last_ = run_trelv({"--mcp"}, {dir_.path(),
                                      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\",\"params\":"
                                      "{\"name\":\"get_state\",\"arguments\":{\"explain\":true}}}\n",
                                      {{"TRELV_CACHE_DIR", dir_ / "cache"}, {"MODE", "b"}}});
        std::map<std::string, json> out;
        json text = json::parse(json::parse(last_.out)["result"]["content"][0]["text"].get<std::string>());
        for (const auto& e : text)
            for (const auto& t : e["explain"]) out[t["task"]] = t;
        return out;
    }();
    // The message ends with the time of the build, which differs from run to run, so only its
    // beginning is compared.
    EXPECT_EQ(after["lib:build"]["reasons"][0].get<std::string>().rfind(
                  "lib/changed.txt modified after the last build at ", 0),
              0u)
        << after["lib:build"];
    EXPECT_EQ(after["web:build"]["reasons"], json({"dependency lib needs rebuilding"}));
    // The whole object is compared, so the cache entry must be present here, just as it must be
    // absent from lib:build in the first check.
    EXPECT_EQ(after["cached:build"],
              (json{{"task", "cached:build"}, {"cache", "miss"}, {"reasons", {"env MODE changed"}}}));
    // Without explain, the answer is the plain one.
    EXPECT_FALSE(json::parse(text_of(call("get_state", json::object())))[0].contains("explain"));
}

TEST_F(Mcp, Resources) {
    json info = json::parse(text_of(read("trelv://repo/info")));
    EXPECT_EQ(info,
              (json{{"name", "demo"}, {"packages_count", 3}, {"root", dir_.path()}, {"tasks_count", 4}}));
    json packages = json::parse(text_of(read("trelv://packages")));
    for (const auto& p : packages) {
        if (p["name"] == "web") {
            // The spec file and src/a.ts.
            EXPECT_EQ(p["files"], 2);
        }
    }
    json tasks = json::parse(text_of(read("trelv://tasks")));
    EXPECT_EQ(tasks.size(), 4u);
    EXPECT_TRUE(tasks[0].contains("script"));
    // Reads the whole response, because text_of would drop the uri and type that stand beside the
    // text.
    json full = answer(read("trelv://tasks"));
    EXPECT_EQ(full["result"]["contents"][0]["uri"], "trelv://tasks");
    EXPECT_EQ(full["result"]["contents"][0]["type"], "resource");
}

// The server has to start and answer even where no repository is found, so that a client can still
// connect and list the tools. The failed search is only logged.
TEST(McpWithoutRepository, AnswersEverything) {
    TempDir dir;
    RunOptions options{dir.path(), ""};
    std::vector<std::string> requests = {
        R"({"jsonrpc":"2.0","id":1,"method":"initialize"})",
        R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})",
        call("get_state", json::object(), 3),
        read("trelv://state", 4),
        read("trelv://repo/info", 5),
        call("list_packages", json::object(), 6),
        call("run_task", {{"task", "x"}}, 7),
    };
    for (const auto& r : requests) options.input += r + "\n";
    auto result = run_trelv({"--mcp"}, options);
    EXPECT_EQ(result.status, 0);
    auto lines = lines_of(result.out);
    // One answer per request is needed before the lines are indexed, and the checks below rely on
    // answers coming in the order of the requests.
    ASSERT_EQ(lines.size(), requests.size());
    EXPECT_NE(lines[0].find("\"protocolVersion\":\"2024-11-05\""), std::string::npos);
    EXPECT_NE(lines[2].find(R"("text":"No repository context available")"), std::string::npos);
    // The tool answers with a plain sentence, the resource with a JSON object. Its quotes are
    // escaped because the object travels inside a JSON string.
    EXPECT_NE(lines[3].find(R"("text":"{\"error\": \"No repository context available\"}")"),
              std::string::npos);
    EXPECT_NE(lines[4].find(R"(\"name\": \"unknown\")"), std::string::npos);
    EXPECT_NE(lines[5].find(R"("text":"[]")"), std::string::npos);
    EXPECT_NE(lines[6].find("No tasks found matching 'x'"), std::string::npos);
    EXPECT_NE(result.err.find("Failed to find repository root: Discovery error: no trelvanic.json found in"),
              std::string::npos);
}

}  // namespace
}  // namespace trelvanic::testing

namespace trelvanic::testing {
namespace {

TEST(McpDisplayPaths, NonUtf8DirectoriesAndBackslashes) {
    TempDir dir;
    // A directory name may hold a byte that is not valid UTF-8, but JSON text may not, so the root
    // path cannot be reported as it is.
    const std::string root = "repo-\xff";
    dir.write(root + "/trelvanic.json", R"({"name": "odd"})");
    // The backslash belongs to a single directory name here. The package has no name of its own,
    // and the one made from its path has a slash instead, so requests must say a/b.
    dir.write(root + "/a\\b/trelv.json", R"({"tasks":[{"name":"t","script":"true"}]})");
    std::vector<std::string> requests = {
        json{{"jsonrpc", "2.0"},
             {"id", 1},
             {"method", "resources/read"},
             {"params", {{"uri", "trelv://repo/info"}}}}
            .dump(),
        json{{"jsonrpc", "2.0"},
             {"id", 2},
             {"method", "tools/call"},
             {"params", {{"name", "get_task_info"}, {"arguments", {{"package", "a/b"}, {"task", "t"}}}}}}
            .dump(),
    };
    RunOptions options{dir / root, ""};
    for (const auto& r : requests) options.input += r + "\n";
    auto result = run_trelv({"--mcp"}, options);
    auto lines = lines_of(result.out);
    ASSERT_EQ(lines.size(), 2u);
    auto info = json::parse(json::parse(lines[0])["result"]["contents"][0]["text"].get<std::string>());
    // The three bytes are the UTF-8 form of U+FFFD, the replacement character, which stands in for
    // the invalid byte.
    EXPECT_EQ(info["root"], dir.path() + "/repo-\xEF\xBF\xBD");
    auto task = json::parse(json::parse(lines[1])["result"]["content"][0]["text"].get<std::string>());
    // In a path the backslash stays as it is; only the package name has it changed to a slash.
    EXPECT_EQ(task["workdir"], dir.path() + "/repo-\xEF\xBF\xBD/a\\b");

    // The display path is only a name: the task runs in the real directory, and the
    // change check looks there.
    dir.write(root + "/a\\b/trelv.json", R"({"tasks":[{"name":"t","script":"touch ../ran"}]})");
    // The script touches ../ran, which lands in the repository root only if it runs in the
    // directory with the odd name. A path rebuilt from the displayed name would lead elsewhere.
    auto run = run_trelv({"a/b:t"}, {dir / root});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(dir.exists(root + "/ran"));
    auto again = run_trelv({"-n", "a/b:t"}, {dir / root});
    // An empty list means the package counts as up to date after the run. The file ran lies in the
    // root, outside the package, and so is no change to it.
    EXPECT_EQ(again.out, "\nTasks to run (dry-run)\n") << again.err;
}

}  // namespace
}  // namespace trelvanic::testing
