#pragma once

#include "cli.hpp"

namespace trelvanic {

// Runs the mode the command line chooses and returns the process exit status
// (MCP mode ends the process itself). The one place that prints "Error: {}".
int run_app(const Cli& cli);

}  // namespace trelvanic
