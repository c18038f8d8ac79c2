/*
 * Runs short shell scripts through run_schedule and checks how each task ends, in what order tasks
 * start and what the hooks change. The inputs are parallel vectors: waits[i] holds the indexes of
 * the tasks that task i waits for. Each result is reduced to one letter, so a whole run compares
 * as a string such as "F--S". Event callbacks and hooks record what happened in local variables,
 * which are read after run_schedule returns.
 */
#include "execution/scheduler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "support/fixture.hpp"

namespace trelvanic::execution {
namespace {

using trelvanic::testing::TempDir;

struct Step {
    const char* name;
    std::string script;
    // Indexes into the steps of the same case, not names: {0, 1} waits for the first two.
    std::vector<std::size_t> waits;
};

struct Case {
    const char* what;
    std::vector<Step> steps;
    ScheduleOptions options;
    // Per task: 'S' succeeded, 'F' failed, '-' never ran.
    std::string expected;
    std::vector<std::size_t> failed;
    std::vector<std::size_t> not_run;
};

TEST(Scheduler, SettlesEveryTaskAfterFailures) {
    const std::vector<Case> cases = {
        {"all succeed, dependencies first",
         {{"a", "true", {}}, {"b", "true", {}}, {"c", "true", {0, 1}}},
         {.concurrency = 2},
         "SSS",
         {},
         {}},
        {"a failure blocks its dependents and, without --continue, everything after it",
         {{"a", "exit 3", {}}, {"b", "true", {0}}, {"c", "true", {1}}, {"d", "true", {}}},
         {.concurrency = 1},
         "F---",
         {0},
         {1, 2, 3}},
        {"with --continue the independent task still runs; the chain behind the failure does not",
         {{"a", "exit 3", {}}, {"b", "true", {0}}, {"c", "true", {1}}, {"d", "true", {}}},
         {.concurrency = 1, .keep_going = true},
         "F--S",
         {0},
         {1, 2}},
        {"a running task finishes after another fails, nothing new starts",
         {{"slow", "sleep 0.5", {}}, {"bad", "exit 1", {}}, {"late", "true", {}}},
         {.concurrency = 2},
         "SF-",
         {1},
         {2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::vector<tasks::ResolvedTask> list;
        std::vector<std::vector<std::size_t>> waits;
        for (const auto& step : c.steps) {
            // Every step runs in the same temporary directory and package, so cases differ only in
            // scripts, waits and options.
            list.push_back(tasks::ResolvedTask{Task{step.name, step.script, false, {}}, "p", dir.path(),
                                               std::string("p:") + step.name});
            waits.push_back(step.waits);
        }
        std::vector<std::size_t> started;
        ScheduleEvents events;
        events.started = [&](std::size_t i) { started.push_back(i); };
        auto outcome = run_schedule(list, waits, c.options, events);
        ASSERT_TRUE(outcome) << outcome.error().message();
        std::string states;
        // The empty result has to be tested first, since a task that never ran has nothing to
        // dereference.
        for (const auto& r : outcome->results) states += !r ? '-' : r->success ? 'S' : 'F';
        EXPECT_EQ(states, c.expected);
        EXPECT_EQ(outcome->failed, c.failed);
        EXPECT_EQ(outcome->not_run, c.not_run);
        EXPECT_EQ(outcome->interrupted_by, 0);
        // A task never starts before what it waits for.
        for (std::size_t k = 0; k < started.size(); ++k) {
            for (std::size_t w : waits[started[k]]) {
                // Searches only the tasks started before position k; find returns the end of that
                // range when w is missing. With started = {0, 1, 2}, k = 2 and w = 1, the match is
                // at position 1, not at the end position 2.
                EXPECT_NE(std::find(started.begin(), started.begin() + static_cast<std::ptrdiff_t>(k), w),
                          started.begin() + static_cast<std::ptrdiff_t>(k));
            }
        }
    }
}

// Hooks run on the tasks' slots: a result from `before` settles the task (its output
// shown as its own), `after` runs once per success before dependents start.
TEST(Scheduler, HooksSettleTasksOrFollowThemOnTheirSlots) {
    TempDir dir;
    auto task = [&](const char* name, const char* script) {
        return tasks::ResolvedTask{Task{name, script, false, {}}, "p", dir.path(), std::string("p:") + name};
    };
    // The script of "restored" would exit with 9, so a success for it can only come from the
    // before hook.
    std::vector<tasks::ResolvedTask> list = {task("restored", "exit 9"), task("runs", "echo ran"),
                                             task("plain", "true"), task("late", "echo late"),
                                             task("fails", "exit 2")};
    std::vector<std::vector<std::size_t>> waits = {{}, {}, {}, {0, 1}, {}};
    // Hooks of different tasks may overlap, so the current count and its peak are atomic.
    std::atomic<int> busy{0}, most{0};
    std::vector<int> after_calls(list.size(), 0);
    auto occupy = [&] {
        int now = ++busy;
        // A failed exchange reloads seen, so the loop ends once this count is stored or a peak at
        // least as high is already there.
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        // Holding the slot for a while gives hooks that run side by side time to overlap and show
        // up in the peak.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        --busy;
    };
    TaskHooks hooks;
    // Task 2 gets no hooks, which is why its after count stays 0.
    hooks.applies = [](std::size_t i) { return i != 2; };
    hooks.before = [&](std::size_t i) -> std::optional<ExecutionResult> {
        occupy();
        if (i != 0) return std::nullopt;
        ExecutionResult r;
        r.success = true;
        r.restored = true;
        r.stdout_text = "from cache";
        return r;
    };
    hooks.after = [&](std::size_t i, const ExecutionResult& r) {
        EXPECT_TRUE(r.success);
        occupy();
        ++after_calls[i];
    };
    std::string shown;
    std::vector<std::size_t> started;
    ScheduleEvents events;
    events.started = [&](std::size_t i) {
        started.push_back(i);
        if (i == 3) {
            EXPECT_EQ(after_calls[1], 1) << "a dependent started before its dependency was stored";
        }
    };
    events.output = [&](std::size_t i, bool, std::string_view lines) {
        shown += list[i].task.name + ": " + std::string(lines);
        return true;
    };
    auto outcome = run_schedule(list, waits, {.concurrency = 2, .keep_going = true, .hooks = &hooks}, events);
    ASSERT_TRUE(outcome) << outcome.error().message();
    std::string states;
    // R is tested before S because a restored result is a success as well.
    for (const auto& r : outcome->results) states += !r ? '-' : r->restored ? 'R' : r->success ? 'S' : 'F';
    EXPECT_EQ(states, "RSSSF");
    // Task 0 was settled by before, task 2 has no hooks and task 4 failed, which leaves one call
    // each for tasks 1 and 3.
    EXPECT_EQ(after_calls, (std::vector<int>{0, 1, 0, 1, 0}));
    // The hook's text has no line end, yet it is shown as a full line.
    EXPECT_NE(shown.find("restored: from cache\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("runs: ran\n"), std::string::npos) << shown;
    EXPECT_LE(most.load(), 2);
    // The restored task is reported as started too, although its script does not run.
    EXPECT_EQ(started.size(), list.size());
}

// A missing working directory makes the whole run return an error instead of counting as one
// failed task.
TEST(Scheduler, ATaskThatCannotStartAbandonsTheRunningOnes) {
    TempDir dir;
    std::vector<tasks::ResolvedTask> list = {
        {Task{"long", "echo $$ > long.pid; sleep 30", false, {}}, "p", dir.path(), "p:long"},
        {Task{"gone", "true", false, {}}, "p", dir / "missing", "p:gone"},
    };
    std::vector<std::vector<std::size_t>> waits = {{}, {}};
    auto start = std::chrono::steady_clock::now();
    auto outcome = run_schedule(list, waits, {.concurrency = 2}, {});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, RunnerError::Kind::InvalidWorkingDirectory);
    // The long task was stopped, not waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
}  // namespace trelvanic::execution
