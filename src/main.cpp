#include <csignal>
#include <cstdio>
#include <exception>
#include <variant>

#include "app.hpp"
#include "cli.hpp"
#include "heap.hpp"

int main(int argc, char** argv) {
    trelvanic::heap::prepare();
    // A closed console must not kill the runner mid-run; writes report EPIPE instead.
    std::signal(SIGPIPE, SIG_IGN);
    // The one barrier: whatever escapes (an allocation failure, a library's
    // exception) ends the program with an error line instead of an abort.
    try {
        auto parsed = trelvanic::parse_command_line(argc, argv);
        if (auto* status = std::get_if<int>(&parsed)) return *status;
        return trelvanic::run_app(std::get<trelvanic::Cli>(parsed));
    } catch (const std::exception& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "Error: %s\n", e.what());
    } catch (...) {
        std::fflush(stdout);
        std::fprintf(stderr, "Error: unexpected failure\n");
    }
    return 1;
}
