#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

// Runs a program directly (no shell), with stdin from /dev/null or a given text, and
// collects what it writes: for tools the program asks, such as git.
namespace trelvanic::process {

// Whether an executable named `name` is in one of PATH's directories.
bool program_on_path(std::string_view name);

struct CommandOutput {
    int exit_code = 0;  // 128 + N when killed by signal N
    std::string stdout_text;
    std::string stderr_text;
};

// A program started at once (so that several can be started before any is waited
// for); finish() collects its output and waits for it. `argv[0]` is looked up on
// PATH; start() fails with errno when the program cannot be started (ENOENT: not
// installed).
class StartedCommand {
  public:
    // `environment`: "NAME=value" entries set for the program on top of this process's.
    static std::expected<StartedCommand, int> start(const std::vector<std::string>& argv,
                                                    const std::string& cwd, std::string input = {},
                                                    const std::vector<std::string>& environment = {});
    StartedCommand(StartedCommand&& other) noexcept;
    StartedCommand& operator=(StartedCommand&& other) = delete;
    StartedCommand(const StartedCommand&) = delete;
    StartedCommand& operator=(const StartedCommand&) = delete;
    ~StartedCommand();  // a program never finished is waited for (its output dropped)

    std::expected<CommandOutput, int> finish();

  private:
    StartedCommand(int pid, int out, int err, int in, std::string input)
        : pid_(pid), out_(out), err_(err), in_(in), input_(std::move(input)) {}
    int pid_ = -1;
    int out_ = -1, err_ = -1, in_ = -1;  // the program's stdout, stderr (read) and stdin (written)
    std::string input_;
};

}  // namespace trelvanic::process
