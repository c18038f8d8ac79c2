#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "execution/event_sink.hpp"
#include "execution/scheduler.hpp"
#include "fs/spill_buffer.hpp"
#include "plan/run_request.hpp"
#include "run/reporter.hpp"
#include "tasks/task_list.hpp"

namespace trelvanic {

// How a run shows its tasks' output and results: as it comes (one task at a time),
// each line labelled with its task (prefixed), or each task's output in one block
// when it ends (grouped).
class RunOutput final : public execution::EventSink {
  public:
    RunOutput(const Reporter& reporter, const std::vector<tasks::ResolvedTask>& tasks, unsigned concurrency,
              std::optional<OutputMode> mode, bool keep_going);

    // The scheduler's events, showing output and results as they come.
    void started(std::size_t i) override;
    bool output(std::size_t i, bool is_stderr, std::string_view lines) override;
    void finished(std::size_t i, const execution::ExecutionResult& result) override;
    void ready(std::size_t i) override;

    // A run of one task at a time that stops at the first failure shows each task's
    // result line after all the output, in run order: prints them (the run ended).
    void report_results(const execution::ScheduleOutcome& outcome) const;

    // Whether the run shows the "Failed" and "Not run" lists after its summary.
    bool lists_leftovers() const { return !results_at_end_; }

  private:
    void report(std::size_t i, const execution::ExecutionResult& result) const;

    const Reporter& reporter_;
    const std::vector<tasks::ResolvedTask>& tasks_;
    bool plain_;  // one task at a time and no --output: unlabelled, as it comes
    OutputMode mode_;
    bool results_at_end_;
    std::size_t width_ = 0;
    // grouped mode: each task's stdout and stderr so far, in a file once it is large
    std::vector<fs::SpillBuffer> held_[2];
    std::vector<std::size_t> finished_;  // results_at_end_: in the order the tasks ended
};

// The failure line of a task and its standard error, indented, on standard error.
void report_failure(const Reporter& reporter, const tasks::ResolvedTask& task,
                    const execution::ExecutionResult& result);

}  // namespace trelvanic
