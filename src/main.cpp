#include <csignal>
#include <variant>

#include "app.hpp"
#include "cli.hpp"

int main(int argc, char** argv) {
    // A closed console must not kill the runner mid-run; writes report EPIPE instead.
    std::signal(SIGPIPE, SIG_IGN);
    auto parsed = trelvanic::parse_command_line(argc, argv);
    if (auto* status = std::get_if<int>(&parsed)) return *status;
    return trelvanic::run_app(std::get<trelvanic::Cli>(parsed));
}
