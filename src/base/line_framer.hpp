#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace trelvanic {

// Cuts a byte stream into lines at "\n". It remembers how far it has scanned, so a
// long line arriving in many reads costs linear time, and it can bound what it holds:
// a line longer than the limit is dropped as it arrives and reported, once complete,
// as an overlong line without its text.
class LineFramer {
  public:
    static constexpr std::size_t UNLIMITED = std::numeric_limits<std::size_t>::max();

    struct Line {
        std::string_view text;  // without the "\n"; empty when `overlong`
        bool overlong = false;  // more than the limit: its bytes were dropped
        bool ended = true;      // false for a last line that had no "\n"
    };

    explicit LineFramer(std::size_t max_line = UNLIMITED) : max_line_(max_line) {}

    // Adds bytes read from the stream. Views handed out before stay valid until the
    // next call.
    void feed(std::string_view bytes);

    // End of stream: a last line without "\n" becomes available.
    void finish();

    // The next complete line, or nothing until more bytes are fed.
    std::optional<Line> next();

    // Bytes of an unfinished line are held (or being dropped).
    bool has_partial() const { return discarding_ || start_ < buffer_.size(); }

  private:
    std::size_t max_line_;
    std::string buffer_;
    std::size_t start_ = 0;    // first byte of the line not yet handed out
    std::size_t scanned_ = 0;  // bytes from start_ known to hold no "\n"
    bool discarding_ = false;  // inside an overlong line
    bool finished_ = false;
};

}  // namespace trelvanic
