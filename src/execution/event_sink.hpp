#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "execution/scheduler.hpp"

// The followers of a running schedule: the console, the status line, the task cache's
// bookkeeping, the watch, a caller's listener (the run summary, an MCP client). Each
// is one sink; the schedule's events go to every sink in turn.
namespace trelvanic::execution {

// Every event of ScheduleEvents, on the thread that runs the schedule; what a sink does
// not follow it leaves as it is.
class EventSink {
  public:
    EventSink() = default;
    EventSink(const EventSink&) = delete;
    EventSink& operator=(const EventSink&) = delete;
    virtual ~EventSink() = default;

    virtual void started(std::size_t) {}
    // False: the console is gone (see ScheduleEvents::output).
    virtual bool output(std::size_t, bool, std::string_view) { return true; }
    virtual void finished(std::size_t, const ExecutionResult&) {}
    virtual void ready(std::size_t) {}
    // About every ScheduleEvents::tick_ms, for the sinks that ask for it.
    virtual bool wants_ticks() const { return false; }
    virtual void tick() {}
};

// The schedule's events for `sinks`, each event passed to them in their order; the
// output stays open while every sink keeps it open. The sinks outlive the schedule.
ScheduleEvents fan_out(std::vector<EventSink*> sinks);

}  // namespace trelvanic::execution
