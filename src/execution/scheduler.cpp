#include "execution/scheduler.hpp"

#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "execution/interrupt.hpp"
#include "execution/task_process.hpp"

namespace trelvanic::execution {

namespace {

enum class State { Waiting, Running, Succeeded, Failed, NotRun };

struct Schedule {
    const std::vector<tasks::ResolvedTask>& tasks;
    const std::vector<std::vector<std::size_t>>& waits;
    ScheduleOptions options;
    const ScheduleEvents& events;
    std::vector<State> state;
    std::vector<std::unique_ptr<TaskProcess>> running;
    std::vector<std::size_t> running_index;
    ScheduleOutcome outcome;
    bool stopping = false;  // no new task starts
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
            if (!ready || stopping || interrupt_signal() != 0 || running.size() >= options.concurrency)
                continue;
            auto sink = [this, i](bool is_stderr, std::string_view lines) {
                return !events.output || events.output(i, is_stderr, lines);
            };
            // One task at a time may have the terminal as a plain run does; tasks side
            // by side read nothing, since they cannot share it.
            bool alone = options.concurrency == 1;
            ProcessOptions process_options{.null_stdin = !alone, .take_terminal = alone && terminal};
            TRY_ASSIGN(process, TaskProcess::start(tasks[i], process_options, sink));
            state[i] = State::Running;
            if (events.started) events.started(i);
            running.push_back(std::move(process));
            running_index.push_back(i);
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
            if (result.interrupted_by != 0 && outcome.interrupted_by == 0)
                outcome.interrupted_by = result.interrupted_by;
            state[i] = result.success ? State::Succeeded : State::Failed;
            if (!result.success && result.interrupted_by == 0) {
                outcome.failed.push_back(i);
                if (!options.keep_going) stopping = true;
            }
            if (events.finished) events.finished(i, result);
            outcome.results[i] = std::move(result);
            running.erase(running.begin() + static_cast<std::ptrdiff_t>(k));
            running_index.erase(running_index.begin() + static_cast<std::ptrdiff_t>(k));
        }
        return {};
    }

    // Stops what runs and waits for it, after an error.
    void abandon() {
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
            if (running.empty()) break;
            std::vector<TaskProcess*> all;
            for (auto& p : running) all.push_back(p.get());
            if (auto round = poll_round(all); !round) {
                abandon();
                return std::unexpected(RunnerError::io(
                    fmt::format("failed to wait for tasks: {}", os_error_text(round.error()))));
            }
            if (auto collected = collect_finished(); !collected) {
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
    Schedule schedule{tasks, waits, options, events, std::vector<State>(tasks.size(), State::Waiting),
                      {},    {},    {},      false};
    schedule.outcome.results.resize(tasks.size());
    TRY(schedule.run());
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                  .count();
    schedule.outcome.wall_ms = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
    return std::move(schedule.outcome);
}

}  // namespace trelvanic::execution
