#include "execution/event_sink.hpp"

#include <algorithm>
#include <memory>

namespace trelvanic::execution {

ScheduleEvents fan_out(std::vector<EventSink*> sinks) {
    auto all = std::make_shared<const std::vector<EventSink*>>(std::move(sinks));
    ScheduleEvents events;
    events.started = [all](std::size_t i) {
        for (EventSink* s : *all) s->started(i);
    };
    events.output = [all](std::size_t i, bool is_stderr, std::string_view lines) {
        bool open = true;
        for (EventSink* s : *all) open = s->output(i, is_stderr, lines) && open;
        return open;
    };
    events.finished = [all](std::size_t i, const ExecutionResult& result) {
        for (EventSink* s : *all) s->finished(i, result);
    };
    events.ready = [all](std::size_t i) {
        for (EventSink* s : *all) s->ready(i);
    };
    if (std::any_of(all->begin(), all->end(), [](const EventSink* s) { return s->wants_ticks(); })) {
        events.tick = [all] {
            for (EventSink* s : *all) {
                if (s->wants_ticks()) s->tick();
            }
        };
    }
    return events;
}

}  // namespace trelvanic::execution
