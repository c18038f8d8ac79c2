#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <map>

#include "config/workspace.hpp"
#include "discovery/discover.hpp"
#include "support/fixture.hpp"

namespace trelvanic::discovery {
namespace {

using trelvanic::testing::TempDir;

// One line per package: "name (path) task=script[ deps] ... <- depends_on".
std::string describe(const DiscoveryResult& r) {
    std::string out;
    for (const auto& p : r.packages) {
        out += fmt::format("{} ({})", p.effective_name(), *p.path);
        for (const auto& t : p.tasks) {
            out += fmt::format(" {}={}", t.name, t.script);
            if (!t.deps.empty()) out += fmt::format("[{}]", fmt::join(t.deps, ","));
            if (t.outputs) out += fmt::format("{{{}}}", fmt::join(*t.outputs, ","));
            if (t.always_run) out += "!";
        }
        if (!p.depends_on.empty()) out += fmt::format(" <- {}", fmt::join(p.depends_on, ","));
        out += "\n";
    }
    for (const auto& w : r.warnings) out += "warning: " + w + "\n";
    return out;
}

// Each workspace source on a small tree: which directories are members, what each
// member's package holds (tasks from scripts, the task table, its trelv.json), and
// what it depends on.
TEST(Workspace, MembersBecomePackagesFromEachSource) {
    const std::string table =
        R"("tasks":{"build":{"deps":["^build"],"outputs":["dist/**"]},"test":{"deps":["build"]}})";
    struct Case {
        const char* what;
        std::map<std::string, std::string> files;
        std::string expected;
    };
    const Case cases[] = {
        {"npm, workspaces as an array; a member's trelv.json overrides and adds",
         {{"trelvanic.json", R"({"name":"r","packages":{"from":"npm"},)" + table + "}"},
          {"package.json", R"({"workspaces":["packages/*","apps/web"]})"},
          {"packages/util/package.json", R"({"name":"@a/util","scripts":{"build":"tsc","test":"jest"}})"},
          {"packages/ui/package.json",
           R"({"name":"@a/ui","dependencies":{"@a/util":"workspace:*","react":"18"},"scripts":{"build":"tsc"}})"},
          {"packages/notes/README.md", "not a member: no package.json"},
          {"apps/web/package.json",
           R"({"name":"web","devDependencies":{"@a/ui":"*"},"scripts":{"build":"vite build","lint":"eslint ."}})"},
          {"apps/web/trelv.json",
           R"({"tasks":[{"name":"lint","always_run":true},{"name":"e2e","script":"playwright test"}]})"},
          {"apps/other/package.json", R"({"name":"other"})"},
          {"packages/docs/package.json", R"({"name":"docs","scripts":{"test":"vitest"}})"},
          {"tools/trelv.json", R"({"name":"tools","tasks":[{"name":"build","script":"make"}]})"}},
         "@a/ui (packages/ui) build=npm run build[@a/util:build]{dist/**} <- @a/util\n"
         "@a/util (packages/util) build=npm run build{dist/**} test=npm run test[build]\n"
         "docs (packages/docs) test=npm run test\n"
         "tools (tools) build=make{dist/**}\n"
         "web (apps/web) build=npm run build[@a/ui:build]{dist/**} lint=npm run lint! e2e=playwright test <- "
         "@a/ui\n"},
        {"yarn: workspaces as an object, scripts through yarn",
         {{"trelvanic.json", R"({"name":"r","packages":{"from":"npm"}})"},
          {"package.json", R"({"workspaces":{"packages":["libs/*"],"nohoist":["**/x"]}})"},
          {"yarn.lock", ""},
          {"libs/a/package.json", R"({"name":"a","scripts":{"build:prod":"x","it's":"y"}})"}},
         "a (libs/a) build:prod=yarn run build:prod it's=yarn run 'it'\\''s'\n"},
        {"pnpm with exclusions",
         {{"trelvanic.json", R"({"name":"r","packages":{"from":"pnpm"}})"},
          {"pnpm-workspace.yaml", "packages:\n  - 'packages/**'\n  - '!**/test/**'\n"},
          {"packages/a/package.json", R"({"name":"a","scripts":{"build":"tsc"}})"},
          {"packages/a/test/fixture/package.json", R"({"name":"fixture"})"},
          {"packages/group/b/package.json", R"({"name":"b","peerDependencies":{"a":"workspace:^"}})"}},
         "a (packages/a) build=pnpm run build\nb (packages/group/b) <- a\n"},
        {"cargo: members, exclude, path and workspace dependencies; tasks from trelv.json",
         {{"trelvanic.json", R"({"name":"r","packages":{"from":"cargo"},)" + table + "}"},
          {"Cargo.toml",
           "[workspace]\nmembers = [\"crates/*\"]\nexclude = [\"crates/old\"]\n"
           "[workspace.dependencies]\ncore = { path = \"crates/core\" }\n"},
          {"crates/core/Cargo.toml", "[package]\nname = \"core\"\n"},
          {"crates/core/trelv.json", R"({"tasks":[{"name":"build","script":"cargo build"}]})"},
          {"crates/cli/Cargo.toml",
           "[package]\nname = \"cli\"\n[dependencies]\ncore = { workspace = true }\nserde = \"1\"\n"
           "[dev-dependencies]\nhelper = { path = \"../helper\" }\n"},
          {"crates/cli/trelv.json", R"({"tasks":[{"name":"build","script":"cargo build -p cli"}]})"},
          {"crates/helper/Cargo.toml", "[package]\nname = \"helper\"\n"},
          {"crates/old/Cargo.toml", "[package]\nname = \"old\"\n"}},
         "cli (crates/cli) build=cargo build -p cli[core:build]{dist/**} <- core,helper\n"
         "core (crates/core) build=cargo build{dist/**}\nhelper (crates/helper)\n"},
        {"a glob that matches nothing warns",
         {{"trelvanic.json", R"({"name":"r","packages":{"from":"npm"}})"},
          {"package.json", R"({"workspaces":["packages/*","libs/*"]})"},
          {"packages/a/package.json", R"({"name":"a"})"}},
         "a (packages/a)\nwarning: package.json: the workspace glob 'libs/*' matches no package (no "
         "package.json "
         "below it)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        for (const auto& [rel, text] : c.files) dir.write(rel, text);
        auto r = discover_packages(dir.path());
        ASSERT_TRUE(r) << r.error().message();
        // Discovery order is the file system's: compare sorted lines.
        std::string got = describe(*r);
        std::vector<std::string> lines;
        for (std::size_t start = 0, nl; (nl = got.find('\n', start)) != std::string::npos; start = nl + 1)
            lines.push_back(got.substr(start, nl - start + 1));
        std::sort(lines.begin(), lines.end(), [](const std::string& a, const std::string& b) {
            return a.starts_with("warning") == b.starts_with("warning") ? a < b : b.starts_with("warning");
        });
        EXPECT_EQ(fmt::format("{}", fmt::join(lines, "")), c.expected);
    }
}

// A broken workspace stops discovery with an error that names the file and what is
// wrong in it; nothing runs on it.
TEST(Workspace, ABrokenWorkspaceIsAnErrorNamingTheFile) {
    struct Case {
        const char* what;
        std::map<std::string, std::string> files;
        std::string error;  // a piece of the message
    };
    const Case cases[] = {
        {"package.json that does not parse",
         {{"trelvanic.json", R"({"name":"r","packages":{"from":"npm"}})"},
          {"package.json", "{\"workspaces\": [,]}"}},
         "package.json: "},
        {"no workspaces",
         {{"trelvanic.json", R"({"name":"r","packages":{"from":"npm"}})"}, {"package.json", "{}"}},
         "no 'workspaces'"},
        {"a glob listed twice",
         {{"trelvanic.json", R"({"name":"r","packages":{"from":"npm"}})"},
          {"package.json", R"({"workspaces":["a/*","a/*"]})"}},
         "workspaces lists 'a/*' twice"},
        {"a glob out of the root",
         {{"trelvanic.json", R"({"name":"r","packages":{"from":"npm"}})"},
          {"package.json", R"({"workspaces":["../elsewhere/*"]})"}},
         "workspaces[0] is no member glob"},
        {"a member manifest that does not parse",
         {{"trelvanic.json", R"({"name":"r","packages":{"from":"npm"}})"},
          {"package.json", R"({"workspaces":["a"]})"},
          {"a/package.json", R"({"name": })"}},
         "a/package.json"},
        {"pnpm-workspace.yaml that does not parse",
         {{"trelvanic.json", R"({"name":"r","packages":{"from":"pnpm"}})"},
          {"pnpm-workspace.yaml", "packages: [a\n"}},
         "pnpm-workspace.yaml: YAML error at line"},
        {"Cargo.toml that does not parse",
         {{"trelvanic.json", R"({"name":"r","packages":{"from":"cargo"}})"}, {"Cargo.toml", "[workspace\n"}},
         "Cargo.toml: TOML error at line 1"},
        {"two members of one name",
         {{"trelvanic.json", R"({"name":"r","packages":{"from":"npm"}})"},
          {"package.json", R"({"workspaces":["a","b"]})"},
          {"a/package.json", R"({"name":"same"})"},
          {"b/package.json", R"({"name":"same"})"}},
         "duplicate package name 'same'"},
        {"an unknown source",
         {{"trelvanic.json", R"({"name":"r","packages":{"from":"maven"}})"}},
         "packages.from must be \"npm\", \"pnpm\" or \"cargo\", not \"maven\""},
        {"a name in the task table",
         {{"trelvanic.json", R"({"name":"r","tasks":{"build":{"name":"x"}}})"}},
         "tasks.build.name belongs in the package"},
        {"a script template that is not text",
         {{"trelvanic.json", R"({"name":"r","tasks":{"build":{"script":1}}})"}},
         "tasks.build.script must be a string"},
        {"a task table entry of the wrong type",
         {{"trelvanic.json", R"({"name":"r","tasks":{"build":{"outputs":"dist"}}})"}},
         "tasks.build.outputs must be an array"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        for (const auto& [rel, text] : c.files) dir.write(rel, text);
        auto r = discover_packages(dir.path());
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    }
}

// A script's task that names its inputs reads the manifest the script is in too: an
// edited script changes the task's key.
TEST(Workspace, AScriptsTaskReadsItsManifest) {
    TempDir dir;
    dir.write(
        "trelvanic.json",
        R"({"name":"r","packages":{"from":"npm"},"tasks":{"build":{"inputs":["src/**"],"outputs":[]}}})");
    dir.write("package.json", R"({"workspaces":["a"]})");
    dir.write("a/package.json", R"({"name":"a","scripts":{"build":"tsc"}})");
    dir.write("a/trelv.json", R"({"tasks":[{"name":"own","script":"make","inputs":["src/**"]}]})");
    auto r = discover_packages(dir.path());
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->packages.size(), 1u);
    EXPECT_EQ(r->packages[0].tasks[0].inputs, (std::vector<std::string>{"src/**", "package.json"}));
    EXPECT_EQ(r->packages[0].tasks[1].inputs, std::vector<std::string>{"src/**"});
}

TEST(Workspace, ScriptNamesAreQuotedUnlessPlainWords) {
    config::WorkspaceLayout npm;
    npm.runner = "npm";
    EXPECT_EQ(config::script_command(npm, "build:prod"), "npm run build:prod");
    EXPECT_EQ(config::script_command(npm, "a;rm -rf ~"), "npm run 'a;rm -rf ~'");
    EXPECT_EQ(config::script_command(npm, "$(x)'"), "npm run '$(x)'\\'''");
}

}  // namespace
}  // namespace trelvanic::discovery
