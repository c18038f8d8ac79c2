#pragma once

#include <string_view>

#include "app/cli.hpp"
#include "model/error.hpp"

namespace trelvanic {

// Runs the mode the command line chooses and returns the process exit status
// (MCP mode ends the process itself).
int run_app(const Cli& cli);

// "Error: {message}" on standard error, after what standard output holds: the one
// place that prints an error that ends the program.
void print_error(std::string_view message);
// The same, followed by the error's "Hint: {}" lines.
void print_error(const RunnerError& error);

}  // namespace trelvanic
