#include "tasks/filter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "tasks/upstream.hpp"

namespace trelvanic::tasks {
namespace {

Package pkg(std::string name, std::string path, std::vector<Task> tasks,
            std::vector<std::string> depends_on = {}) {
    Package p;
    p.name = std::move(name);
    p.path = std::move(path);
    p.tasks = std::move(tasks);
    p.depends_on = std::move(depends_on);
    return p;
}

Task task(std::string name, std::vector<std::string> deps = {}) {
    return Task{std::move(name), "true", false, std::move(deps)};
}

// ui and api depend on util through their manifests, web on ui; tools on nothing, but
// its release task names web:build.
std::vector<Package> repo() {
    return {
        pkg("@acme/util", "packages/util", {task("build"), task("test", {"build"})}),
        pkg("@acme/ui", "packages/ui", {task("build", {"^build"}), task("test", {"build"})}, {"@acme/util"}),
        pkg("api", "apps/api", {task("build", {"^build"})}, {"@acme/util"}),
        pkg("web", "apps/web", {task("build", {"^build", "^lint"}), task("lint")}, {"@acme/ui"}),
        pkg("tools", "tools", {task("release", {"web:build", "^build"}), task("^odd")}),
        pkg("", "", {task("check", {"^build"})}),
    };
}

TEST(Upstream, CaretDepsNameTheTaskInEachPackageDependedOn) {
    auto packages = repo();
    expand_upstream_deps(packages);
    std::map<std::string, std::vector<std::string>> deps;
    for (const auto& p : packages)
        for (const auto& t : p.tasks) deps[p.effective_name() + ":" + t.name] = t.deps;
    EXPECT_EQ(deps["@acme/util:build"], std::vector<std::string>{});
    EXPECT_EQ(deps["@acme/ui:build"], std::vector<std::string>{"@acme/util:build"});
    // No package web depends on has lint: the entry stands for nothing.
    EXPECT_EQ(deps["web:build"], std::vector<std::string>{"@acme/ui:build"});
    // A package:task reference makes its package one this package depends on.
    EXPECT_EQ(deps["tools:release"], (std::vector<std::string>{"web:build"}));
    EXPECT_EQ(deps[":check"], std::vector<std::string>{});
    // A package whose name no reference can hold is passed over.
    auto odd = repo();
    odd.push_back(pkg("odd:name", "odd", {task("build")}));
    odd[1].depends_on.push_back("odd:name");
    expand_upstream_deps(odd);
    EXPECT_EQ(odd[1].tasks[0].deps, std::vector<std::string>{"@acme/util:build"});
    // A deps entry that names a declared task literally stays as it is.
    auto literal = repo();
    literal[0].tasks[0].deps = {"^odd"};
    expand_upstream_deps(literal);
    EXPECT_EQ(literal[0].tasks[0].deps, std::vector<std::string>{"^odd"});
}

TEST(Filter, ParsesEachFormAndRejectsWhatIsNone) {
    struct Case {
        const char* text;
        bool exclude, dependents, dependencies;
        const char* pattern;
        std::optional<std::string> since;
    } cases[] = {
        {"web", false, false, false, "web", {}},
        {"@acme/*", false, false, false, "@acme/*", {}},
        {"./apps/*", false, false, false, "./apps/*", {}},
        {"...web", false, true, false, "web", {}},
        {"web...", false, false, true, "web", {}},
        {"...web...", false, true, true, "web", {}},
        {"[origin/main]", false, false, false, "", "origin/main"},
        {"...[HEAD~2]", false, true, false, "", "HEAD~2"},
        {"web[main]...", false, false, true, "web", "main"},
        {"!./tools", true, false, false, "./tools", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto f = parse_filter(c.text);
        ASSERT_TRUE(f) << f.error().message();
        EXPECT_EQ(f->exclude, c.exclude);
        EXPECT_EQ(f->dependents, c.dependents);
        EXPECT_EQ(f->dependencies, c.dependencies);
        EXPECT_EQ(f->pattern, c.pattern);
        EXPECT_EQ(f->since, c.since);
    }
    for (const char* bad :
         {"", "!", "...", "[]", "web]", "[main]web", "./a/../b", "a}", "{a}b", "{a/../b}"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_filter(bad));
    }
}

// Which packages each set of filters selects, with the changes a revision would show.
TEST(Filter, SelectsTheUnionLessTheExclusions) {
    auto packages = repo();
    expand_upstream_deps(packages);
    ChangedFiles changed = [](const std::string& rev) -> Result<std::vector<std::string>> {
        if (rev == "main") return std::vector<std::string>{"packages/util/src/a.ts", "README.md"};
        if (rev == "nothing") return std::vector<std::string>{};
        return std::unexpected(RunnerError::state("git revision '" + rev + "' does not exist"));
    };
    struct Case {
        std::vector<std::string> filters;
        std::vector<std::string> selected;  // sorted
    } cases[] = {
        {{"web"}, {"web"}},
        {{"@acme/*"}, {"@acme/ui", "@acme/util"}},
        {{"./apps/*"}, {"api", "web"}},
        {{"web..."}, {"@acme/ui", "@acme/util", "web"}},
        {{"...@acme/ui"}, {"@acme/ui", "tools", "web"}},
        {{"web", "api"}, {"api", "web"}},
        {{"!./apps/*"}, {"", "@acme/ui", "@acme/util", "tools"}},
        {{"...@acme/util", "!web"}, {"@acme/ui", "@acme/util", "api", "tools"}},
        // A file no package's folder holds belongs to the root's package.
        {{"[main]"}, {"", "@acme/util"}},
        {{"...[main]"}, {"", "@acme/ui", "@acme/util", "api", "tools", "web"}},
        {{"./apps/*[main]"}, {}},
        {{"...[nothing]"}, {}},
        // As the package managers write them: no scope, ^ without the named, {dir}.
        {{"util"}, {"@acme/util"}},
        {{"ui..."}, {"@acme/ui", "@acme/util"}},
        {{"web^..."}, {"@acme/ui", "@acme/util"}},
        {{"...^@acme/ui"}, {"tools", "web"}},
        {{"...^util", "!tools"}, {"@acme/ui", "api", "web"}},
        {{"{apps/*}"}, {"api", "web"}},
        {{"{./apps/web/}"}, {"web"}},
        {{"a*{apps/*}"}, {"api"}},
        {{"...{packages/ui}"}, {"@acme/ui", "tools", "web"}},
        {{"{packages/*}[main]"}, {"@acme/util"}},
    };
    for (const auto& c : cases) {
        std::vector<PackageFilter> filters;
        for (const auto& text : c.filters) filters.push_back(*parse_filter(text));
        auto got = filter_packages(filters, packages, changed);
        ASSERT_TRUE(got) << got.error().message();
        std::vector<std::string> sorted(got->begin(), got->end());
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sorted, c.selected) << ::testing::PrintToString(c.filters);
    }
    // A name that is no package's is a mistake, not an empty selection; a revision git
    // does not know is git's error.
    auto typo = filter_packages({*parse_filter("wbe")}, packages, changed);
    ASSERT_FALSE(typo);
    EXPECT_EQ(typo.error().message(),
              "Configuration error in --filter: 'wbe': no package is named so or lies there");
    EXPECT_EQ(typo.error().hints, std::vector<std::string>{"did you mean 'web'?"});
    // A name without its scope must name one package.
    auto two = packages;
    two.push_back(pkg("@other/util", "other/util", {task("build")}));
    auto ambiguous = filter_packages({*parse_filter("util")}, two, changed);
    ASSERT_FALSE(ambiguous);
    EXPECT_EQ(
        ambiguous.error().hints,
        std::vector<std::string>{"several scoped packages are named so: '@acme/util' or '@other/util'"});
    auto unknown = filter_packages({*parse_filter("[nosuch]")}, packages, changed);
    ASSERT_FALSE(unknown);
    EXPECT_NE(unknown.error().message().find("'nosuch' does not exist"), std::string::npos);
}

}  // namespace
}  // namespace trelvanic::tasks
