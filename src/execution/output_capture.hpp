#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace trelvanic::execution {

// What a task's stream is kept as: its first and last `keep` bytes, whatever it
// prints, so that memory stays bounded. What lies between is counted, not kept.
class OutputCapture {
  public:
    static constexpr std::size_t KEEP = 4 * 1024 * 1024;

    explicit OutputCapture(std::size_t keep = KEEP) : keep_(keep) {}

    void append(std::string_view bytes);

    // The stream as kept: whole when nothing was dropped, else the head, the line
    // "[... N bytes left out ...]" and the tail, cut at UTF-8 character boundaries
    // (the bytes of a character split by a cut count as left out). Empties the capture.
    std::string take();

  private:
    std::size_t keep_;
    std::string head_;
    std::string tail_;  // the last bytes; may hold up to twice `keep_` between trims
    std::uint64_t left_out_ = 0;
};

}  // namespace trelvanic::execution
