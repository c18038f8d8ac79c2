/*
 * Wraps a non-blocking pipe through which one thread ends another's wait in poll.
 */
#include "base/wake_pipe.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace trelvanic {

WakePipe::WakePipe() {
    if (pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
}

WakePipe::~WakePipe() {
    for (int fd : fds_)
        if (fd >= 0) close(fd);
}

void WakePipe::wake() const {
    char byte = 1;
    while (write(fds_[1], &byte, 1) < 0 && errno == EINTR) {
    }
}

void WakePipe::drain() const {
    char buf[64];
    // Being non-blocking, the read fails on an empty pipe instead of waiting, which ends the loop.
    while (read(fds_[0], buf, sizeof buf) > 0) {
    }
}

}  // namespace trelvanic
