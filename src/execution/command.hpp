#pragma once

#include <expected>
#include <string>
#include <vector>

// Runs a program directly (no shell), with stdin from /dev/null, and collects what
// it writes: for tools the program asks, such as git.
namespace trelvanic::execution {

struct CommandOutput {
    int exit_code = 0;  // 128 + N when killed by signal N
    std::string stdout_text;
    std::string stderr_text;
};

// `argv[0]` is looked up on PATH. Fails with errno when the program cannot be
// started (ENOENT: not installed) or waited for.
std::expected<CommandOutput, int> run_command(const std::vector<std::string>& argv, const std::string& cwd);

}  // namespace trelvanic::execution
