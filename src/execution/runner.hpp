#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "model/error.hpp"
#include "model/execution_result.hpp"
#include "tasks/task_list.hpp"

namespace trelvanic::execution {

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
