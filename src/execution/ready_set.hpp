#pragma once

#include <cstddef>
#include <functional>
#include <vector>

// Which tasks of a schedule may start: each task's state, what it waits for, and the
// pools that cap how many of their tasks run at once.
namespace trelvanic::execution {

class ReadySet {
  public:
    enum class State { Waiting, Running, Succeeded, Failed, NotRun };
    // What a waiting task may do now.
    enum class Look { NotWaiting, Blocked, Held, Ready };

    // `waits[i]`: the tasks task i waits for (each before it in the list); `pools[i]`:
    // an index into `pool_sizes`, or -1 (an empty `pools`: no task draws from one).
    ReadySet(const std::vector<std::vector<std::size_t>>& waits, std::vector<int> pools,
             std::vector<unsigned> pool_sizes);

    std::size_t size() const { return state_.size(); }
    State state(std::size_t i) const { return state_[i]; }
    bool any_waiting() const;

    // Task i, if it waits: Blocked (and now not run) when a task it waits for failed or
    // did not run; Held while one of them is not `satisfied` or its pool is full; else
    // Ready. A task waits only for tasks before it, so one pass in order settles each.
    Look look(std::size_t i, const std::function<bool(std::size_t)>& satisfied);

    // Task i runs: it holds a place in its pool until it ends, is dropped or leaves it.
    void start(std::size_t i);
    void end(std::size_t i, bool succeeded);
    // Started, but it will not run after all (an interrupt came first).
    void drop(std::size_t i);
    // Runs on outside this schedule (handed over): its pool's place is free again.
    void leave_pool(std::size_t i);

    // The tasks that never started or were dropped, in list order.
    std::vector<std::size_t> not_run() const;

  private:
    int pool_of(std::size_t i) const { return i < pools_.size() ? pools_[i] : -1; }

    const std::vector<std::vector<std::size_t>>& waits_;
    std::vector<int> pools_;
    std::vector<unsigned> pool_sizes_;
    std::vector<unsigned> pool_running_;
    std::vector<State> state_;
};

}  // namespace trelvanic::execution
