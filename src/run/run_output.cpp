#include "run/run_output.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "base/text.hpp"
#include "fs/io.hpp"
#include "run/status_line.hpp"

namespace trelvanic {

RunOutput::RunOutput(const Reporter& reporter, const std::vector<tasks::ResolvedTask>& tasks,
                     unsigned concurrency, std::optional<OutputMode> mode, bool keep_going)
    : reporter_(reporter),
      tasks_(tasks),
      plain_(concurrency <= 1 && !mode),
      mode_(mode.value_or(OutputMode::Prefixed)),
      results_at_end_(concurrency <= 1 && !keep_going && !mode) {
    for (const auto& t : tasks_) width_ = std::max(width_, t.full_name.size());
    held_[0].resize(tasks_.size());
    held_[1].resize(tasks_.size());
}

void RunOutput::report(std::size_t i, const execution::ExecutionResult& result) const {
    if (result.restored) {
        reporter_.task_restored(tasks_[i].full_name, result.duration_ms, result.restored_from_remote,
                                result.healed);
    } else if (result.success) {
        reporter_.task_succeeded(tasks_[i].full_name, result.duration_ms);
    } else {
        report_failure(reporter_, tasks_[i], result);
    }
}

void RunOutput::report_results(const execution::ScheduleOutcome& outcome) const {
    for (std::size_t i : finished_) report(i, *outcome.results[i]);
}

void RunOutput::started(std::size_t i) {
    if (!plain_) reporter_.task_started(tasks_[i].full_name);
}

bool RunOutput::output(std::size_t i, bool is_stderr, std::string_view lines) {
    if (plain_ && reporter_.status != nullptr)
        return reporter_.status->write(is_stderr ? stderr : stdout, lines);
    if (plain_) return fs::write_all(is_stderr ? STDERR_FILENO : STDOUT_FILENO, lines).has_value();
    if (mode_ == OutputMode::Grouped) {
        held_[is_stderr ? 1 : 0][i].append(lines);
        return true;
    }
    return reporter_.task_lines(tasks_[i].full_name, width_, i, is_stderr, lines);
}

void RunOutput::finished(std::size_t i, const execution::ExecutionResult& result) {
    if (!plain_ && mode_ == OutputMode::Grouped) {
        for (int s = 0; s < 2; ++s) {
            held_[s][i].for_each_piece([&](std::string_view piece) {
                return reporter_.task_lines(tasks_[i].full_name, width_, i, s == 1, piece);
            });
            held_[s][i].clear();
        }
    }
    if (result.interrupted_by != 0) return;
    if (results_at_end_) {
        finished_.push_back(i);
    } else {
        report(i, result);
    }
}

void RunOutput::ready(std::size_t i) {
    reporter_.task_started(fmt::format("{} is ready", tasks_[i].full_name));
}

void report_failure(const Reporter& reporter, const tasks::ResolvedTask& task,
                    const execution::ExecutionResult& result) {
    reporter.task_failed(task.full_name, result.exit_code);
    if (!result.note.empty()) {
        std::string note = result.note + "\n";
        std::fwrite(note.data(), 1, note.size(), stderr);
        std::fflush(stderr);
        return;
    }
    for (auto line : text::split_output_lines(result.stderr_text)) {
        std::string indented = fmt::format("  {}\n", line);
        std::fwrite(indented.data(), 1, indented.size(), stderr);
    }
    std::fflush(stderr);
}

}  // namespace trelvanic
