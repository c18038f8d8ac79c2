#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/cli.hpp"
#include "app/run_mode.hpp"
#include "model/error.hpp"
#include "model/execution_result.hpp"

namespace trelvanic {

// Follows one run for its summary (--summarize) and its profile (--profile): trelv's
// own steps, and per task its status, why it ran, the slot it ran on and its times.
class RunRecorder {
  public:
    RunRecorder(const Cli& cli, std::string root);
    RunRecorder(const RunRecorder&) = delete;
    RunRecorder& operator=(const RunRecorder&) = delete;

    const RunListener& listener() const { return listener_; }

    // The run's summary as a JSON document, the run having ended with `exit_status`
    // (and `error` when an error ended it).
    std::string summary(int exit_status, const std::optional<std::string>& error) const;
    // The run in the Chrome trace event format: one track per slot, one for trelv.
    std::string profile() const;

    // Writes the summary to .trelvanic/runs/ (keeping the newest 100); its path.
    Result<std::string> write_summary(int exit_status, const std::optional<std::string>& error) const;

  private:
    using Clock = std::chrono::steady_clock;

    struct TaskRecord {
        std::string task;
        std::string package;
        std::string package_path;  // relative to the root
        std::vector<std::string> dependencies;
        execution::TaskStatus status = execution::TaskStatus::NotRun;
        std::string reason;
        std::optional<Clock::time_point> start = {};
        std::optional<Clock::time_point> end = {};
        std::optional<std::int32_t> exit_code = {};
        std::size_t output_lines = 0;
        bool partial_line[2] = {false, false};  // a stream's last line has no line feed yet
        int slot = -1;
        unsigned shard = 0;    // a split run: the job that owns it
        bool foreign = false;  // owned by another job, run here for this job's tasks
        std::uint64_t waited_ms = 0;
    };
    struct Step {
        std::string name;
        Clock::time_point start;
        Clock::time_point end;
    };

    TaskRecord* find(const std::string& full_name);
    std::uint64_t wall_ms(Clock::time_point t) const;

    Cli cli_;
    std::string root_;
    Clock::time_point started_ = Clock::now();
    std::uint64_t started_wall_ms_;
    std::vector<TaskRecord> tasks_;
    std::unordered_map<std::string, std::size_t> positions_;  // of tasks_, by full name
    std::vector<Step> steps_;
    std::vector<bool> slots_;  // in use
    RunListener listener_;
    std::optional<ShardRequest> shard_;  // a split run: this job's part
};

}  // namespace trelvanic
