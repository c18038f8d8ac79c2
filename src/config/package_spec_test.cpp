#include "config/package_spec.hpp"

#include <gtest/gtest.h>

#include "config/repo_file.hpp"
#include "support/fixture.hpp"

namespace trelvanic::config {
namespace {

using trelvanic::testing::TempDir;

// Writes the content to the same path on each call, so the expected prefix can be built once.
// Success gives "OK", which matches no expected message, so a case that wrongly loads fails
// visibly.
std::string load_error(const TempDir& dir, const std::string& content) {
    dir.write("pkg/trelv.json", content);
    auto r = load_package_spec(dir / "pkg/trelv.json");
    return r ? "OK" : r.error().message();
}

TEST(PackageSpec, HandChecksInOrder) {
    TempDir dir;
    std::string at = "Configuration error in " + (dir / "pkg/trelv.json") + ": ";
    struct Case {
        std::string content;
        std::string text;
    } cases[] = {
        {"[]", "root must be an object"},
        {R"({"name": null})", "field 'name' must be a string"},
        {R"({"path": 3})", "field 'path' must be a string"},
        {R"({"tasks": null})", "field 'tasks' must be an array"},
        {R"({"tasks": [1]})", "tasks[0] must be an object"},
        {R"({"tasks": [{"script": "x"}]})", "tasks[0] missing required field 'name'"},
        {R"({"tasks": [{"name": 5}]})", "tasks[0] missing required field 'script'"},
        {R"({"tasks": [{"name": 5, "script": "x"}]})", "tasks[0].name must be a string"},
        {R"({"tasks": [{"name": "a", "script": 1}]})", "tasks[0].script must be a string"},
        {R"({"tasks": [{"name": "a", "script": "x"}, {"name": "b", "script": "x", "always_run": null}]})",
         "tasks[1].always_run must be a boolean"},
        {R"({"tasks": [{"name": "a", "script": "x", "deps": "b"}]})", "tasks[0].deps must be an array"},
        {R"({"tasks": [{"name": "a", "script": "x", "deps": ["b", 2, "c"]}]})",
         "tasks[0].deps[1] must be a string"},
        {R"({"tasks": [{"name": "build", "script": "x"}, {"name": "build", "script": "y"}]})",
         "duplicate task name 'build'"},
        {R"({"tasks": [{"name": "a", "script": "x", "outputs": "dist/**"}]})",
         "tasks[0].outputs must be an array"},
        {R"({"tasks": [{"name": "a", "script": "x", "outputs": ["dist/**", null]}]})",
         "tasks[0].outputs[1] must be a string"},
        {R"({"tasks": [{"name": "a", "script": "x", "outputs": ["/dist"]}]})",
         "tasks[0].outputs[0]: '/dist' must be relative to the package"},
        {R"({"tasks": [{"name": "a", "script": "x", "inputs": ["src/**", "!src/[a"]}]})",
         "tasks[0].inputs[1] is no valid glob: 'src/[a' has an unclosed '['"},
        {R"({"tasks": [{"name": "a", "script": "x", "inputs": ["/../up"]}]})",
         "tasks[0].inputs[0] is no valid glob: '../up' may not hold '.' or '..'"},
        {R"({"tasks": [{"name": "a", "script": "x", "env": ["A", "B=1"]}]})",
         "tasks[0].env[1]: invalid variable name 'B=1'"},
        {R"({"tasks": [{"name": "a", "script": "x", "persistent": "yes"}]})",
         "tasks[0].persistent must be a boolean"},
        {R"({"tasks": [{"name": "a", "script": "x", "ready_when": {"port": 80}}]})",
         "tasks[0].ready_when is only for a task with \"persistent\": true"},
        {R"({"tasks": [{"name": "a", "script": "x", "persistent": true, "ready_when": {"port": 0}}]})",
         "tasks[0].ready_when.port must be a port number from 1 to 65535"},
        {R"({"tasks": [{"name": "a", "script": "x", "persistent": true, "ready_when": {"output": "("}}]})",
         "tasks[0].ready_when.output is not a valid regular expression: "
         "Mismatched '(' and ')' in regular expression"},
        {R"({"tasks": [{"name": "a", "script": "x", "persistent": true, "ready_when": {"output": ")" +
             std::string(1001, '(') + R"("}}]})",
         "tasks[0].ready_when.output must be at most 1000 bytes"},
        {R"({"tasks": [{"name": "a", "script": "x", "persistent": true, "ready_when": {"file": "/tmp/up"}}]})",
         "tasks[0].ready_when.file must be a path relative to the package"},
        {R"({"tasks": [{"name": "a", "script": "x", "persistent": true, "ready_when": {"timeout_s": 5}}]})",
         "tasks[0].ready_when must name exactly one of 'output', 'port' or 'file'"},
        {R"({"tasks": [{"name": "a", "script": "x", "persistent": true,
                        "ready_when": {"port": 8080, "file": "up"}}]})",
         "tasks[0].ready_when must name exactly one of 'output', 'port' or 'file'"},
        {R"({"tasks": [{"name": "a", "script": "x", "persistent": true,
                        "ready_when": {"port": 8080, "timeout_s": 0}}]})",
         "tasks[0].ready_when.timeout_s must be a whole number of seconds from 1 to 86400"},
        {R"({"tasks": [{"name": "a", "script": "x", "persistent": true, "ready_when": {"url": "x"}}]})",
         "tasks[0].ready_when has an unknown member 'url'"},
        {R"({"tasks": [{"name": "a", "script": "x", "weight": 0}]})",
         "tasks[0].weight must be a whole number from 1 to 1000000"},
        {R"({"tasks": [{"name": "a", "script": "x", "weight": 2.5}]})",
         "tasks[0].weight must be a whole number from 1 to 1000000"},
    };
    for (const auto& c : cases) EXPECT_EQ(load_error(dir, c.content), at + c.text) << c.content;
}

// Faults outside the hand checks, told apart by kind: JSON for syntax and for conversion to the
// record, IO for reading the file.
TEST(PackageSpec, ReaderAndTypeErrors) {
    TempDir dir;
    std::string path = dir / "pkg/trelv.json";
    // rfind(prefix, 0) looks at position 0 alone, so a result of 0 means "starts with". The
    // wording after the prefix is left open. Neither a string nor null is accepted for `files`.
    EXPECT_EQ(load_error(dir, R"({"files": "x"})").rfind("JSON error in " + path + ": ", 0), 0u);
    EXPECT_EQ(load_error(dir, R"({"files": null})").rfind("JSON error in " + path + ": ", 0), 0u);
    // The text is five bytes long and ends where a value should begin, hence column 5.
    EXPECT_EQ(load_error(dir, R"({"a":)"),
              "JSON error in " + path + ": EOF while parsing a value at line 1 column 5");
    // The byte 0xff cannot occur in UTF-8. The expected IO error shows that the file is refused
    // while it is read, before the parser sees it.
    EXPECT_EQ(load_error(dir, "{\"name\": \"\xff\"}").rfind("IO error: ", 0), 0u);
    // The kind is compared instead of the message, because the text for a missing file comes from
    // the system.
    auto missing = load_package_spec(dir / "nope/trelv.json");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, RunnerError::Kind::Io);
}

// What a minimal task looks like after loading, and that unknown keys do not stop a load, neither
// inside a task ("description") nor at the top level ("extra").
TEST(PackageSpec, DefaultsAndIgnoredKeys) {
    TempDir dir;
    dir.write("trelv.json",
              R"({"tasks": [{"name": "a", "script": "s", "description": "ignored"}], "extra": 1})");
    auto pkg = load_package_spec(dir / "trelv.json");
    ASSERT_TRUE(pkg) << pkg.error().message();
    // The loader leaves name and path unset. Filling in the path from the directory is the work of
    // discovery.
    EXPECT_FALSE(pkg->name);
    EXPECT_FALSE(pkg->path);
    ASSERT_EQ(pkg->tasks.size(), 1u);
    EXPECT_FALSE(pkg->tasks[0].always_run);
    EXPECT_TRUE(pkg->tasks[0].deps.empty());
    // A task with nothing but a name and a script is not cacheable. Its inputs are absent, which
    // is a different state from an empty list.
    EXPECT_FALSE(pkg->tasks[0].cacheable());
    EXPECT_FALSE(pkg->tasks[0].inputs);
    // An empty object is a complete spec: no member is required at the top level.
    dir.write("e/trelv.json", "{}");
    EXPECT_TRUE(load_package_spec(dir / "e/trelv.json"));
}

// The same idea for the root marker file, which differs from a package spec in that `name` is
// required.
TEST(RepoFile, ChecksInOrder) {
    TempDir dir;
    std::string path = dir / "trelvanic.json";
    // Returns the loaded name after "OK", so a success case also proves that the name came
    // through.
    auto error = [&](const std::string& content) {
        dir.write("trelvanic.json", content);
        auto r = load_repo_file(path);
        return r ? "OK " + r->name : r.error().message();
    };
    EXPECT_EQ(error("[]"), "Configuration error in " + path + ": root must be an object");
    EXPECT_EQ(error("{}"), "Configuration error in " + path + ": missing required field 'name'");
    EXPECT_EQ(error(R"({"name": null})"),
              "Configuration error in " + path + ": field 'name' must be a string");
    EXPECT_EQ(error(R"({"name": "x", "path": null})"),
              "Configuration error in " + path + ": field 'path' must be a string");
    // Two unknown keys, written out of order, still load.
    EXPECT_EQ(error(R"({"name": "x", "zeta": 1, "alpha": 2})"), "OK x");
    EXPECT_EQ(error(R"({"name": "x", "global_inputs": "lock"})"),
              "Configuration error in " + path + ": global_inputs must be an array");
    // The first pattern is valid although it starts with "/", since that slash marks the root and
    // is taken off before the glob check. The fault is therefore reported at index 1.
    EXPECT_EQ(error(R"({"name": "x", "global_inputs": ["/a/**/b.lock", "a**"]})"),
              "Configuration error in " + path +
                  ": global_inputs[1] is no valid glob: 'a**': '**' must be a whole path segment");
    // An empty variable name is refused just like one that holds "=".
    EXPECT_EQ(error(R"({"name": "x", "global_env": [""]})"),
              "Configuration error in " + path + ": global_env[0]: invalid variable name ''");
    // A complete value followed by more text is a syntax error. The "x" is the fourth character,
    // after "{}" and a space.
    EXPECT_EQ(error("{} x"), "JSON error in " + path + ": trailing characters at line 1 column 4");
}

// Name and path each fall back to the other, and to the empty string when both are unset.
TEST(Records, EffectiveNameAndPath) {
    Package both{"web", "packages/web", {}, {}};
    EXPECT_EQ(both.effective_name(), "web");
    EXPECT_EQ(both.effective_path(), "packages/web");
    // Two packages can therefore clash when one's path equals another's name, which the duplicate
    // check in discovery relies on.
    Package path_only{std::nullopt, "packages/web", {}, {}};
    EXPECT_EQ(path_only.effective_name(), "packages/web");
    Package name_only{"web", std::nullopt, {}, {}};
    EXPECT_EQ(name_only.effective_path(), "web");
    Package neither;
    EXPECT_EQ(neither.effective_name(), "");
    EXPECT_EQ(neither.effective_path(), "");
    // A name that is present but empty is kept: the fallback asks whether the name is set, not
    // whether it has text.
    Package empty_name{"", "packages/web", {}, {}};
    EXPECT_EQ(empty_name.effective_name(), "");
}

}  // namespace
}  // namespace trelvanic::config
