// End-to-end tests of the command-line modes: they build a repository in a fresh
// temporary directory and run the real trelv.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "support/fixture.hpp"

namespace trelvanic::testing {
namespace {

// The tests here write small repositories into temporary directories, start the tool through
// run_trelv and compare its exit status, standard output and standard error with expected text.
// The view and JSON tests build what they need themselves, while the CliRun tests share one set of
// packages that SetUp writes anew for each test. The order of runs inside a test matters, because
// a successful run leaves state under .trelvanic that the next run reads. Most texts are compared
// whole, so a change of wording or spacing in the tool has to be made here too.
const std::string WEB_SPEC = R"({
  "name": "web",
  "tasks": [
    {"name": "build", "script": "echo web-build\n", "deps": ["lib:build"], "always_run": true},
    {"name": "test", "script": "echo testing\r\necho done", "deps": ["build", "lib:build"]},
    {"name": "empty", "script": ""}
  ]
})";

TEST(CliExitStatus, CommandLineAndEntryErrors) {
    TempDir dir;
    // Status 2 means the command line itself was refused, status 1 that a well-formed command
    // failed later. Having no arguments at all belongs to the first kind.
    auto none = run_trelv({}, {dir.path()});
    EXPECT_EQ(none.status, 2);
    EXPECT_NE(none.err.find("TASK_NAMES"), std::string::npos);

    // The directory holds no trelvanic.json yet, so getting 2 and the colour message, rather than
    // the discovery error, shows that option values are checked before the repository is looked
    // for.
    auto bad_color = run_trelv({"--color", "yes", "--list"}, {dir.path()});
    EXPECT_EQ(bad_color.status, 2);
    EXPECT_NE(bad_color.err.find("invalid color mode: yes"), std::string::npos);

    auto version = run_trelv({"-V"}, {dir.path()});
    EXPECT_EQ(version.status, 0);
    // The version is spelled out here and again in the serverInfo that the MCP initialize test
    // expects, so a version change has to touch both.
    EXPECT_EQ(version.out, "trelv 2026.3.1\n");

    // The search climbs through the parent directories, so this expectation needs a temporary
    // directory with no trelvanic.json anywhere above it.
    auto outside = run_trelv({"--list"}, {dir.path()});
    EXPECT_EQ(outside.status, 1);
    EXPECT_EQ(outside.err, "Error: Discovery error: no trelvanic.json found in " + dir.path() +
                               " or any parent directory\n");
    EXPECT_EQ(outside.out, "");

    dir.write("trelvanic.json", R"({"name": 1})");
    // "ALWAYS" and "Git" are accepted in any letter case: the run gets past the options and fails
    // with status 1 on the configuration file. The MCP get_state tool is stricter and refuses
    // "GIT".
    auto broken = run_trelv({"--color", "ALWAYS", "--state-provider", "Git", "--list"}, {dir.path()});
    EXPECT_EQ(broken.status, 1);
    EXPECT_EQ(broken.err, "Error: Configuration error in " + (dir / "trelvanic.json") +
                              ": field 'name' must be a string\n");
    // Columns count from 1: the comma is character 13 and the closing brace character 14, so the
    // error points at the brace that shows the comma to be trailing.
    dir.write("trelvanic.json", R"({"name": "x",})");
    EXPECT_EQ(run_trelv({"--list"}, {dir.path()}).err,
              "Error: JSON error in " + (dir / "trelvanic.json") + ": trailing comma at line 1 column 14\n");
}

TEST(CliViews, ListAndInspectInBothSymbolSets) {
    TempDir dir;
    // No package here declares lib:build, yet listing succeeds, because the views print
    // dependencies as written without resolving them. The \r\n in the test script is a JSON
    // escape, since the C++ literal is raw; the inspect output below shows the carriage return
    // dropped.
    make_repo(dir, {{"apps/web", WEB_SPEC}});
    dir.write("apps/web/src/a.ts", "");
    // Starting in apps, below the root, makes the tool climb to the parent directory to find the
    // repository.
    auto list = run_trelv({"--list"}, {dir / "apps"});
    EXPECT_EQ(list.status, 0);
    EXPECT_EQ(list.out,
              "\nAvailable tasks\n[PKG] web\n* web:build [always] (deps: lib:build)\n"
              "* web:test (deps: build, lib:build)\n* web:empty\n");
    // The braces fill RunOptions in order: working directory, standard input, environment
    // settings. A UTF-8 LANG is what switches the output from [PKG] and * to the symbols spelled
    // as UTF-8 bytes below.
    auto unicode =
        run_trelv({"--list", "--list-package", "web"}, {dir.path(), "", {{"LANG", "en_US.UTF-8"}}});
    EXPECT_EQ(unicode.out,
              "\nAvailable tasks\n\xF0\x9F\x93\xA6 web\n\xE2\x80\xA2 web:build [always] (deps: lib:build)\n"
              "\xE2\x80\xA2 web:test (deps: build, lib:build)\n\xE2\x80\xA2 web:empty\n");
    // A package filter that matches nothing leaves the bare heading and prints no error there.
    EXPECT_EQ(run_trelv({"--list", "--list-package", "nope"}, {dir.path()}).out, "\nAvailable tasks\n");

    // The task name is ignored in this mode: ignored:task does not exist, yet the status is 0. The
    // two files counted are trelv.json and src/a.ts.
    auto inspect = run_trelv({"--inspect", "--inspect-package", "web", "ignored:task"}, {dir.path()});
    EXPECT_EQ(inspect.status, 0);
    EXPECT_EQ(
        inspect.out,
        "\nPackage details\n[PKG] web\n  Path: apps/web\n  Tasks: 3\n  Files: 2\n  Task scripts:\n"
        "    build:\n      echo web-build\n    test:\n      echo testing\n      echo done\n    empty:\n");
    // --list wins over --inspect.
    EXPECT_EQ(run_trelv({"--list", "--inspect"}, {dir.path()}).out.rfind("\nAvailable tasks\n", 0), 0u);
}

TEST(CliViews, ColourOnlyWhenAskedAndAllowed) {
    TempDir dir;
    make_repo(dir, {{"p", R"({"name":"p"})"}});
    // Output is captured, so it is no terminal. The option alone gives plain text, as the
    // redirected run below shows, and CLICOLOR_FORCE is what lets the escape sequences through.
    auto forced = run_trelv({"--color", "always", "--list"}, {dir.path(), "", {{"CLICOLOR_FORCE", "1"}}});
    EXPECT_EQ(forced.out,
              "\n\x1b[1;4mAvailable tasks\x1b[0m\n\x1b[34m[PKG]\x1b[0m \x1b[1mp\x1b[0m\n  (no tasks)\n");
    auto redirected = run_trelv({"--color", "always", "--list"}, {dir.path()});
    EXPECT_EQ(redirected.out, "\nAvailable tasks\n[PKG] p\n  (no tasks)\n");
    auto no_color = run_trelv({"--color", "always", "--list"}, {dir.path(), "", {{"NO_COLOR", ""}}});
    EXPECT_EQ(no_color.out.find('\x1b'), std::string::npos);
}

TEST(CliViews, VerboseCountersAndWarnings) {
    TempDir dir;
    // Three kinds of trouble: an unknown field, which leaves the package usable; a package inside
    // node_modules, which must not be found; and a tasks value of the wrong type, which keeps its
    // package from loading.
    make_repo(dir, {{"a", R"({"name":"a","unknown":1})"},
                    {"a/node_modules/x", R"({"name":"x"})"},
                    {"bad", R"({"tasks":5})"}});
    // This gives the walk its second skipped directory beside a/node_modules. Of the three
    // directories visited only a yields a package, hence "1 packages".
    dir.mkdir(".git/objects");
    auto r = run_trelv({"-v", "--list"}, {dir / "a"});
    // A package spec that fails to load does not fail the command, unlike a broken trelvanic.json
    // at the root, which ends with status 1.
    EXPECT_EQ(r.status, 0);
    // Configuration problems are warnings on stderr, once each (not log lines).
    EXPECT_NE(r.err.find("Warning: Failed to load package spec at " + (dir / "bad/trelv.json") +
                         ": Configuration error in " + (dir / "bad/trelv.json") +
                         ": field 'tasks' must be an array\n"),
              std::string::npos);
    EXPECT_NE(r.err.find("Warning: Unknown field 'unknown' in " + (dir / "a/trelv.json") + "\n"),
              std::string::npos);
    // The search is case-sensitive, so the "Warning:" lines above do not match; an upper-case log
    // level would.
    EXPECT_EQ(r.err.find("WARN"), std::string::npos);
    EXPECT_NE(r.out.find("Found repository 'demo' at " + dir.path() + "\n"), std::string::npos);
    // root, a, bad (node_modules, its x, .git and objects are not walked)
    EXPECT_NE(r.out.find("Discovered 1 packages (3 dirs visited, 2 skipped)\n"), std::string::npos);
}

// What a run walks: the skip-listed directories outside the packages (a large
// node_modules at the root, .git, a dist) are neither opened nor stat'ed, on a first
// run, an up-to-date run or a dry run; only -v enters them, for its count, and then
// lists them without a stat of any file.
TEST(CliViews, SkippedDirectoriesAreNotTouched) {
    if (std::system("strace -V >/dev/null 2>&1") != 0) SKIP_UNLESS_PRESENT(false, "strace");
    TempDir dir;
    make_repo(dir, {{"a", R"({"name":"a","tasks":[{"name":"build","script":"true"}]})"}});
    dir.write("a/src/a.ts", "a");
    for (int d = 0; d < 20; ++d)
        for (int f = 0; f < 10; ++f) dir.write(fmt::format("node_modules/dep{}/lib/m{}.js", d, f), "m");
    dir.write(".git/objects/aa/object", "o");
    dir.write("dist/bundle.js", "b");
    auto traced = [&](const std::string& args) {
        std::string log = dir / "trace.log";
        std::string command = fmt::format(
            "cd '{}' && ASAN_OPTIONS=detect_leaks=0 strace -f -qq -e "
            "trace=openat,open,newfstatat,statx,stat,lstat -o '{}' '{}' {} "
            ">/dev/null 2>&1",
            dir.path(), log, trelv_binary(), args);
        EXPECT_EQ(std::system(command.c_str()), 0) << args;
        std::string text = dir.read("trace.log");
        std::filesystem::remove(log);
        return text;
    };
    for (const char* args : {":build", ":build", "-n :build", "--list"}) {
        std::string trace = traced(args);
        for (const char* skipped : {"/node_modules", "/.git/", "/dist"})
            EXPECT_EQ(trace.find(skipped), std::string::npos) << args << ": " << skipped;
    }
    std::string verbose = traced("-v :build");
    EXPECT_NE(verbose.find("/node_modules/dep3/lib"), std::string::npos);
    // Entered for the count alone: its directories opened, none of its files stat'ed.
    std::istringstream lines(verbose);
    std::set<std::string> opened;
    for (std::string line; std::getline(lines, line);) {
        if (line.find("/node_modules") != std::string::npos) {
            EXPECT_NE(line.find("O_DIRECTORY"), std::string::npos) << line;
        }
        if (line.find("\"m") != std::string::npos) ADD_FAILURE() << line;  // a file of node_modules
    }
    auto r = run_trelv({"-v", ":build"}, {dir.path()});
    EXPECT_NE(r.out.find("Discovered 1 packages (3 dirs visited, 3 skipped)\n"), std::string::npos) << r.out;
}

// Fixture with the chain app -> web -> lib and the unrelated solo. The framework creates a new
// object for each test, so dir_ is a new directory and no recorded state carries over; runs within
// one test do share it.
class CliRun : public ::testing::Test {
  protected:
    void SetUp() override {
        make_repo(
            dir_,
            {{"lib", R"({"name":"lib","tasks":[{"name":"build","script":"echo lib-build"}]})"},
             {"web", R"({"name":"web","tasks":[
                             {"name":"build","script":"echo web-build; echo web-err >&2","deps":["lib:build"]},
                             {"name":"lint","script":"echo lint","always_run":true}]})"},
             {"app",
              R"({"name":"app","tasks":[{"name":"build","script":"echo app-build","deps":["web:build"]}]})"},
             {"solo", R"({"name":"solo","tasks":[{"name":"build","script":"echo solo"}]})"}});
    }
    RunResult run(std::vector<std::string> args) { return run_trelv(args, {dir_.path()}); }
    TempDir dir_;
};

TEST_F(CliRun, RunsDependenciesFirstAndRecords) {
    auto r = run({"app:build"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Only app:build was named, but its dependencies run first, deepest one first. The three echo
    // lines follow each other directly, so the [OK] lines must come after them and not in between.
    EXPECT_EQ(r.out.find("\nRunning tasks\nlib-build\nweb-build\napp-build\n"), 0u) << r.out;
    EXPECT_NE(r.out.find("[OK] lib:build ("), std::string::npos);
    EXPECT_NE(r.out.find("\nSummary\n[OK] 3 task(s) completed in "), std::string::npos);
    // What a task writes to standard error is passed through to the tool's own. Comparing the
    // whole stream also shows that a successful run adds nothing to it.
    EXPECT_EQ(r.err, "web-err\n");
    std::string state = dir_.read(".trelvanic/state.json");
    // Packages that ran only as dependencies are recorded as well; solo took no part and must be
    // absent.
    for (const char* name : {"\"lib\"", "\"web\"", "\"app\""}) EXPECT_NE(state.find(name), std::string::npos);
    EXPECT_EQ(state.find("\"solo\""), std::string::npos);

    auto again = run({"app:build"});
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out, "All tasks up to date. Nothing to do.\n");
    // A dry run with nothing to do prints the heading with an empty list, not the "up to date"
    // sentence of a real run.
    EXPECT_EQ(run({"-n", "app:build"}).out, "\nTasks to run (dry-run)\n");

    // The new file makes web dirty and app with it, and solo has never been built: 3 packages. The
    // two names given match 2 tasks, and adding lib:build and web:build resolves 4. lib is still
    // clean, so lib-build is missing from the output expected below.
    dir_.write("web/new.txt", "");
    auto touched = run({"-v", "app:build", "solo:build"});
    EXPECT_NE(
        touched.out.find(
            "Matched 2 task(s)\nResolved 4 task(s) in dependency order\n3 package(s) need rebuilding\n"),
        std::string::npos)
        << touched.out;
    EXPECT_NE(touched.out.find("\nRunning tasks\nsolo\nweb-build\napp-build\n"), std::string::npos)
        << touched.out;
    EXPECT_NE(touched.out.find("Updated build state\n"), std::string::npos);

    std::string before = dir_.read(".trelvanic/state.json");
    // --force runs even the clean lib, but must leave the state file byte for byte as it was.
    auto forced = run({"--force", "app:build"});
    EXPECT_EQ(forced.status, 0);
    EXPECT_NE(forced.out.find("lib-build"), std::string::npos);
    EXPECT_EQ(dir_.read(".trelvanic/state.json"), before);
    // The preceding runs left these packages up to date, so without --force this list would be
    // empty, as in the earlier dry run.
    auto forced_dry = run({"--force", "-n", "app:build"});
    EXPECT_EQ(
        forced_dry.out,
        "\nTasks to run (dry-run)\n-> lib:build [dry-run]\n-> web:build [dry-run]\n-> app:build [dry-run]\n");
}

// A package built by one task is not done for its others: each task without outputs
// runs until it has succeeded since the package last changed.
TEST(CliTaskRecord, EveryTaskRunsUntilItHasSucceededSinceThePackageChanged) {
    TempDir dir;
    auto run = [&dir](std::vector<std::string> args) { return run_trelv(args, {dir.path()}); };
    make_repo(dir, {{"a", R"({"name":"a","tasks":[
        {"name":"build","script":"echo a-build"},
        {"name":"test","script":"echo a-test","deps":["build"]},
        {"name":"lint","script":"echo a-lint"}]})"}});
    struct Step {
        std::vector<std::string> args;
        std::string ran;  // the tasks' output, in order; empty: nothing ran
    } steps[] = {
        {{"a:build"}, "a-build\n"}, {{"a:test"}, "a-test\n"},  // build is done; test never ran
        {{"a:test"}, ""},           {{"a:build"}, ""},
        {{"lint"}, "a-lint\n"},     {{"a:test", "lint"}, ""},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.args.back());
        auto r = run(step.args);
        EXPECT_EQ(r.status, 0) << r.err;
        if (step.ran.empty()) {
            EXPECT_EQ(r.out, "All tasks up to date. Nothing to do.\n");
        } else {
            EXPECT_EQ(r.out.find("\nRunning tasks\n" + step.ran), 0u) << r.out;
        }
    }
    // An edit makes every task stale again, and only the one that runs is done after.
    dir.write("a/src.txt", "x");
    auto edited = run({"a:build"});
    EXPECT_EQ(edited.out.find("\nRunning tasks\na-build\n"), 0u) << edited.out;
    auto plan = nlohmann::json::parse(run({"-n", "--json", ":test", ":lint"}).out);
    EXPECT_EQ(plan["tasks"], nlohmann::json({"a:lint", "a:test"})) << plan;
    EXPECT_EQ(plan["task_reasons"]["a:test"], "never succeeded since the package changed") << plan;
    EXPECT_EQ(plan["packages"][0]["reason"], "UpToDate");
    auto explained = run({"-n", "--explain", "a:test"});
    EXPECT_NE(explained.out.find("a:test: never succeeded since the package changed"), std::string::npos)
        << explained.out;
    // A failed run records nothing: the test is still to be run.
    dir.write("a/trelv.json", R"({"name":"a","tasks":[
        {"name":"build","script":"echo a-build"},
        {"name":"test","script":"exit 3","deps":["build"]},
        {"name":"lint","script":"echo a-lint"}]})");
    EXPECT_EQ(run({"a:test"}).status, 1);
    EXPECT_EQ(run({"-n", "a:test"}).out,
              "\nTasks to run (dry-run)\n-> a:build [dry-run]\n-> a:test [dry-run]\n");
}

// The second run starts with nothing changed, so only the always_run flag of web:lint can make it
// run again.
TEST_F(CliRun, AlwaysRunTaskRunsWhenUpToDate) {
    ASSERT_EQ(run({"web:lint"}).status, 0);
    auto again = run({"web:lint"});
    EXPECT_NE(again.out.find("\nRunning tasks\nlint\n"), std::string::npos) << again.out;
}

TEST_F(CliRun, FailingTaskStopsTheRunAndRecordsNothing) {
    // Adds package f to the directory SetUp filled. The \n in the printf text is a JSON escape, so
    // the script holds real line breaks inside the single quotes.
    make_repo(dir_, {{"f", R"({"name":"f","tasks":[
        {"name":"one","script":"echo one"},
        {"name":"two","script":"echo out; printf 'bad\nworse\n' >&2; exit 2","deps":["one"]},
        {"name":"three","script":"echo three > three.txt","deps":["two"]}]})"}});
    auto r = run({"f:three"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("[OK] f:one ("), std::string::npos);
    // Scripts run in their package's directory, so three.txt would appear under f if the dependent
    // of the failed task had been started.
    EXPECT_FALSE(dir_.exists("f/three.txt"));
    // The failing task's error text appears twice: first as it was written, then indented under
    // its [FAIL] line. The counts are 1 and 1 although three tasks were due, because f:three was
    // never started and is in neither.
    EXPECT_NE(r.err.find("bad\nworse\n[FAIL] f:two (exit code 2)\n  bad\n  worse\n[FAIL] 1 task(s) "
                         "succeeded, 1 failed in "),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.out.find("\nSummary\n"), std::string::npos);
    // A task that fails is reported by its [FAIL] lines; the "Error:" prefix belongs to failures
    // of the tool itself, as in RunnerErrorEndsWithoutSummary.
    EXPECT_EQ(r.err.find("Error:"), std::string::npos);
    // Not even f:one, which succeeded, is recorded once the run has failed.
    EXPECT_FALSE(dir_.exists(".trelvanic/state.json"));
}

TEST_F(CliRun, ReferenceAndDependencyErrors) {
    make_repo(dir_,
              {{"broken",
                R"({"name":"broken","tasks":[{"name":"x","script":"touch ran","deps":["ghost:build"]}]})"},
               {"cyc", R"({"name":"cyc","tasks":[{"name":"a","script":"touch ran","deps":["a"]}]})"}});
    struct Case {
        std::string ref;
        std::string error;
    } cases[] = {
        {"a:b:c", "Error: Task name parse error: task reference cannot contain multiple colons\n"},
        {"web:", "Error: Task name parse error: task name cannot be empty\n"},
        {"nosuch:build", "Error: Task 'build' not found in package 'nosuch'\n"},
        {"nosuchtask", "Error: No runnable tasks matched the given criteria\n"},
        {"broken:x",
         "Error: Package 'ghost' not found\nHint: 'broken:x' in broken/trelv.json depends on 'ghost:build': "
         "no "
         "package is named 'ghost'\n"},
        {"cyc:a", "Error: Circular dependency detected: cyc:a\nCycle: cyc:a -> cyc:a\n"},
    };
    for (const auto& c : cases) {
        auto r = run({c.ref});
        EXPECT_EQ(r.status, 1) << c.ref;
        EXPECT_EQ(r.err, c.error) << c.ref;
        EXPECT_EQ(r.out, "") << c.ref;
    }
    EXPECT_FALSE(dir_.exists("broken/ran"));
    EXPECT_FALSE(dir_.exists("cyc/ran"));
}

TEST_F(CliRun, ABareDependencyDeclaredTwiceGoesByPathWithAWarning) {
    // Created in reverse order: the listing order of the directories must not matter.
    make_repo(dir_, {{"zzz", R"({"name":"zzz","tasks":[{"name":"lint","script":"echo zzz-lint"}]})"}});
    // The new web spec replaces the one from SetUp and with it web:lint, which leaves aaa and zzz
    // as the only packages declaring lint.
    make_repo(dir_,
              {{"aaa", R"({"name":"aaa","tasks":[{"name":"lint","script":"echo aaa-lint"}]})"},
               {"zzz", R"({"name":"zzz","tasks":[{"name":"lint","script":"echo zzz-lint"}]})"},
               {"web", R"({"name":"web","tasks":[{"name":"build","script":"true","deps":["lint"]}]})"}});
    auto r = run({"web:build"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("aaa-lint"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("zzz-lint"), std::string::npos) << r.out;
    EXPECT_EQ(r.err,
              "Warning: task 'web:build' depends on 'lint', which several packages declare: 'aaa:lint' was "
              "chosen (the first by path); also 'zzz:lint'\n");
}

TEST_F(CliRun, RunnerErrorEndsWithoutSummary) {
    // Tasks are started through the program named in SHELL. One that cannot be started is an
    // execution error without a summary, unlike a script that starts and exits with a failure
    // status.
    auto r = run_trelv({"solo:build"}, {dir_.path(), "", {{"SHELL", "/nonexistent/shell"}}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("Error: Execution error for task 'solo:build': ", 0), 0u) << r.err;
    EXPECT_EQ(r.out.find("Summary"), std::string::npos);
}

}  // namespace
}  // namespace trelvanic::testing

namespace trelvanic::testing {
namespace {

TEST(CliJson, ListInspectAndPlanAreDocuments) {
    TempDir dir;
    make_repo(dir, {{"lib", R"({"name":"lib","tasks":[{"name":"build","script":"make"}]})"},
                    {"web", R"({"name":"web","tasks":[{"name":"build","script":"x","deps":["lib:build"]},
                                                      {"name":"lint","script":"y","always_run":true}]})"}});
    auto list = run_trelv({"--list", "--json", "-v"}, {dir.path()});
    ASSERT_EQ(list.status, 0) << list.err;
    // parse throws on anything before or after the document, so this also checks that -v puts no
    // extra lines on standard output when --json is given.
    auto doc = nlohmann::json::parse(list.out);
    EXPECT_EQ(doc["tasks"].size(), 3u);
    // Packages are picked by name, so the order in which they are listed is left open.
    for (const auto& p : doc["packages"]) {
        if (p["name"] == "web") {
            EXPECT_EQ(p["path"], "web");
            EXPECT_EQ(p["tasks"][0]["deps"], nlohmann::json::array({"lib:build"}));
            EXPECT_EQ(p["tasks"][1]["always_run"], true);
        }
    }
    auto inspect = nlohmann::json::parse(run_trelv({"--inspect", "--json"}, {dir.path()}).out);
    // Each package directory holds nothing but its trelv.json, hence one file.
    for (const auto& p : inspect["packages"]) EXPECT_EQ(p["files"], 1);

    auto plan = nlohmann::json::parse(run_trelv({"-n", "--json", "web:build", "web:lint"}, {dir.path()}).out);
    // The array is compared in order: lib:build has to come before web:build, and web:lint, which
    // depends on nothing, comes first although it was named last.
    EXPECT_EQ(plan["tasks"], nlohmann::json::array({"web:lint", "lib:build", "web:build"}));
    // Listing, inspecting and planning record nothing, so every package still counts as never
    // built.
    for (const auto& p : plan["packages"]) EXPECT_EQ(p["reason"], "NeverBuilt");

    // Errors stay plain text on standard error even with --json, and standard output is left empty
    // rather than holding half a document.
    auto error = run_trelv({"-n", "--json", "web:nope"}, {dir.path()});
    EXPECT_EQ(error.status, 1);
    EXPECT_EQ(error.out, "");
    EXPECT_EQ(error.err.rfind("Error: ", 0), 0u);
    // --json is refused for a real run as a usage error.
    EXPECT_EQ(run_trelv({"--json", "web:build"}, {dir.path()}).status, 2);
}

// The members a task may have beyond its name, script, deps and always_run show in
// --list --json and in MCP get_task_info and list_tasks, each only where the task sets
// it: a repository without them answers as before.
TEST(CliJson, TaskSettingsShowOnlyWhereSet) {
    TempDir dir;
    make_repo(dir, {{"web", R"({"name":"web","tasks":[
                   {"name":"build","script":"x","outputs":["dist/**"],"inputs":["src/**"],"env":["MODE"],"pool":"db"},
                   {"name":"test","script":"t","outputs":[]},
                   {"name":"serve","script":"s","persistent":true,"ready_when":{"port":8080,"timeout_s":5}},
                   {"name":"plain","script":"p"}]})"}},
              R"({"name":"demo","pools":{"db":1}})");
    auto doc = nlohmann::json::parse(run_trelv({"--list", "--json"}, {dir.path()}).out);
    const auto& tasks = doc["packages"][0]["tasks"];
    EXPECT_EQ(
        tasks[0].dump(),
        R"({"always_run":false,"deps":[],"env":["MODE"],"inputs":["src/**"],"name":"build","outputs":["dist/**"],"pool":"db","script":"x"})");
    EXPECT_EQ(tasks[1].dump(), R"({"always_run":false,"deps":[],"name":"test","outputs":[],"script":"t"})");
    EXPECT_EQ(
        tasks[2].dump(),
        R"({"always_run":false,"deps":[],"name":"serve","persistent":true,"ready_when":{"port":8080,"timeout_s":5},"script":"s"})");
    EXPECT_EQ(tasks[3].dump(), R"({"always_run":false,"deps":[],"name":"plain","script":"p"})");

    std::string input =
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_task_info","arguments":{"package":"web","task":"build"}}})"
        "\n"
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"list_tasks","arguments":{"package":"web"}}})"
        "\n";
    auto mcp = run_trelv({"--mcp"}, {dir.path(), input, {}});
    std::size_t nl = mcp.out.find('\n');
    auto info = nlohmann::json::parse(
        nlohmann::json::parse(mcp.out.substr(0, nl))["result"]["content"][0]["text"].get<std::string>());
    EXPECT_EQ(info["outputs"], nlohmann::json::array({"dist/**"}));
    EXPECT_EQ(info["pool"], "db");
    auto listed = nlohmann::json::parse(nlohmann::json::parse(mcp.out.substr(
        nl + 1, mcp.out.find('\n', nl + 1) - nl - 1))["result"]["content"][0]["text"]
                                            .get<std::string>());
    ASSERT_EQ(listed.size(), 4u);
    EXPECT_EQ(listed[2]["ready_when"]["port"], 8080);
    EXPECT_FALSE(listed[3].contains("outputs"));
}

// A view of one package that names none still prints what it did, and says so.
TEST(CliViews, APackageViewNamingNoPackageWarnsAndFails) {
    TempDir dir;
    make_repo(dir, {{"web", R"({"name":"web","tasks":[{"name":"build","script":"x"}]})"}});
    for (const auto& args : {std::vector<std::string>{"--list", "--list-package", "nope"},
                             std::vector<std::string>{"--inspect", "--inspect-package", "nope"}}) {
        RunResult r = run_trelv(args, {dir.path()});
        EXPECT_EQ(r.status, 1) << args[1];
        EXPECT_EQ(r.err, "Warning: no package is named 'nope'\n") << args[1];
    }
    EXPECT_EQ(run_trelv({"--list", "--list-package", "web"}, {dir.path()}).status, 0);
}

}  // namespace
}  // namespace trelvanic::testing
