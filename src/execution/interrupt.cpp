#include "execution/interrupt.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>

namespace trelvanic::execution {

namespace {

int g_wake[2] = {-1, -1};
std::atomic<int> g_scopes{0};
std::atomic<int> g_interrupt{0};
std::atomic<int> g_received{0};
std::once_flag g_installed;

constexpr int STOPPING[] = {SIGINT, SIGTERM, SIGHUP};

void on_signal(int sig) {
    // The handler may run between a failed call and the check of its errno, so errno is put back
    // on the way out.
    int saved = errno;
    if (sig != SIGCHLD) {
        if (g_scopes.load() == 0) {
            // No task is running: end the way the signal ends any program. The signal
            // is blocked in here and is delivered again when the handler returns.
            struct sigaction fallback {};
            fallback.sa_handler = SIG_DFL;
            sigemptyset(&fallback.sa_mask);
            sigaction(sig, &fallback, nullptr);
            raise(sig);
            errno = saved;
            return;
        }
        int none = 0;
        // Swapping only from 0 keeps the first signal: SIGINT followed by SIGTERM leaves 2.
        g_interrupt.compare_exchange_strong(none, sig);
        none = 0;
        g_received.compare_exchange_strong(none, sig);
    }
    char byte = static_cast<char>(sig);
    [[maybe_unused]] ssize_t n = write(g_wake[1], &byte, 1);  // a full pipe already wakes the reader
    errno = saved;
}

void install() {
    // Non-blocking at both ends: the handler must not hang on a full pipe, and draining must stop
    // at an empty one.
    if (pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::perror("trelv: cannot create the signal pipe");
        return;
    }
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int sig : STOPPING) {
        struct sigaction old {};
        // A signal ignored by whoever started us (nohup) stays ignored.
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        sigaction(sig, &action, nullptr);
    }
    sigaction(SIGCHLD, &action, nullptr);
}

}  // namespace

void install_signal_handlers() {
    std::call_once(g_installed, install);
}

int signal_wake_fd() {
    return g_wake[0];
}

void drain_signal_wake_fd() {
    char buf[256];
    while (g_wake[0] >= 0 && read(g_wake[0], buf, sizeof buf) > 0) {
    }
}

int interrupt_signal() {
    return g_interrupt.load();
}

void note_interrupt(int signal) {
    int none = 0;
    g_interrupt.compare_exchange_strong(none, signal);
}

void request_stop(int signal) {
    note_interrupt(signal);
    char byte = static_cast<char>(signal);
    if (g_wake[1] < 0) return;
    [[maybe_unused]] ssize_t n = write(g_wake[1], &byte, 1);
}

int received_signal() {
    return g_received.load();
}

void clear_requested_stop() {
    // After a request alone this stores 0; after a real SIGINT it stores 2.
    g_interrupt.store(g_received.load());
}

InterruptScope::InterruptScope() {
    // A scope keeps its promise before any task starts (a run that first waits for a
    // lock or for another machine's result).
    install_signal_handlers();
    g_scopes.fetch_add(1);
}

InterruptScope::~InterruptScope() {
    g_scopes.fetch_sub(1);
}

const char* signal_name(int signal) {
    switch (signal) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        case SIGHUP:
            return "SIGHUP";
        case SIGKILL:
            return "SIGKILL";
        default:
            return "a signal";
    }
}

}  // namespace trelvanic::execution
