/*
 * Turns errno values into IoError values and wraps read(2) and write(2) so that interrupted calls
 * are repeated.
 */
#include "fs/io.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace trelvanic::fs {

std::string os_error_text(int errnum) {
    return fmt::format("{} (os error {})", std::strerror(errnum), errnum);
}

IoError io_error(int errnum) {
    return IoError{errnum, os_error_text(errnum)};
}

IoResult<std::size_t> read_some(int fd, char* buffer, std::size_t size) {
    while (true) {
        ssize_t n = read(fd, buffer, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(io_error(errno));
    }
}

IoResult<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(io_error(errno));
        }
        // Without this a write that makes no progress would loop forever.
        if (n == 0) return std::unexpected(io_error(EIO));
        // A write may take fewer bytes than offered: after 3 of 10, the next call offers the
        // remaining 7.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace trelvanic::fs
