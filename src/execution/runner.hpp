#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "model/error.hpp"
#include "tasks/task_list.hpp"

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
    // Why a task that runs until stopped failed, with its last lines: shown after the
    // failure line instead of its standard error.
    std::string note = {};
};

struct ExecutionOptions {
    // Capture mode: stdin reads end-of-file, nothing is echoed, output kept byte for
    // byte (invalid UTF-8 replaced). Streaming mode: stdin inherited, each output line
    // echoed at once and collected (CR before LF removed, non-UTF-8 lines dropped).
    bool capture_output = false;
    // Capture mode: sees each piece of output as it is read (e.g. to show progress).
    std::function<void(bool is_stderr, std::string_view bytes)> observe = {};
};

// Runs the task's script as `$SHELL -c script` (else /bin/sh) in its package
// directory with the inherited environment, in a process group of its own, and waits
// for it. A non-zero exit is a result; a missing directory or a shell that cannot
// start is an error. When SIGINT, SIGTERM or SIGHUP arrives meanwhile, the whole
// group gets it, survivors get SIGKILL after a grace period, and the result carries
// the signal in `interrupted_by`. In streaming mode a task started from a terminal
// gets the terminal's foreground while it runs, so that it can read it and receive
// Ctrl-C itself.
Result<ExecutionResult> execute_task(const tasks::ResolvedTask& task, ExecutionOptions options);

// Whether we are the foreground job of the terminal on stdin (a task we start may
// then be handed the terminal).
bool owns_terminal();

}  // namespace trelvanic::execution
