/*
 * Runs one task to its end in the calling thread. A sink is chosen by mode, the process is started
 * with it, and poll rounds repeat until the process reports done; only then is its result read.
 * Streaming sends complete lines to our own stdout or stderr, while capture passes bytes to the
 * observer, if there is one.
 */
#include "execution/runner.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include "execution/interrupt.hpp"
#include "execution/task_process.hpp"
#include "fs/io.hpp"

namespace trelvanic::execution {

namespace {

// Streaming mode's echo: each read's complete lines with one write.
bool echo(bool is_stderr, std::string_view lines) {
    return fs::write_all(is_stderr ? STDERR_FILENO : STDOUT_FILENO, lines).has_value();
}

}  // namespace

bool owns_terminal() {
    // With no controlling terminal tcgetpgrp gives -1, which equals no process group, so the
    // answer is false.
    return isatty(STDIN_FILENO) == 1 && tcgetpgrp(STDIN_FILENO) == getpgrp();
}

Result<ExecutionResult> execute_task(const tasks::ResolvedTask& task, ExecutionOptions options) {
    InterruptScope scope;
    ProcessOptions process_options{options.capture_output, false, !options.capture_output && owns_terminal()};
    LineSink sink = echo;
    if (options.capture_output) {
        sink = options.observe
                   ? LineSink([observe = options.observe](bool is_stderr, std::string_view bytes) {
                         observe(is_stderr, bytes);
                         // The observer returns nothing, so this sink reports success each time.
                         return true;
                     })
                   : LineSink{};
    }
    TRY_ASSIGN(process, TaskProcess::start(task, process_options, std::move(sink)));
    const std::vector<TaskProcess*> running{process.get()};
    while (!process->done()) {
        if (auto round = poll_round(running); !round) {
            return std::unexpected(RunnerError::execution(
                task.full_name, fmt::format("failed to wait for process: {}", os_error_text(round.error()))));
        }
    }
    return process->result();
}

}  // namespace trelvanic::execution
