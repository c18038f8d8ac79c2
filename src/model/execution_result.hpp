#pragma once

#include <cstdint>
#include <string>

// What became of one task: run by the execution layer, or settled by the task cache
// from a stored result (which is why it lives below both).
namespace trelvanic::execution {

struct ExecutionResult {
    bool success = false;        // exit_code == 0
    std::int32_t exit_code = 0;  // the shell's status; 128 + N when killed by signal N
    // What the task printed: at most the first and last 4 MiB of each stream, with a
    // line saying how much was left out between (see OutputCapture).
    std::string stdout_text;  // written out as "stdout"
    std::string stderr_text;  // written out as "stderr"
    std::uint64_t duration_ms = 0;
    // The signal that stopped the task before it ended on its own (the run was
    // interrupted), else 0.
    int interrupted_by = 0;
    bool restored = false;              // settled from a cache instead of running
    bool restored_from_remote = false;  // from the remote cache (through the local one)
    bool healed = false;  // restored because its outputs were missing or changed, not its inputs
    // A split run's task of another job: how long this job waited for that job's result.
    std::uint64_t waited_ms = 0;
    // Why a task that runs until stopped failed, with its last lines: shown after the
    // failure line instead of its standard error.
    std::string note = {};
};

// What a run made of one task, as the run summary and MCP's run_task name it.
enum class TaskStatus {
    Ran,
    Failed,
    UpToDate,
    Cached,
    RemoteCache,
    NotRun,
    Interrupted,
    Running,
    WouldRun,
    OtherShard,  // another job of a split run runs it
};

// "ran", "failed", "up_to_date", "cached", "remote_cache", "not_run", "interrupted",
// "running", "would_run", "other_shard".
const char* status_name(TaskStatus status);

// The status of a task that ended with `result`.
TaskStatus status_of(const ExecutionResult& result);

}  // namespace trelvanic::execution
