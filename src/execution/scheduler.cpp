#include "execution/scheduler.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>

#include "base/wake_pipe.hpp"
#include "execution/interrupt.hpp"
#include "execution/persistent.hpp"
#include "execution/ready_set.hpp"
#include "execution/task_runner.hpp"

namespace trelvanic::execution {

namespace {

using State = ReadySet::State;

// How often readiness (a port, a file, the deadline) is looked at.
constexpr int READY_POLL_MS = 100;

// A hook at work on a task's slot.
struct HookJob {
    std::size_t task = 0;
    bool before = true;                      // else after: `result` is the process's
    bool far = false;                        // a `before` that holds no slot (TaskHooks::far)
    ExecutionResult result;                  // after: what the task's process gave
    std::optional<ExecutionResult> settled;  // before: what the hook answered
    std::atomic<bool> done{false};
    std::thread thread;
};

struct Schedule {
    const std::vector<tasks::ResolvedTask>& tasks;
    const std::vector<std::vector<std::size_t>>& waits;
    ScheduleOptions options;
    const ScheduleEvents& events;
    ReadySet pending;
    std::vector<std::unique_ptr<StartedTask>> running = {};
    std::vector<std::size_t> running_index = {};
    std::vector<std::unique_ptr<HookJob>> jobs = {};
    std::size_t far_jobs = 0;                     // of `jobs`, those that hold no slot
    std::vector<std::size_t> awaiting_slot = {};  // after a far wait, to run here once a slot is free
    WakePipe wake{};
    ScheduleOutcome outcome = {};
    bool stopping = false;  // no new task starts
    bool terminal = owns_terminal();
    // Tasks that run until stopped: their readiness, whether it was announced, why we
    // stopped them, a process from an earlier schedule that a restart replaces, and
    // such processes on their way out.
    LongRunningTasks servers = LongRunningTasks(tasks.size());
    std::vector<LongRunning> replaced = std::vector<LongRunning>(tasks.size());
    std::vector<std::pair<std::size_t, std::unique_ptr<StartedTask>>> retiring = {};
    bool holding = false;  // only selected long-running tasks are left: run on with them
    bool winding = false;  // the long-running tasks were told to stop
    std::chrono::steady_clock::time_point next_tick = std::chrono::steady_clock::now();

    TaskRunner& runner() const { return options.runner != nullptr ? *options.runner : process_runner(); }

    bool persistent(std::size_t i) const {
        return i < options.persistence.size() && options.persistence[i].persistent;
    }

    // Whether task i no longer holds back the tasks that wait for it.
    bool satisfied(std::size_t i) const {
        return pending.state(i) == State::Succeeded ||
               (pending.state(i) == State::Running && persistent(i) && servers.ready(i));
    }

    // The slots in use: processes and the hooks that hold one.
    std::size_t busy() const { return running.size() + jobs.size() - far_jobs; }

    bool far(std::size_t i) const {
        return !persistent(i) && has_hooks(i) && options.hooks->far && options.hooks->far(i) &&
               far_jobs < MAX_FAR_WAITS;
    }

    // Starts ready tasks in list order while slots are free (first those whose far
    // wait ended); marks tasks that wait for a failed or unrun one as not run.
    Result<void> start_ready() {
        if (interrupt_signal() != 0) {
            for (std::size_t i : awaiting_slot) pending.drop(i);
            awaiting_slot.clear();
        }
        while (!awaiting_slot.empty() && busy() < options.concurrency) {
            std::size_t i = awaiting_slot.front();
            awaiting_slot.erase(awaiting_slot.begin());
            TRY(start_process(i));
        }
        auto is_satisfied = [this](std::size_t w) { return satisfied(w); };
        for (std::size_t i = 0; i < tasks.size(); ++i) {
            if (pending.look(i, is_satisfied) != ReadySet::Look::Ready) continue;
            bool waits_far = far(i);
            if (stopping || interrupt_signal() != 0 || (!waits_far && busy() >= options.concurrency))
                continue;
            pending.start(i);
            if (events.started) events.started(i);
            if (replaced[i].process) {
                // The earlier schedule's process goes first; collect_retiring starts the new one.
                replaced[i].process->stop(SIGTERM);
                retiring.emplace_back(i, std::move(replaced[i].process));
                replaced[i] = {};
            } else if (!persistent(i) && has_hooks(i)) {
                start_job(i, true, {}, waits_far);
            } else {
                TRY(start_process(i));
            }
        }
        return {};
    }

    bool has_hooks(std::size_t i) const {
        return options.hooks != nullptr && options.hooks->applies && options.hooks->applies(i) && wake.ok();
    }

    LineSink sink_of(std::size_t i) {
        if (!persistent(i)) {
            return [this, i](bool is_stderr, std::string_view lines) {
                return !events.output || events.output(i, is_stderr, lines);
            };
        }
        return [this, i](bool is_stderr, std::string_view lines) {
            servers.feed(i, is_stderr, lines);
            return !events.output || events.output(i, is_stderr, lines);
        };
    }

    Result<void> start_process(std::size_t i) {
        // One task at a time may have the terminal as a plain run does; tasks side
        // by side read nothing, since they cannot share it, nor does a task that may
        // outlive the run.
        bool alone = options.concurrency == 1 && !persistent(i);
        ProcessOptions process_options{.null_stdin = !alone, .take_terminal = alone && terminal};
        if (options.capture) process_options = ProcessOptions{.capture = true};
        if (persistent(i)) servers.started(i, tasks[i]);
        TRY_ASSIGN(process, runner().start(tasks[i], process_options, sink_of(i)));
        running.push_back(std::move(process));
        running_index.push_back(i);
        if (persistent(i)) check_ready(i);
        return {};
    }

    // Announces task i ready once its probe says so.
    void check_ready(std::size_t i) {
        if (servers.became_ready(i) && events.ready) events.ready(i);
    }

    // Readiness of the long-running tasks that are not ready yet: ready now, or
    // stopped when their time is up.
    void check_readiness() {
        auto now = std::chrono::steady_clock::now();
        for (std::size_t k = 0; k < running.size(); ++k) {
            std::size_t i = running_index[k];
            if (!persistent(i) || !servers.awaiting(i)) continue;
            check_ready(i);
            if (servers.timed_out(i, now)) {
                servers.stop(i, LongRunningTasks::Stop::Timeout);
                running[k]->stop(SIGTERM);
            }
        }
    }

    bool awaiting_readiness() const {
        for (std::size_t i : running_index) {
            if (persistent(i) && servers.awaiting(i)) return true;
        }
        return false;
    }

    // Takes over the long-running tasks an earlier schedule handed to the keeper:
    // still running and ready as they were, or, marked for a restart, replaced when
    // their turn comes.
    void adopt() {
        if (options.keeper == nullptr) return;
        options.keeper->pause();
        for (std::size_t i = 0; i < tasks.size(); ++i) {
            if (!persistent(i)) continue;
            auto held = options.keeper->take(tasks[i].full_name);
            if (!held) continue;
            if (options.persistence[i].restart) {
                held->process->set_sink(sink_of(i));  // shown; no probe until the new one starts
                replaced[i] = std::move(*held);
                continue;
            }
            pending.start(i);
            if (events.started) events.started(i);
            servers.adopted(i, std::move(held->probe));
            held->process->set_sink(sink_of(i));
            running.push_back(std::move(held->process));
            running_index.push_back(i);
            check_ready(i);
        }
    }

    // Whether anything but long-running tasks still runs or may start.
    bool others_active() const {
        if (!jobs.empty() || !retiring.empty() || !awaiting_slot.empty()) return true;
        if (running.empty()) return false;  // nothing left that could let a task start
        for (std::size_t i : running_index) {
            if (!persistent(i)) return true;
        }
        if (stopping || interrupt_signal() != 0) return false;
        return pending.any_waiting();
    }

    // Everything else has ended: hands the long-running tasks to the keeper, runs on
    // with selected ones, or stops them. False when nothing is left to wait for.
    bool settle_long_running() {
        if (running.empty()) return false;
        if (options.keeper != nullptr && interrupt_signal() == 0) {
            hand_over();
            return false;
        }
        bool selected_left = false;
        for (std::size_t i : running_index) {
            if (options.persistence[i].selected && servers.stopped(i) == LongRunningTasks::Stop::Nothing)
                selected_left = true;
        }
        if (selected_left && !stopping && interrupt_signal() == 0) {
            holding = true;
            return true;
        }
        // An interrupt reaches them through the poll round, and counts as one.
        if (!winding && interrupt_signal() == 0) {
            winding = true;
            for (std::size_t k = 0; k < running.size(); ++k) {
                std::size_t i = running_index[k];
                if (servers.stopped(i) == LongRunningTasks::Stop::Nothing)
                    servers.stop(i, LongRunningTasks::Stop::EndOfRun);
                running[k]->stop(SIGTERM);
            }
        }
        return true;
    }

    void hand_over() {
        for (std::size_t k = 0; k < running.size(); ++k) {
            std::size_t i = running_index[k];
            pending.leave_pool(i);
            outcome.kept_running.push_back(i);
            options.keeper->keep(tasks[i].full_name, LongRunning{std::move(running[k]), servers.release(i)},
                                 options.persistence[i].watched);
        }
        running.clear();
        running_index.clear();
        for (std::size_t i = 0; i < tasks.size(); ++i) {
            if (replaced[i].process) {
                options.keeper->keep(tasks[i].full_name, std::move(replaced[i]),
                                     options.persistence[i].watched);
            }
        }
    }

    // What became of long-running task i that has ended.
    void settle_long_running_task(std::size_t i, ExecutionResult result) {
        bool ends_run = false;
        result = servers.settle(i, tasks[i].full_name, std::move(result),
                                holding && options.persistence[i].selected, ends_run);
        if (ends_run) stopping = true;
        settle(i, std::move(result));
    }

    void start_job(std::size_t i, bool before, ExecutionResult result, bool waits_far = false) {
        auto job = std::make_unique<HookJob>();
        job->task = i;
        job->before = before;
        job->far = waits_far;
        if (waits_far) ++far_jobs;
        job->result = std::move(result);
        HookJob* raw = job.get();
        const TaskHooks* hooks = options.hooks;
        const WakePipe* pipe = &wake;
        job->thread = std::thread([raw, hooks, pipe] {
            if (raw->before) {
                if (hooks->before) raw->settled = hooks->before(raw->task);
            } else if (hooks->after) {
                hooks->after(raw->task, raw->result);
            }
            raw->done.store(true, std::memory_order_release);
            pipe->wake();
        });
        jobs.push_back(std::move(job));
    }

    // Ends task i with `result`, as its process or a hook settled it.
    void settle(std::size_t i, ExecutionResult result) {
        if (result.interrupted_by != 0 && outcome.interrupted_by == 0)
            outcome.interrupted_by = result.interrupted_by;
        pending.end(i, result.success);
        if (!result.success && result.interrupted_by == 0) {
            outcome.failed.push_back(i);
            if (!options.keep_going) stopping = true;
        }
        if (events.finished) events.finished(i, result);
        if (!options.capture) {
            // The console has shown the output as it came: of a task that ended, only
            // what a failure's report quotes is kept, so that a run's memory does not
            // grow with all that its tasks printed.
            std::string().swap(result.stdout_text);
            if (result.success) std::string().swap(result.stderr_text);
        }
        outcome.results[i] = std::move(result);
    }

    // Replays a settled task's output as if it had printed it.
    void replay(std::size_t i, const ExecutionResult& result) {
        if (!events.output) return;
        for (auto [is_stderr, text] :
             {std::pair{false, &result.stdout_text}, std::pair{true, &result.stderr_text}}) {
            if (text->empty()) continue;
            if (text->back() == '\n') {
                events.output(i, is_stderr, *text);
            } else {
                events.output(i, is_stderr, *text + "\n");
            }
        }
    }

    Result<void> collect_jobs() {
        wake.drain();
        for (std::size_t k = 0; k < jobs.size();) {
            HookJob& job = *jobs[k];
            if (!job.done.load(std::memory_order_acquire)) {
                ++k;
                continue;
            }
            job.thread.join();
            std::unique_ptr<HookJob> owned = std::move(jobs[k]);
            jobs.erase(jobs.begin() + static_cast<std::ptrdiff_t>(k));
            if (owned->far) --far_jobs;
            std::size_t i = owned->task;
            if (!owned->before) {
                settle(i, std::move(owned->result));
            } else if (owned->settled) {
                replay(i, *owned->settled);
                settle(i, std::move(*owned->settled));
            } else if (interrupt_signal() != 0) {
                pending.drop(i);
            } else if (owned->far && busy() >= options.concurrency) {
                awaiting_slot.push_back(i);
            } else {
                TRY(start_process(i));
            }
        }
        return {};
    }

    Result<void> collect_finished() {
        for (std::size_t k = 0; k < running.size();) {
            if (!running[k]->done()) {
                ++k;
                continue;
            }
            std::size_t i = running_index[k];
            TRY_ASSIGN(result, running[k]->result());
            if (persistent(i)) {
                settle_long_running_task(i, std::move(result));
            } else if (result.success && result.interrupted_by == 0 && has_hooks(i)) {
                start_job(i, false, std::move(result));
            } else {
                settle(i, std::move(result));
            }
            running.erase(running.begin() + static_cast<std::ptrdiff_t>(k));
            running_index.erase(running_index.begin() + static_cast<std::ptrdiff_t>(k));
        }
        return {};
    }

    // The processes a restart replaces, once stopped: the new one starts.
    Result<void> collect_retiring() {
        for (std::size_t k = 0; k < retiring.size();) {
            if (!retiring[k].second->done()) {
                ++k;
                continue;
            }
            std::size_t i = retiring[k].first;
            retiring.erase(retiring.begin() + static_cast<std::ptrdiff_t>(k));
            if (interrupt_signal() != 0) {
                pending.drop(i);
            } else {
                TRY(start_process(i));
            }
        }
        return {};
    }

    std::vector<StartedTask*> polled() {
        std::vector<StartedTask*> all;
        for (auto& p : running) all.push_back(p.get());
        for (auto& [i, p] : retiring) all.push_back(p.get());
        if (options.keeper == nullptr) return all;  // nothing to replace
        for (auto& r : replaced) {
            if (r.process) all.push_back(r.process.get());
        }
        return all;
    }

    // An earlier schedule's process that ended on its own before its restart: the new
    // one simply starts when its turn comes.
    void collect_replaced() {
        if (options.keeper == nullptr) return;
        for (auto& r : replaced) {
            if (r.process && r.process->done()) r = {};
        }
    }

    // The poll timeout that wakes the loop for the next tick as well.
    int until_tick(int timeout_ms) const {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_tick -
                                                                          std::chrono::steady_clock::now())
                        .count();
        int wait = left < 0 ? 0 : static_cast<int>(std::min<long long>(left, events.tick_ms));
        return timeout_ms < 0 ? wait : std::min(timeout_ms, wait);
    }

    // Stops what runs and waits for it, after an error.
    void abandon() {
        for (auto& job : jobs) job->thread.join();
        jobs.clear();
        far_jobs = 0;
        awaiting_slot.clear();
        std::vector<StartedTask*> all = polled();
        for (StartedTask* p : all) p->stop(SIGTERM);
        while (std::any_of(all.begin(), all.end(), [](StartedTask* p) { return !p->done(); })) {
            if (!runner().wait(all, PollLimits{})) break;
        }
    }

    Result<void> run() {
        adopt();
        while (true) {
            if (auto started = start_ready(); !started) {
                abandon();
                return started;
            }
            if (!others_active() && !settle_long_running()) break;
            std::vector<StartedTask*> all = polled();
            PollLimits limits{.also = jobs.empty() ? -1 : wake.read_end(),
                              .timeout_ms = awaiting_readiness() ? READY_POLL_MS : -1};
            if (events.tick) limits.timeout_ms = until_tick(limits.timeout_ms);
            if (auto round = runner().wait(all, limits); !round) {
                abandon();
                return std::unexpected(RunnerError::io(
                    fmt::format("failed to wait for tasks: {}", os_error_text(round.error()))));
            }
            if (auto collected = collect_finished(); !collected) {
                abandon();
                return collected;
            }
            if (auto collected = collect_jobs(); !collected) {
                abandon();
                return collected;
            }
            if (auto collected = collect_retiring(); !collected) {
                abandon();
                return collected;
            }
            collect_replaced();
            check_readiness();
            if (events.tick && std::chrono::steady_clock::now() >= next_tick) {
                events.tick();
                next_tick = std::chrono::steady_clock::now() + std::chrono::milliseconds(events.tick_ms);
            }
        }
        if (int sig = interrupt_signal(); sig != 0) outcome.interrupted_by = sig;
        outcome.not_run = pending.not_run();
        return {};
    }
};

}  // namespace

Result<ScheduleOutcome> run_schedule(const std::vector<tasks::ResolvedTask>& tasks,
                                     const std::vector<std::vector<std::size_t>>& waits,
                                     ScheduleOptions options, const ScheduleEvents& events) {
    InterruptScope scope;
    auto start = std::chrono::steady_clock::now();
    if (options.concurrency == 0) options.concurrency = 1;
    Schedule schedule{tasks, waits, options, events, ReadySet(waits, options.pools, options.pool_sizes)};
    schedule.outcome.results.resize(tasks.size());
    TRY(schedule.run());
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                  .count();
    schedule.outcome.wall_ms = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
    return std::move(schedule.outcome);
}

}  // namespace trelvanic::execution
