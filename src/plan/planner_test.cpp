// The planner on small repositories, without running anything: what becomes of each
// task and why, as every view reads it.
#include "plan/planner.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <unordered_map>
#include <vector>

#include "cache/plan.hpp"
#include "state/state_file.hpp"
#include "support/fixture.hpp"

namespace trelvanic::plan {
namespace {

using trelvanic::testing::TempDir;

// The task cache turned off: the plan keys cacheable tasks but looks into no store.
class NoStores final : public CacheAccess {
  public:
    Result<CacheStores> stores() override { return CacheStores{}; }
};

// lib:build is cacheable; web:build needs it; web:e2e needs the server api:serve.
void write_repository(const TempDir& dir) {
    dir.write("trelvanic.json", R"({"name": "demo"})");
    dir.write("lib/trelv.json", R"({"name":"lib","tasks":[
        {"name":"build","outputs":[],"inputs":["src/**"],"script":"never run"}]})");
    dir.write("lib/src/a.txt", "a");
    dir.write("web/trelv.json", R"({"name":"web","tasks":[
        {"name":"build","deps":["lib:build"],"script":"never run"},
        {"name":"e2e","deps":["api:serve","build"],"script":"never run"}]})");
    dir.write("web/index.txt", "i");
    dir.write("api/trelv.json", R"({"name":"api","tasks":[
        {"name":"serve","persistent":true,"script":"never run"}]})");
}

struct Planned {
    discovery::DiscoveryResult found;
    RunPlan plan;
};

// Discovers as a run does and plans `request`.
Planned plan_of(const TempDir& dir, const RunRequest& request) {
    ChangeSources sources;
    sources.store = state::NaiveStateProvider::load(state::state_file_path(dir.path()));
    std::unordered_map<std::string, std::int64_t> limits;
    if (*sources.store) limits = state::time_limits(**sources.store);
    auto found = discovery::discover_packages(
        dir.path(), {.mod_times = true, .time_limits = &limits, .file_lists = false, .keep_tree = true});
    EXPECT_TRUE(found) << found.error().message();
    NoStores cache;
    auto plan = plan_run(request, *found, sources, cache);
    EXPECT_TRUE(plan) << plan.error().message();
    return {std::move(*found), std::move(*plan)};
}

// Records the plan's tasks as a run that ran every one of them well would.
void record_success(const TempDir& dir, const Planned& p) {
    std::vector<const Package*> packages;
    for (const auto& pkg : p.found.packages) packages.push_back(&pkg);
    state::TaskSuccesses successes;
    for (const auto& t : p.plan.ordered) {
        if (!t.task.persistent) successes.tasks[t.package].push_back(t.task.name);
    }
    ASSERT_TRUE(state::record_built(dir.path(), packages, {}, {}, &successes));
    std::vector<const cache::TaskManifest*> manifests;
    std::vector<std::size_t> succeeded;
    for (std::size_t i = 0; i < p.plan.ordered.size(); ++i) {
        const auto& m = p.plan.keys.manifests[i];
        manifests.push_back(m ? &*m : nullptr);
        if (m) succeeded.push_back(i);
    }
    std::vector<std::optional<std::vector<cache::ManifestFile>>> outputs(p.plan.ordered.size());
    ASSERT_TRUE(cache::record_keys(dir.path(), p.plan.ordered, manifests, outputs, succeeded, {}));
}

// "task=verdict" for each row, in order.
std::string rows_of(const RunPlan& plan) {
    std::string out;
    for (const auto& row : plan.rows)
        out += (out.empty() ? "" : " ") + row.task + "=" + verdict_name(row.verdict);
    return out;
}

// "package=reason", by name.
std::string packages_of(const RunPlan& plan) {
    std::vector<std::string> each;
    for (const auto& v : plan.packages) each.push_back(v.package + "=" + v.reason);
    std::sort(each.begin(), each.end());
    std::string out;
    for (const auto& e : each) out += (out.empty() ? "" : " ") + e;
    return out;
}

// A file newer than the last recorded build.
void touch_later(const TempDir& dir, const std::string& rel) {
    dir.set_mtime(rel, static_cast<long long>(std::time(nullptr)) + 100);
}

TEST(Planner, RowsAndPackageVerdictsFollowChangeDetectionAndKeys) {
    struct Case {
        const char* what;
        // After one recorded run of everything: what changes (a file to touch, or to
        // write anew), and the request.
        std::string touch, edit;
        RunRequest request;
        std::string rows, packages;
    };
    RunRequest build{.task_names = {"web:build"}, .concurrency = 2};
    RunRequest filtered = build;
    filtered.task_names = {"build"};
    filtered.filters = {"lib"};
    RunRequest forced = build;
    forced.force = true;
    const std::vector<Case> cases = {
        {"nothing changed: every task is up to date, by key or by package", "", "", build,
         "lib:build=up_to_date_by_key web:build=up_to_date_by_package",
         "api=UpToDate lib=UpToDate web=UpToDate"},
        {"a touched input with the same content: its package needs no rebuild, by key", "lib/src/a.txt", "",
         build, "lib:build=up_to_date_by_key web:build=runs",
         "api=UpToDate lib=UpToDateByKey web=DependencyDirty"},
        {"an edited input: the cacheable task runs, and so does its dependent", "", "lib/src/a.txt", build,
         "lib:build=runs web:build=runs", "api=UpToDate lib=FilesModified web=DependencyDirty"},
        {"a file of the dependent only: the dependency stays up to date by key", "web/index.txt", "", build,
         "lib:build=up_to_date_by_key web:build=runs", "api=UpToDate lib=UpToDate web=FilesModified"},
        {"a filter keeps the packages it selects", "", "lib/src/a.txt", filtered, "lib:build=runs",
         "api=UpToDate lib=FilesModified web=DependencyDirty"},
        {"--force runs every task whatever changed", "", "", forced, "lib:build=runs web:build=runs",
         "api=Forced lib=Forced web=Forced"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        write_repository(dir);
        RunRequest all = build;
        record_success(dir, plan_of(dir, all));
        if (!c.touch.empty()) touch_later(dir, c.touch);
        if (!c.edit.empty()) {
            dir.write(c.edit, "changed");
            touch_later(dir, c.edit);
        }
        auto p = plan_of(dir, c.request);
        EXPECT_EQ(rows_of(p.plan), c.rows);
        EXPECT_EQ(packages_of(p.plan), c.packages);
        EXPECT_TRUE(p.plan.notes.empty() || p.plan.notes.front().kind == PlanNote::Kind::Info);
    }
}

TEST(Planner, ExplainsWhereItDecidesAndWaitsAreRows) {
    TempDir dir;
    write_repository(dir);
    RunRequest request{.task_names = {"web:build"}, .explain = true, .concurrency = 2};
    record_success(dir, plan_of(dir, request));
    dir.write("lib/src/a.txt", "changed");
    touch_later(dir, "lib/src/a.txt");
    auto p = plan_of(dir, request);
    ASSERT_EQ(p.plan.rows.size(), 2u);
    const auto& lib = p.plan.rows[0];
    const auto& web = p.plan.rows[1];
    EXPECT_EQ(lib.cache, cache::CacheLookup::Off);
    ASSERT_FALSE(lib.reasons.empty());
    EXPECT_NE(lib.reasons.front().find("src/a.txt"), std::string::npos) << lib.reasons.front();
    EXPECT_EQ(web.waits, (std::vector<std::size_t>{0}));
    EXPECT_TRUE(web.selected);
    EXPECT_FALSE(lib.selected);
    // The rows' reasons are the explanations --explain prints.
    ASSERT_EQ(p.plan.explanations.size(), 2u);
    EXPECT_EQ(p.plan.explanations[0].reasons, lib.reasons);
}

TEST(Planner, LongRunningTasksAreRefusedOrSkippedAsTheRunWouldBe) {
    struct Case {
        const char* what;
        unsigned concurrency;
        bool edit_web;
        std::string rows;
        std::string refusal;  // a piece of its message; empty: none
    };
    const std::vector<Case> cases = {
        {"a server and the task that needs it want two slots: -j 1 is refused", 1, true,
         "api:serve=refused lib:build=up_to_date_by_key web:build=refused web:e2e=refused",
         "the run needs -j 2 or more, and has -j 1"},
        {"with -j 2 they run", 2, true,
         "api:serve=runs lib:build=up_to_date_by_key web:build=runs web:e2e=runs", ""},
        {"nothing needs the server when its dependents are up to date: it is skipped", 1, false,
         "api:serve=skipped lib:build=up_to_date_by_key web:build=up_to_date_by_package "
         "web:e2e=up_to_date_by_package",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        write_repository(dir);
        RunRequest request{.task_names = {"web:e2e"}, .concurrency = c.concurrency};
        record_success(dir, plan_of(dir, request));
        if (c.edit_web) {
            dir.write("web/index.txt", "changed");
            touch_later(dir, "web/index.txt");
        }
        auto p = plan_of(dir, request);
        EXPECT_EQ(rows_of(p.plan), c.rows);
        if (c.refusal.empty()) {
            EXPECT_FALSE(p.plan.refusal);
        } else {
            ASSERT_TRUE(p.plan.refusal);
            EXPECT_NE(p.plan.refusal->message().find(c.refusal), std::string::npos)
                << p.plan.refusal->message();
        }
    }
}

}  // namespace
}  // namespace trelvanic::plan
