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
#include "execution/task_process.hpp"

namespace trelvanic::execution {

namespace {

enum class State { Waiting, Running, Succeeded, Failed, NotRun };

// A hook at work on a task's slot.
struct HookJob {
    std::size_t task = 0;
    bool before = true;                      // else after: `result` is the process's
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
    std::vector<State> state;
    std::vector<std::unique_ptr<TaskProcess>> running = {};
    std::vector<std::size_t> running_index = {};
    std::vector<std::unique_ptr<HookJob>> jobs = {};
    WakePipe wake{};
    ScheduleOutcome outcome = {};
    bool stopping = false;  // no new task starts
    std::vector<unsigned> pool_running = std::vector<unsigned>(options.pool_sizes.size(), 0);
    bool terminal = owns_terminal();

    // Starts ready tasks in list order while slots are free; marks tasks that wait
    // for a failed or unrun one as not run. A task only waits for tasks before it in
    // the list, so one pass in order settles every task it reaches.
    Result<void> start_ready() {
        for (std::size_t i = 0; i < tasks.size(); ++i) {
            if (state[i] != State::Waiting) continue;
            bool ready = true;
            bool blocked = false;
            for (std::size_t w : waits[i]) {
                if (state[w] == State::Failed || state[w] == State::NotRun) blocked = true;
                if (state[w] != State::Succeeded) ready = false;
            }
            if (blocked) {
                state[i] = State::NotRun;
                continue;
            }
            if (!ready || stopping || interrupt_signal() != 0 ||
                running.size() + jobs.size() >= options.concurrency || pool_full(i))
                continue;
            state[i] = State::Running;
            if (int pool = pool_of(i); pool >= 0) ++pool_running[static_cast<std::size_t>(pool)];
            if (events.started) events.started(i);
            if (has_hooks(i)) {
                start_job(i, true, {});
            } else {
                TRY(start_process(i));
            }
        }
        return {};
    }

    int pool_of(std::size_t i) const { return i < options.pools.size() ? options.pools[i] : -1; }

    bool pool_full(std::size_t i) const {
        int pool = pool_of(i);
        if (pool < 0) return false;
        auto p = static_cast<std::size_t>(pool);
        return pool_running[p] >= options.pool_sizes[p];
    }

    // Task i no longer runs: its pool has room again.
    void left_pool(std::size_t i) {
        if (int pool = pool_of(i); pool >= 0) --pool_running[static_cast<std::size_t>(pool)];
    }

    bool has_hooks(std::size_t i) const {
        return options.hooks != nullptr && options.hooks->applies && options.hooks->applies(i) && wake.ok();
    }

    Result<void> start_process(std::size_t i) {
        auto sink = [this, i](bool is_stderr, std::string_view lines) {
            return !events.output || events.output(i, is_stderr, lines);
        };
        // One task at a time may have the terminal as a plain run does; tasks side
        // by side read nothing, since they cannot share it.
        bool alone = options.concurrency == 1;
        ProcessOptions process_options{.null_stdin = !alone, .take_terminal = alone && terminal};
        if (options.capture) process_options = ProcessOptions{.capture = true};
        TRY_ASSIGN(process, TaskProcess::start(tasks[i], process_options, sink));
        running.push_back(std::move(process));
        running_index.push_back(i);
        return {};
    }

    void start_job(std::size_t i, bool before, ExecutionResult result) {
        auto job = std::make_unique<HookJob>();
        job->task = i;
        job->before = before;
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
        left_pool(i);
        state[i] = result.success ? State::Succeeded : State::Failed;
        if (!result.success && result.interrupted_by == 0) {
            outcome.failed.push_back(i);
            if (!options.keep_going) stopping = true;
        }
        if (events.finished) events.finished(i, result);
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
            std::size_t i = owned->task;
            if (!owned->before) {
                settle(i, std::move(owned->result));
            } else if (owned->settled) {
                replay(i, *owned->settled);
                settle(i, std::move(*owned->settled));
            } else if (interrupt_signal() != 0) {
                left_pool(i);
                state[i] = State::NotRun;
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
            if (result.success && result.interrupted_by == 0 && has_hooks(i)) {
                start_job(i, false, std::move(result));
            } else {
                settle(i, std::move(result));
            }
            running.erase(running.begin() + static_cast<std::ptrdiff_t>(k));
            running_index.erase(running_index.begin() + static_cast<std::ptrdiff_t>(k));
        }
        return {};
    }

    // Stops what runs and waits for it, after an error.
    void abandon() {
        for (auto& job : jobs) job->thread.join();
        jobs.clear();
        for (auto& p : running) p->stop(SIGTERM);
        std::vector<TaskProcess*> all;
        for (auto& p : running) all.push_back(p.get());
        while (std::any_of(all.begin(), all.end(), [](TaskProcess* p) { return !p->done(); })) {
            if (!poll_round(all)) break;
        }
    }

    Result<void> run() {
        while (true) {
            if (auto started = start_ready(); !started) {
                abandon();
                return started;
            }
            if (running.empty() && jobs.empty()) break;
            std::vector<TaskProcess*> all;
            for (auto& p : running) all.push_back(p.get());
            if (auto round = poll_round(all, jobs.empty() ? -1 : wake.read_end()); !round) {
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
        }
        if (int sig = interrupt_signal(); sig != 0) outcome.interrupted_by = sig;
        for (std::size_t i = 0; i < tasks.size(); ++i) {
            if (state[i] == State::Waiting || state[i] == State::NotRun) outcome.not_run.push_back(i);
        }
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
    Schedule schedule{tasks, waits, options, events, std::vector<State>(tasks.size(), State::Waiting)};
    schedule.outcome.results.resize(tasks.size());
    TRY(schedule.run());
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                  .count();
    schedule.outcome.wall_ms = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
    return std::move(schedule.outcome);
}

}  // namespace trelvanic::execution
