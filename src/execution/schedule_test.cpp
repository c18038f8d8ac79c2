// The schedule driven through a runner that only pretends: each task's part is
// written down (how many wait rounds it lasts, what it prints and when, its exit
// code), so that ordering, pools, failures, long-running tasks and interrupts are
// checked round by round, without a shell.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "execution/interrupt.hpp"
#include "execution/scheduler.hpp"
#include "execution/task_runner.hpp"

namespace trelvanic::execution {
namespace {

// What a pretend task does, counted in the runner's wait rounds from its start.
struct Part {
    int rounds = 1;  // it ends on its own after this many; -1: only when stopped
    int exit_code = 0;
    std::string prints = {};  // one line, printed at round `prints_at`
    int prints_at = 1;
    int interrupt_at = 0;  // at this round a stop arrives as Ctrl-C would (0: never)
};

class PretendRunner;

class PretendTask final : public StartedTask {
  public:
    PretendTask(PretendRunner& runner, std::string name, Part part, LineSink sink)
        : runner_(runner), name_(std::move(name)), part_(std::move(part)), sink_(std::move(sink)) {}

    void stop(int signal) override {
        if (done_) return;
        end(128 + signal, signal);
    }
    bool done() const override { return done_; }
    Result<ExecutionResult> result() override { return result_; }
    void set_sink(LineSink sink) override { sink_ = std::move(sink); }

    // One wait round; whether anything happened.
    bool advance();

  private:
    void end(int exit_code, int signal);

    PretendRunner& runner_;
    std::string name_;
    Part part_;
    LineSink sink_;
    int age_ = 0;
    bool done_ = false;
    ExecutionResult result_;
};

class PretendRunner final : public TaskRunner {
  public:
    explicit PretendRunner(std::map<std::string, Part> parts) : parts_(std::move(parts)) {}

    Result<std::unique_ptr<StartedTask>> start(const tasks::ResolvedTask& task, ProcessOptions,
                                               LineSink sink) override {
        log("+" + task.task.name);
        ++running_;
        most_ = std::max(most_, running_);
        return std::make_unique<PretendTask>(*this, task.task.name, parts_[task.task.name], std::move(sink));
    }

    std::expected<void, int> wait(const std::vector<StartedTask*>& started, PollLimits limits) override {
        ++round_;
        if (round_ > 10'000) return std::unexpected(ELOOP);  // a schedule that never ends
        for (StartedTask* t : started) {
            if (int sig = interrupt_signal(); sig != 0 && limits.signals) t->stop(sig);
            static_cast<PretendTask*>(t)->advance();
        }
        if (limits.also >= 0) {
            pollfd fd{limits.also, POLLIN, 0};
            ::poll(&fd, 1, 5);
        }
        return {};
    }

    void log(const std::string& what) { trace_ += (trace_.empty() ? "" : " ") + what; }
    void ended() { --running_; }
    const std::string& trace() const { return trace_; }
    int most() const { return most_; }

  private:
    std::map<std::string, Part> parts_;
    std::string trace_;
    int running_ = 0, most_ = 0, round_ = 0;
};

bool PretendTask::advance() {
    if (done_) return false;
    ++age_;
    bool happened = false;
    if (!part_.prints.empty() && age_ == part_.prints_at) {
        if (sink_) sink_(false, part_.prints + "\n");
        result_.stdout_text += part_.prints + "\n";
        happened = true;
    }
    if (part_.interrupt_at == age_) request_stop(SIGINT);
    if (part_.rounds >= 0 && age_ >= part_.rounds) {
        end(part_.exit_code, 0);
        happened = true;
    }
    return happened;
}

void PretendTask::end(int exit_code, int signal) {
    done_ = true;
    result_.exit_code = exit_code;
    result_.interrupted_by = signal;
    result_.success = exit_code == 0 && signal == 0;
    runner_.log((result_.success ? "-" : "!") + name_);
    runner_.ended();
}

struct Step {
    const char* name;
    Part part;
    std::vector<std::size_t> waits = {};
    int pool = -1;
    bool persistent = false;  // ready once it prints "ready"
    bool selected = false;    // a long-running task the command line names
};

struct Case {
    const char* what;
    std::vector<Step> steps;
    unsigned concurrency;
    bool keep_going;
    std::vector<unsigned> pool_sizes;
    // "+a" a started, "-a" a succeeded, "!a" it failed or was stopped, in order.
    std::string trace;
    // Per task: 'S' succeeded, 'F' failed, '-' never ran.
    std::string states;
    int most_at_once;
    int interrupted_by = 0;
};

TEST(ScheduleWithoutShells, OrdersPoolsFailuresLongRunningTasksAndInterrupts) {
    const Part ready_at_3{.rounds = -1, .prints = "ready", .prints_at = 3};
    const std::vector<Case> cases = {
        {"-j 1 runs in list order, each after what it waits for",
         {{"a", {.rounds = 2}}, {"b", {}}, {"c", {}, {0, 1}}},
         1,
         false,
         {},
         "+a -a +b -b +c -c",
         "SSS",
         1},
        {"-j 2: independent tasks side by side, the dependent once both ended",
         {{"a", {.rounds = 3}}, {"b", {.rounds = 1}}, {"c", {}, {0, 1}}},
         2,
         false,
         {},
         "+a +b -b -a +c -c",
         "SSS",
         2},
        {"a pool of one lets one of its tasks run at a time whatever -j says",
         {{"a", {.rounds = 2}, {}, 0}, {"b", {.rounds = 2}, {}, 0}, {"c", {.rounds = 1}}},
         3,
         false,
         {1},
         "+a +c -c -a +b -b",
         "SSS",
         2},
        {"a failure stops new starts; the running task finishes",
         {{"slow", {.rounds = 3}}, {"bad", {.exit_code = 2}}, {"late", {}}, {"after", {}, {1}}},
         2,
         false,
         {},
         "+slow +bad !bad -slow",
         "SF--",
         2},
        {"--continue runs what does not wait for the failure",
         {{"bad", {.exit_code = 1}}, {"blocked", {}, {0}}, {"free", {}}},
         1,
         true,
         {},
         "+bad !bad +free -free",
         "F-S",
         1},
        {"a server's dependents start once it prints that it is ready; it is stopped at the end",
         {{"api", ready_at_3, {}, -1, true}, {"e2e", {.rounds = 2}, {0}}},
         2,
         false,
         {},
         "+api +e2e -e2e !api",
         "SS",
         2},
        {"a server that ends on its own before the run is over fails, and its dependents do not run",
         {{"api", {.rounds = 2, .exit_code = 0}, {}, -1, true}, {"e2e", {}, {0}}},
         2,
         false,
         {},
         "+api -api",
         "F-",
         1},
        {"a server the command line names runs until Ctrl-C",
         {{"build", {}}, {"api", {.rounds = -1, .prints = "ready", .interrupt_at = 5}, {0}, -1, true, true}},
         2,
         false,
         {},
         "+build -build +api !api",
         "SF",
         1,
         SIGINT},
        {"Ctrl-C stops the running tasks and starts nothing more",
         {{"a", {.rounds = 5, .interrupt_at = 2}}, {"b", {.rounds = 5}}, {"c", {}, {0}}, {"d", {}}},
         2,
         false,
         {},
         "+a +b !b !a",
         "FF--",
         2,
         SIGINT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<tasks::ResolvedTask> list;
        std::vector<std::vector<std::size_t>> waits;
        std::map<std::string, Part> parts;
        ScheduleOptions options{.concurrency = c.concurrency, .keep_going = c.keep_going};
        options.pool_sizes = c.pool_sizes;
        bool any_persistent = false;
        for (const auto& step : c.steps) {
            Task task{step.name, "never run", false, {}};
            task.persistent = step.persistent;
            if (step.persistent)
                task.ready_when = Readiness{.kind = Readiness::Kind::Output, .pattern = "ready"};
            list.push_back({task, "p", "/nonexistent", std::string("p:") + step.name});
            waits.push_back(step.waits);
            parts[step.name] = step.part;
            if (!c.pool_sizes.empty()) options.pools.push_back(step.pool);
            options.persistence.push_back({.persistent = step.persistent, .selected = step.selected});
            any_persistent = any_persistent || step.persistent;
        }
        if (!any_persistent) options.persistence.clear();
        PretendRunner runner(parts);
        options.runner = &runner;
        auto outcome = run_schedule(list, waits, options, {});
        clear_requested_stop();
        ASSERT_TRUE(outcome) << outcome.error().message();
        EXPECT_EQ(runner.trace(), c.trace);
        std::string states;
        for (const auto& r : outcome->results) states += !r ? '-' : r->success ? 'S' : 'F';
        EXPECT_EQ(states, c.states);
        EXPECT_EQ(runner.most(), c.most_at_once);
        EXPECT_EQ(outcome->interrupted_by, c.interrupted_by);
    }
}

// A task whose hook waits for something far (another machine's result) holds no slot
// meanwhile: with -j 1 the next task runs during the wait, and the waiting task, to
// run after all, takes the slot once it is free, never two at once.
TEST(ScheduleWithoutShells, AFarWaitHoldsNoSlot) {
    for (int hook_ms : {300, 20}) {
        SCOPED_TRACE(hook_ms);
        std::vector<tasks::ResolvedTask> list = {
            {Task{"a", "never run", false, {}}, "p", "/nonexistent", "p:a"},
            {Task{"b", "never run", false, {}}, "p", "/nonexistent", "p:b"}};
        std::vector<std::vector<std::size_t>> waits = {{}, {}};
        // b lasts a few rounds against the long wait, many against the short one.
        PretendRunner runner({{"a", {}}, {"b", {.rounds = hook_ms == 300 ? 3 : 100}}});
        TaskHooks hooks;
        hooks.applies = [](std::size_t i) { return i == 0; };
        hooks.far = [](std::size_t i) { return i == 0; };
        hooks.before = [hook_ms](std::size_t) -> std::optional<ExecutionResult> {
            std::this_thread::sleep_for(std::chrono::milliseconds(hook_ms));
            return std::nullopt;
        };
        ScheduleOptions options{.concurrency = 1, .hooks = &hooks};
        options.runner = &runner;
        auto outcome = run_schedule(list, waits, options, {});
        ASSERT_TRUE(outcome) << outcome.error().message();
        EXPECT_EQ(runner.trace(), "+b -b +a -a");
        EXPECT_EQ(runner.most(), 1);
    }
}

}  // namespace
}  // namespace trelvanic::execution
