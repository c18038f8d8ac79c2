// End-to-end tests of workspaces: an npm workspace run with only trelvanic.json (its
// task table and ^build), selection by package and by change, and a broken manifest.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "support/fixture.hpp"

namespace trelvanic::testing {
namespace {

const std::string GIT = "git -c user.name=t -c user.email=t@example.com -c commit.gpgsign=false";

void sh(const TempDir& dir, const std::string& command) {
    ASSERT_EQ(std::system(("cd '" + dir.path() + "' && " + command).c_str()), 0) << command;
}

bool contains(const std::string& text, const std::string& piece) {
    return text.find(piece) != std::string::npos;
}

bool npm_present() {
    return std::system("command -v npm >/dev/null 2>&1") == 0;
}

// @acme/util <- @acme/ui <- web, declared only in package.json files; the build writes
// dist/, the test is cached on its inputs.
void npm_workspace(const TempDir& dir) {
    dir.write("trelvanic.json", R"({"name": "shop", "packages": {"from": "npm"},
        "tasks": {"build": {"deps": ["^build"], "outputs": ["dist/**"]},
                  "test": {"deps": ["build"], "outputs": []}}})");
    dir.write("package.json", R"({"name": "shop", "private": true, "workspaces": ["packages/*", "apps/*"]})");
    dir.write(".gitignore", "dist/\n.trelvanic/\n");
    auto member = [&](const std::string& at, const std::string& name, const std::string& deps) {
        dir.write(at + "/package.json",
                  R"({"name": ")" + name + R"(", "dependencies": {)" + deps +
                      R"(}, "scripts": {"build": "mkdir -p dist && cat src/* > dist/out.txt && echo built )" +
                      name + R"(", "test": "echo tested )" + name + R"("}})");
        dir.write(at + "/src/a.txt", name + "\n");
    };
    member("packages/util", "@acme/util", "");
    member("packages/ui", "@acme/ui", R"("@acme/util": "*")");
    member("apps/web", "web", R"("@acme/ui": "*", "left-pad": "1")");
    sh(dir, "git init -q -b main && git add -A && " + GIT + " commit -qm one");
}

RunOptions in(const TempDir& cache, const std::string& cwd,
              std::map<std::string, std::optional<std::string>> env = {}) {
    env.emplace("TRELV_CACHE_DIR", cache.path());
    env.emplace("npm_config_update_notifier", "false");
    return RunOptions{cwd, "", std::move(env)};
}

TEST(Workspace, AnNpmWorkspaceRunsFromItsManifestsAlone) {
    SKIP_UNLESS_PRESENT(npm_present(), "npm");
    TempDir dir, cache;
    npm_workspace(dir);
    RunResult built = run_trelv({"build"}, in(cache, dir.path()));
    ASSERT_EQ(built.status, 0) << built.out << built.err;
    std::size_t util = built.out.find("[OK] @acme/util:build"), ui = built.out.find("[OK] @acme/ui:build"),
                web = built.out.find("[OK] web:build");
    ASSERT_NE(web, std::string::npos) << built.out;
    EXPECT_LT(util, ui);
    EXPECT_LT(ui, web);
    EXPECT_EQ(dir.read("apps/web/dist/out.txt"), "web\n");
    EXPECT_TRUE(contains(run_trelv({"build"}, in(cache, dir.path())).out, "All tasks up to date"));

    // --list shows the edges ^build stands for.
    RunResult listed = run_trelv({"--list"}, in(cache, dir.path()));
    EXPECT_TRUE(contains(listed.out, "web:build (deps: @acme/ui:build)")) << listed.out;

    // By package: the test of one package, its build up to date.
    RunResult one = run_trelv({"--filter", "@acme/ui", "test"}, in(cache, dir.path()));
    EXPECT_EQ(one.status, 0) << one.err;
    EXPECT_TRUE(contains(one.out, "tested @acme/ui")) << one.out;
    EXPECT_FALSE(contains(one.out, "tested @acme/util")) << one.out;
    EXPECT_FALSE(contains(one.out, "tested web")) << one.out;

    // By change: an edit in util tests util and what depends on it, one in web only web.
    dir.write("packages/util/src/a.txt", "changed\n");
    RunResult affected = run_trelv({"--affected", "test"}, in(cache, dir.path(), {{"TRELV_BASE", "main"}}));
    EXPECT_EQ(affected.status, 0) << affected.err;
    for (const char* name : {"@acme/util", "@acme/ui", "web"})
        EXPECT_TRUE(contains(affected.out, std::string("tested ") + name)) << affected.out;
    sh(dir, "git checkout -q -- packages/util");
    dir.write("apps/web/src/a.txt", "changed\n");
    affected = run_trelv({"--affected", "test"}, in(cache, dir.path(), {{"TRELV_BASE", "main"}}));
    EXPECT_EQ(affected.status, 0) << affected.err;
    EXPECT_TRUE(contains(affected.out, "tested web")) << affected.out;
    EXPECT_FALSE(contains(affected.out, "tested @acme/u")) << affected.out;
    // Nothing changed since the base: nothing to run, and that is no failure.
    sh(dir, "git checkout -q -- apps/web");
    RunResult none = run_trelv({"--affected", "test"}, in(cache, dir.path(), {{"TRELV_BASE", "main"}}));
    EXPECT_EQ(none.status, 0) << none.err;
    EXPECT_FALSE(contains(none.out, "tested")) << none.out;

    // Another clone with the same cache restores every build.
    TempDir clone;
    sh(clone, "git clone -q '" + dir.path() + "' repo");
    RunResult restored = run_trelv({"build"}, in(cache, clone / "repo"));
    EXPECT_EQ(restored.status, 0) << restored.err;
    EXPECT_TRUE(contains(restored.out, "Cached: 3")) << restored.out;
    EXPECT_EQ(clone.read("repo/apps/web/dist/out.txt"), "web\n");
}

// Every script a listing shows can be run by the name it shows: names with colons from
// the command line and MCP, and a name that starts with '-'.
TEST(Workspace, ScriptNamesRunAsTheyAreWritten) {
    SKIP_UNLESS_PRESENT(npm_present(), "npm");
    TempDir dir, cache;
    dir.write("trelvanic.json", R"({"name": "s", "packages": {"from": "npm"}})");
    dir.write("package.json", R"({"name": "s", "private": true, "workspaces": ["a"]})");
    dir.write("a/package.json", R"({"name": "a", "scripts": {"test:unit": "echo unit-ran",
        "-lint": "echo dash-ran", "lint:fix": "echo fix-ran"}})");
    struct Case {
        std::vector<std::string> args;
        std::string printed;
    } cases[] = {
        {{"a:test:unit"}, "unit-ran"},
        {{":lint:fix"}, "fix-ran"},
        {{"a:-lint"}, "dash-ran"},
    };
    for (const auto& c : cases) {
        RunResult r = run_trelv(c.args, in(cache, dir.path()));
        EXPECT_EQ(r.status, 0) << c.args[0] << r.out << r.err;
        EXPECT_TRUE(contains(r.out, c.printed)) << c.args[0] << r.out;
    }
    RunResult bad = run_trelv({"a:test:nope"}, in(cache, dir.path()));
    EXPECT_EQ(bad.status, 1);
    EXPECT_TRUE(contains(bad.err, "task reference cannot contain multiple colons")) << bad.err;

    std::string input =
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"
        "\n"
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"run_task","arguments":{"task":"a:test:unit"}}})"
        "\n";
    RunOptions options = in(cache, dir.path());
    options.input = input;
    RunResult mcp = run_trelv({"--mcp"}, options);
    EXPECT_TRUE(contains(mcp.out, "unit-ran")) << mcp.out;
    EXPECT_FALSE(contains(mcp.out, "\"isError\":true")) << mcp.out;
    // A name made to break out of POSIX quoting under another shell runs as written.
    if (std::system("command -v fish >/dev/null 2>&1") == 0) {
        std::string hostile = R"(A\'; touch PWN; echo \)";
        dir.write("a/package.json",
                  R"({"name": "a", "scripts": {"A\\'; touch PWN; echo \\": "echo hostile-ran"}})");
        RunResult fish = run_trelv({"a:" + hostile}, in(cache, dir.path(), {{"SHELL", "/usr/bin/fish"}}));
        EXPECT_EQ(fish.status, 0) << fish.out << fish.err;
        EXPECT_TRUE(contains(fish.out, "hostile-ran")) << fish.out;
        EXPECT_FALSE(dir.exists("a/PWN"));
        EXPECT_FALSE(dir.exists("PWN"));
    }
}

// --filter as pnpm writes it, on a pnpm workspace: a name without its scope, X^...,
// ...^X and {dir}; a name that matches nothing gets the close names.
TEST(Workspace, FiltersAsThePackageManagersWriteThem) {
    TempDir dir;
    dir.write("trelvanic.json", R"({"name": "p", "packages": {"from": "pnpm"}, "tasks": {"build": {}}})");
    dir.write("pnpm-workspace.yaml", "packages:\n  - 'packages/*'\n");
    auto member = [&](const std::string& name, const std::string& deps) {
        std::string at = "packages/" + name.substr(name.find('/') + 1);
        dir.write(at + "/package.json", R"({"name": ")" + name + R"(", "dependencies": {)" + deps +
                                            R"(}, "scripts": {"build": "true"}})");
    };
    member("@vu/shared", "");
    member("@vu/core", R"("@vu/shared": "workspace:*")");
    member("@vu/router", R"("@vu/core": "workspace:*")");
    struct Case {
        std::string filter;
        std::vector<std::string> tasks;
    } cases[] = {
        {"core", {"@vu/core:build"}},
        {"core^...", {"@vu/shared:build"}},
        {"...^core", {"@vu/router:build"}},
        {"{packages/router}", {"@vu/router:build"}},
        {"{packages/*}...", {"@vu/shared:build", "@vu/core:build", "@vu/router:build"}},
    };
    for (const auto& c : cases) {
        RunResult r = run_trelv({"-n", "--json", "--filter", c.filter, "build"}, {dir.path()});
        ASSERT_EQ(r.status, 0) << c.filter << r.err;
        std::vector<std::string> tasks = nlohmann::json::parse(r.out)["tasks"];
        std::sort(tasks.begin(), tasks.end());
        auto expected = c.tasks;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(tasks, expected) << c.filter;
    }
    RunResult typo = run_trelv({"-n", "--filter", "@vu/cor", "build"}, {dir.path()});
    EXPECT_EQ(typo.status, 1);
    EXPECT_TRUE(contains(typo.err, "Hint: did you mean '@vu/core'?")) << typo.err;
}

// The manifests' dependencies are edges of every view of the package graph, also where
// no task names the package depended on.
TEST(Workspace, EveryPackageGraphHoldsTheManifestsDependencies) {
    TempDir dir;
    dir.write("trelvanic.json", R"({"name": "g", "packages": {"from": "npm"}})");
    dir.write("package.json", R"({"name": "g", "workspaces": ["a", "b", "c"]})");
    dir.write("a/package.json", R"({"name": "a", "scripts": {"build": "true"}})");
    dir.write("b/package.json", R"({"name": "b", "dependencies": {"a": "*"}, "scripts": {"build": "true"}})");
    dir.write("c/package.json", R"({"name": "c", "devDependencies": {"b": "*"}})");
    RunResult drawn = run_trelv({"--inspect", "--graph=g.dot"}, {dir.path()});
    ASSERT_EQ(drawn.status, 0) << drawn.err;
    std::string dot = dir.read("g.dot");
    EXPECT_TRUE(contains(dot, "\"b\" -> \"a\";")) << dot;
    EXPECT_TRUE(contains(dot, "\"c\" -> \"b\";")) << dot;
    std::string input =
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_affected_packages","arguments":{"files":["a/x"]}}})"
        "\n"
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"get_dependency_graph","arguments":{}}})"
        "\n";
    RunResult mcp = run_trelv({"--mcp"}, {dir.path(), input, {}});
    std::vector<nlohmann::json> answers;
    for (std::size_t start = 0, nl; (nl = mcp.out.find('\n', start)) != std::string::npos; start = nl + 1)
        answers.push_back(nlohmann::json::parse(mcp.out.substr(start, nl - start)));
    ASSERT_EQ(answers.size(), 2u) << mcp.out;
    auto affected = nlohmann::json::parse(std::string(answers[0]["result"]["content"][0]["text"]));
    EXPECT_EQ(affected, nlohmann::json({"a", "b", "c"}));
    auto graph = nlohmann::json::parse(std::string(answers[1]["result"]["content"][0]["text"]));
    std::map<std::string, nlohmann::json> by_package;
    for (const auto& entry : graph) by_package[entry["package"]] = entry["dependencies"];
    EXPECT_EQ(by_package["b"], nlohmann::json({"a"}));
    EXPECT_EQ(by_package["c"], nlohmann::json({"b"}));
}

// init writes a root marker from what the members share, and never overwrites one.
TEST(Workspace, InitWritesTheMarkerFromTheSharedScripts) {
    TempDir dir, cache;
    dir.write("package.json", R"({"name": "shop", "workspaces": ["packages/*"]})");
    for (const char* name : {"a", "b", "c"}) {
        dir.write(std::string("packages/") + name + "/package.json",
                  std::string(R"({"name": ")") + name +
                      R"(", "scripts": {"build": "tsc --outDir dist", "test": "vitest", "only-here": "x"}})");
    }
    RunResult r = run_trelv({"init"}, in(cache, dir.path()));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(
        contains(r.out, "Wrote " + (dir / "trelvanic.json") + ": 3 package(s) from package.json (npm)."))
        << r.out;
    EXPECT_EQ(dir.read("trelvanic.json"), R"({
  "name": "shop",
  "packages": {
    "from": "npm"
  },
  "tasks": {
    "build": {
      "deps": [
        "^build"
      ],
      "outputs": [
        "dist/**"
      ]
    },
    "test": {
      "deps": [
        "build",
        "^build"
      ],
      "outputs": []
    }
  }
}
)");
    EXPECT_TRUE(contains(r.out, "then run: trelv build\n")) << r.out;
    RunResult listed = run_trelv({"--list"}, in(cache, dir.path()));
    EXPECT_TRUE(contains(listed.out, "* a:test (deps: build)")) << listed.out;
    RunResult again = run_trelv({"init"}, in(cache, dir.path()));
    EXPECT_EQ(again.status, 1);
    EXPECT_TRUE(contains(again.err, "it exists already; trelv init never overwrites it")) << again.err;
    // A workspace whose members mostly compile: that is its build.
    TempDir compiles;
    compiles.write("package.json", R"({"workspaces": ["p/*"]})");
    compiles.write("p/a/package.json", R"({"name": "a", "scripts": {"compile": "tsc", "test": "mocha"}})");
    compiles.write("p/b/package.json",
                   R"({"name": "b", "scripts": {"compile": "tsc", "build": "x", "test": "mocha"}})");
    compiles.write("p/c/package.json", R"({"name": "c", "scripts": {"compile": "tsc", "build": "y"}})");
    ASSERT_EQ(run_trelv({"init"}, in(cache, compiles.path())).status, 0);
    EXPECT_TRUE(contains(compiles.read("trelvanic.json"), R"("compile": {
      "deps": [
        "^compile"
      ]
    },
    "test": {
      "deps": [
        "compile",
        "^compile"
      ],)"))
        << compiles.read("trelvanic.json");
    EXPECT_TRUE(contains(run_trelv({"init"}, in(cache, compiles.path())).err, "exists already"));
    // No workspace: the marker alone, and what to add.
    TempDir empty;
    RunResult none = run_trelv({"init"}, in(cache, empty.path()));
    EXPECT_EQ(none.status, 0) << none.err;
    EXPECT_TRUE(contains(none.out, "no workspace here")) << none.out;
    EXPECT_EQ(run_trelv({"--list"}, in(cache, empty.path())).status, 0);
}

// Cargo crates have no scripts: init writes command templates that every crate, the
// root crate too, gets as its build and test.
TEST(Workspace, InitOnACargoWorkspaceGivesEveryCrateItsTasks) {
    TempDir dir, cache;
    dir.write("Cargo.toml", "[workspace]\nmembers = [\"crates/*\"]\n\n[package]\nname = \"app\"\n");
    dir.write("crates/core/Cargo.toml", "[package]\nname = \"core\"\n");
    dir.write("crates/cli/Cargo.toml",
              "[package]\nname = \"cli\"\n[dependencies]\ncore = { path = \"../core\" }\n");
    RunResult r = run_trelv({"init"}, in(cache, dir.path()));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, ": 3 package(s) from Cargo.toml (cargo).")) << r.out;
    EXPECT_TRUE(contains(r.out, "then run: trelv build\n")) << r.out;
    RunResult listed = run_trelv({"--list", "--json"}, in(cache, dir.path()));
    ASSERT_EQ(listed.status, 0) << listed.err;
    auto doc = nlohmann::json::parse(listed.out);
    std::map<std::string, std::string> scripts;
    for (const auto& pkg : doc["packages"])
        for (const auto& t : pkg["tasks"])
            scripts[std::string(pkg["name"]) + ":" + std::string(t["name"])] = t["script"];
    EXPECT_EQ(scripts["app:build"], "cargo build -p app");
    EXPECT_EQ(scripts["cli:build"], "cargo build -p cli");
    EXPECT_EQ(scripts["core:test"], "cargo test -p core");
    // A crate's own trelv.json still overrides the template.
    dir.write("crates/core/trelv.json", R"({"tasks": [{"name": "build", "script": "make"}]})");
    listed = run_trelv({"-n", "--json", "--force", "cli:test"}, in(cache, dir.path()));
    EXPECT_EQ(nlohmann::json::parse(listed.out)["tasks"],
              nlohmann::json({"core:build", "cli:build", "cli:test"}))
        << listed.out;
    // A package manager that is not installed is named before anything runs.
    RunResult missing = run_trelv({"cli:build"}, in(cache, dir.path(), {{"PATH", "/nonexistent"}}));
    EXPECT_EQ(missing.status, 1);
    EXPECT_TRUE(contains(missing.err, "cargo is not installed (not found on PATH)")) << missing.err;
    EXPECT_FALSE(contains(missing.out, "Running tasks")) << missing.out;
}

TEST(Workspace, ABrokenManifestRunsNothing) {
    TempDir dir, cache;
    dir.write("trelvanic.json", R"({"name": "shop", "packages": {"from": "npm"}})");
    dir.write("package.json", R"({"workspaces": ["packages/*"]})");
    dir.write("packages/a/package.json", R"({"name": "a", "scripts": {"build": "touch ran"}})");
    dir.write("packages/b/package.json", R"({"name": "b", "scripts": )");
    RunResult r = run_trelv({"build"}, in(cache, dir.path()));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "Error: JSON error in " + (dir / "packages/b/package.json"))) << r.err;
    EXPECT_FALSE(dir.exists("packages/a/ran"));
}

}  // namespace
}  // namespace trelvanic::testing
