#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

// Runs a program directly (no shell), with stdin from /dev/null or a given text, and
// collects what it writes: for tools the program asks, such as git.
namespace trelvanic::execution {

struct CommandOutput {
    int exit_code = 0;  // 128 + N when killed by signal N
    std::string stdout_text;
    std::string stderr_text;
};

// `argv[0]` is looked up on PATH. Fails with errno when the program cannot be
// started (ENOENT: not installed) or waited for.
// `input`, when not empty, is the program's standard input (written while its output
// is read, so that neither side waits on the other).
std::expected<CommandOutput, int> run_command(const std::vector<std::string>& argv, const std::string& cwd,
                                              std::string_view input = {});

}  // namespace trelvanic::execution
