#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <variant>

#include "app.hpp"
#include "cli.hpp"

int main(int argc, char** argv) {
    // A run allocates a few large, short-lived blocks (file contents, the scanned tree)
    // and many small ones. Served from the heap and kept there when freed, a block is
    // reused by the next phase; by default each large one is mapped and unmapped, and
    // its pages faulted in afresh every time.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    mallopt(M_TOP_PAD, 8 << 20);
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
