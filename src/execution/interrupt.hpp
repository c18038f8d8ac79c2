#pragma once

// Signals that stop the program while tasks run. SIGINT, SIGTERM and SIGHUP end the
// process as usual, except inside an InterruptScope: there the first of them is
// recorded for the runner, which passes it on to the running tasks, waits for them
// and returns, so that the caller can report the interruption and exit 128 + N.
// SIGCHLD only wakes the runner.
namespace trelvanic::execution {

// Installs the handlers (once; later calls change nothing).
void install_signal_handlers();

// A descriptor that becomes readable whenever one of the signals arrives.
int signal_wake_fd();

// Empties the wake-up descriptor.
void drain_signal_wake_fd();

// The first stopping signal received inside a scope, or 0.
int interrupt_signal();

// Records `signal` as if it had been received (e.g. a task killed by the Ctrl-C that
// the terminal sent to its process group alone).
void note_interrupt(int signal);

// Stops what runs as if `signal` had arrived, from any thread (a client cancelled the
// request that runs the tasks): recorded as the interrupt and the runner woken.
void request_stop(int signal);

// The first stopping signal that really arrived inside a scope, or 0: unlike
// interrupt_signal(), never one that request_stop() recorded.
int received_signal();

// Forgets a stop that request_stop() recorded once the run it stopped has ended, so
// that the next run starts afresh; a received signal stays.
void clear_requested_stop();

// While one exists, stopping signals are recorded instead of ending the process (it
// installs the handlers).
class InterruptScope {
  public:
    InterruptScope();
    ~InterruptScope();
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;
};

// "SIGTERM" for 15; "a signal" for those it does not name.
const char* signal_name(int signal);

}  // namespace trelvanic::execution
