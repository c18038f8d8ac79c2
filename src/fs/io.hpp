#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

// Descriptor I/O that retries interrupted calls, and the I/O error every fs helper
// reports. Knows nothing of the program's own error type.
namespace trelvanic::fs {

struct IoError {
    int code = 0;      // errno, or 0 for a fault that is not the system's
    std::string text;  // "<strerror> (os error N)", or the fault's own words
};

template <class T>
using IoResult = std::expected<T, IoError>;

// "No such file or directory (os error 2)".
std::string os_error_text(int errnum);

// The IoError of an errno value.
IoError io_error(int errnum);

// One read(2), retried on EINTR: the number of bytes read, 0 at end of stream.
IoResult<std::size_t> read_some(int fd, char* buffer, std::size_t size);

// write(2) until every byte is written, retried on EINTR.
IoResult<void> write_all(int fd, std::string_view bytes);

}  // namespace trelvanic::fs
