#include <csignal>
#include <exception>
#include <variant>

#include "app/app.hpp"
#include "app/cli.hpp"

int main(int argc, char** argv) {
    // A closed console must not kill the runner mid-run; writes report EPIPE instead.
    std::signal(SIGPIPE, SIG_IGN);
    // The one barrier: whatever escapes (an allocation failure, a library's
    // exception) ends the program with an error line instead of an abort.
    try {
        auto parsed = trelvanic::parse_command_line(argc, argv);
        if (auto* status = std::get_if<int>(&parsed)) return *status;
        return trelvanic::run_app(std::get<trelvanic::Cli>(parsed));
    } catch (const std::exception& e) {
        trelvanic::print_error(e.what());
    } catch (...) {
        trelvanic::print_error("unexpected failure");
    }
    return 1;
}
