#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <stdexcept>

#include "tasks/resolve.hpp"
#include "tasks/task_list.hpp"
#include "tasks/task_ref.hpp"

namespace trelvanic::tasks {
namespace {

// The path is "pkgs/" plus the name, so among these packages the order by path is the order by
// name. The name is copied first because the path still needs it.
Package pkg(std::string name, std::vector<Task> tasks) {
    Package p;
    p.name = name;
    p.path = "pkgs/" + name;
    p.tasks = std::move(tasks);
    return p;
}

// Only the name and the dependencies vary between cases; the other two values are fixed.
Task task(std::string name, std::vector<std::string> deps = {}) {
    return Task{std::move(name), "true", false, std::move(deps)};
}

TEST(TaskRef, Parses) {
    // A row with an error set is checked for that error alone; its package and task are then
    // ignored.
    struct Case {
        const char* text;
        std::optional<std::string> package;
        std::string task;
        std::optional<TaskRefError> error;
    } cases[] = {
        {"build", std::nullopt, "build", std::nullopt},
        {":build", std::nullopt, "build", std::nullopt},
        {"web:build", "web", "build", std::nullopt},
        {" build", std::nullopt, " build", std::nullopt},
        {"", {}, "", TaskRefError::Empty},
        {":", {}, "", TaskRefError::Empty},
        {"web:", {}, "", TaskRefError::Empty},
        {"::build", {}, "", TaskRefError::MultipleColons},
        {"a:b:c", {}, "", TaskRefError::MultipleColons},
    };
    for (const auto& c : cases) {
        auto r = parse_task_ref(c.text);
        if (c.error) {
            // An assertion and not an expectation: reading error() from a result that holds a
            // value is undefined.
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error(), *c.error) << c.text;
        } else {
            ASSERT_TRUE(r) << c.text;
            EXPECT_EQ(r->package, c.package) << c.text;
            EXPECT_EQ(r->task, c.task) << c.text;
        }
    }
    EXPECT_EQ(to_runner_error(TaskRefError::Empty).message(),
              "Task name parse error: task name cannot be empty");
    EXPECT_EQ(to_runner_error(TaskRefError::MultipleColons).message(),
              "Task name parse error: task reference cannot contain multiple colons");
}

// The package without a name yields ":build" and sits at the root itself, and an absolute package
// path replaces the root instead of being joined below it.
TEST(TaskList, FullNamesAndPaths) {
    Package root;
    root.path = "";
    root.tasks = {task("build")};
    Package abs;
    abs.path = "/elsewhere";
    abs.tasks = {task("x")};
    auto list = build_task_list("/repo", {pkg("web", {task("build"), task("test")}), root, abs});
    // Two tasks from web and one from each of the others; the indexes below rely on packages
    // keeping the order given.
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].full_name, "web:build");
    EXPECT_EQ(list[0].package_path, "/repo/pkgs/web");
    EXPECT_EQ(list[2].full_name, ":build");
    EXPECT_EQ(list[2].package_path, "/repo");
    EXPECT_EQ(list[3].package_path, "/elsewhere");
}

TEST(Selection, ErrorsAndRepetitions) {
    auto list =
        build_task_list("/r", {pkg("web", {task("build")}), pkg("core", {task("build"), task("test")})});
    // "build" matches web and then core in list order, and "web:build" adds web's task a second
    // time, so three entries come out of two references.
    auto sel = select_tasks({"build", "web:build"}, list);
    ASSERT_TRUE(sel);
    ASSERT_EQ(sel->size(), 3u);
    EXPECT_EQ((*sel)[0].full_name, "web:build");
    EXPECT_EQ((*sel)[1].full_name, "core:build");
    EXPECT_EQ((*sel)[2].full_name, "web:build");

    // The message depends on whether the reference names a package: with one, the task and package
    // are reported; without one, only that nothing matched. ":nosuchtask" counts as having none.
    // In the row with two bad references the first decides, so the parse error wins.
    struct Case {
        std::vector<std::string> refs;
        std::string message;
    } cases[] = {
        {{"nosuch:build"}, "Task 'build' not found in package 'nosuch'"},
        {{"web:test"}, "Task 'test' not found in package 'web'"},
        {{"nosuchtask"}, "No runnable tasks matched the given criteria"},
        {{":nosuchtask"}, "No runnable tasks matched the given criteria"},
        {{"a:b:c", "nosuch:x"}, "Task name parse error: task reference cannot contain multiple colons"},
        {{"web:"}, "Task name parse error: task name cannot be empty"},
    };
    for (const auto& c : cases) {
        auto r = select_tasks(c.refs, list);
        ASSERT_FALSE(r) << c.refs[0];
        EXPECT_EQ(r.error().message(), c.message);
    }
}

// Runs the whole chain and returns full names in run order, or a single string holding the error
// message. A failed selection is prefixed with "select: ", so it cannot pass for an error of
// resolution.
std::vector<std::string> order(const std::vector<Package>& packages, std::vector<std::string> refs) {
    auto list = build_task_list("/r", packages);
    auto sel = select_tasks(refs, list);
    if (!sel) return {"select: " + sel.error().message()};
    auto r = resolve_order(list, *sel, packages);
    if (!r) return {r.error().message()};
    std::vector<std::string> out;
    for (const auto& t : *r) out.push_back(t.full_name);
    return out;
}

// Script names hold colons (test:unit): a reference with several colons names such a
// task where one exists, and is the multiple-colons error otherwise.
TEST(Selection, TaskNamesWithColons) {
    auto list = build_task_list("/r", {pkg("a", {task("test:unit"), task("build")}),
                                       pkg("b", {task("test:unit")}), pkg("c", {task("x:y:z")})});
    struct Case {
        std::string ref;
        std::vector<std::string> selected;  // empty: the error below
        std::string message = {};
    } cases[] = {
        {"a:test:unit", {"a:test:unit"}},
        {":test:unit", {"a:test:unit", "b:test:unit"}},
        {"c:x:y:z", {"c:x:y:z"}},
        {"b:build:x", {}, "Task name parse error: task reference cannot contain multiple colons"},
        {"nosuch:test:unit", {}, "Task name parse error: task reference cannot contain multiple colons"},
        {"::test", {}, "Task name parse error: task reference cannot contain multiple colons"},
        {"test:unit", {}, "Task 'unit' not found in package 'test'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ref);
        auto r = select_tasks({c.ref}, list);
        if (c.selected.empty()) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.message);
            continue;
        }
        ASSERT_TRUE(r) << r.error().message();
        std::vector<std::string> names;
        for (const auto& t : *r) names.push_back(t.full_name);
        EXPECT_EQ(names, c.selected);
    }
    // As a dependency, and in the package graph.
    std::vector<Package> repo = {pkg("a", {task("test:unit")}), pkg("w", {task("build", {"a:test:unit"})})};
    EXPECT_EQ(order(repo, {"w:build"}), (std::vector<std::string>{"a:test:unit", "w:build"}));
}

TEST(Resolution, Cases) {
    using V = std::vector<std::string>;
    // Own task preferred; another package's task when the owner lacks it.
    std::vector<Package> repo = {pkg("core", {task("test"), task("lint")}),
                                 pkg("web", {task("build", {"test", "lint"}), task("test")})};
    EXPECT_EQ(order(repo, {"web:build"}), (V{"web:test", "core:lint", "web:build"}));
    // A missing package, a task nobody declares, an invalid reference.
    EXPECT_EQ(order({pkg("web", {task("build", {"ui:build"})})}, {"web:build"}), V{"Package 'ui' not found"});
    EXPECT_EQ(order({pkg("web", {task("build", {"nope"})})}, {"web:build"}),
              V{"Task 'nope' not found in package 'web'"});
    EXPECT_EQ(order({pkg("web", {task("build", {"a::b"})})}, {"web:build"}),
              V{"Task name parse error: task reference cannot contain multiple colons"});
    // A package that exists without the task: a mistake, stopped before anything runs.
    EXPECT_EQ(order({pkg("ui", {}), pkg("web", {task("build", {"ui:build"})})}, {"web:build"}),
              V{"Task 'build' not found in package 'ui'"});
    // Self-cycle, and a cycle with a dependent.
    EXPECT_EQ(order({pkg("web", {task("build", {"build"})})}, {"web:build"}),
              V{"Circular dependency detected: web:build\nCycle: web:build -> web:build"});
    EXPECT_EQ(order({pkg("p", {task("a", {"b"}), task("b", {"a"}), task("c", {"a"})})}, {"p:c"}),
              V{"Circular dependency detected: p:c -> p:a -> p:b\nCycle: p:a -> p:b -> p:a"});
    // Thousands left unordered: the first line names twenty of them.
    std::vector<Task> chain;
    for (int i = 0; i < 1000; ++i)
        chain.push_back(task("t" + std::to_string(i), {"t" + std::to_string((i + 1) % 1000)}));
    auto long_cycle = order({pkg("p", chain)}, {"p:t0"});
    ASSERT_EQ(long_cycle.size(), 1u);
    std::string first_line = long_cycle[0].substr(0, long_cycle[0].find('\n'));
    EXPECT_TRUE(first_line.ends_with(" -> p:t19 and 980 more")) << first_line.substr(0, 200);
    // Repetition collapses; an empty selection gives nothing.
    EXPECT_EQ(order({pkg("web", {task("build")})}, {"web:build", "build"}), V{"web:build"});
    EXPECT_EQ(order({pkg("web", {task("build")})}, {}), V{});
}

// web does not declare lint, so the choice falls between aaa and zzz. Both listing orders must
// give "aaa:lint", because pkgs/aaa sorts before pkgs/zzz.
TEST(Resolution, ABareDependencyGoesToTheFirstDeclarerByPathInEveryListingOrder) {
    Package zzz = pkg("zzz", {task("lint")});
    Package aaa = pkg("aaa", {task("lint")});
    Package web = pkg("web", {task("build", {"lint"})});
    for (const auto& repo : {std::vector<Package>{zzz, aaa, web}, std::vector<Package>{aaa, zzz, web}}) {
        EXPECT_EQ(*resolve_dep("lint", "web", repo), "aaa:lint");
        EXPECT_EQ(
            ambiguous_dependencies(repo),
            std::vector<std::string>{"task 'web:build' depends on 'lint', which several packages declare: "
                                     "'aaa:lint' was chosen (the first by path); also 'zzz:lint'"});
    }
    // The owner's own task, a single declarer and a package-qualified entry are never ambiguous.
    std::vector<Package> clear = {pkg("a", {task("lint")}),
                                  pkg("b", {task("lint", {"lint"}), task("x", {"a:lint"})}),
                                  pkg("c", {task("test", {"build"})}), pkg("d", {task("build")})};
    // b's lint names itself and so counts as the owner's own, x names its package outright, and
    // build is declared by d alone.
    EXPECT_TRUE(ambiguous_dependencies(clear).empty());
}

TEST(Resolution, DependenciesComeFirstAcrossPackages) {
    std::vector<Package> repo = {pkg("web", {task("build", {"ui:build", "core:build"})}),
                                 pkg("ui", {task("build", {"core:build"})}), pkg("core", {task("build")})};
    // web lists ui before core, but ui needs core as well, so core moves to the front and still
    // appears once.
    EXPECT_EQ(order(repo, {"web:build"}), (std::vector<std::string>{"core:build", "ui:build", "web:build"}));
}

TEST(RunDependencies, LookThroughTasksLeftOut) {
    // lib <- ui <- web, and lint beside web; ui is up to date and left out.
    std::vector<Package> packages = {pkg("lib", {task("build")}), pkg("ui", {task("build", {"lib:build"})}),
                                     pkg("web", {task("build", {"ui:build", "lint"}), task("lint")})};
    auto list = build_task_list("/r", packages);
    // Returns a copy of the entry; an unknown name throws, which fails the test at once instead of
    // running on with a wrong task.
    auto by_name = [&](const std::string& full) {
        for (const auto& t : list) {
            if (t.full_name == full) return t;
        }
        throw std::runtime_error(full);
    };
    auto ordered = resolve_order(list, {by_name("web:build")}, packages);
    ASSERT_TRUE(ordered);
    std::vector<ResolvedTask> kept;
    for (const auto& t : *ordered) {
        // Filtering must keep the order of `ordered`, which run_dependencies requires of its
        // second argument.
        if (t.package != "ui") kept.push_back(t);
    }
    auto waits = run_dependencies(*ordered, kept, packages);
    ASSERT_TRUE(waits);
    std::map<std::string, std::vector<std::string>> named;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        // The positions index `kept`, not `ordered`, so both ends of each wait are named through
        // `kept`.
        for (std::size_t w : (*waits)[i]) named[kept[i].full_name].push_back(kept[w].full_name);
        // Sorted because the order of the waits is not under test. Indexing the map here also
        // creates the entry of a task that waits for nothing, which the comparison needs for
        // lib:build and web:lint.
        std::sort(named[kept[i].full_name].begin(), named[kept[i].full_name].end());
    }
    // web:build waits for lib:build although it declares only ui:build and lint: the wait passes
    // through the missing ui task.
    EXPECT_EQ(named, (std::map<std::string, std::vector<std::string>>{
                         {"lib:build", {}}, {"web:build", {"lib:build", "web:lint"}}, {"web:lint", {}}}));
}

}  // namespace
}  // namespace trelvanic::tasks
