#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

// Text kept for later, in memory while it is small and in an unlinked temporary file
// once it grows past a limit, so that holding much of it costs no memory.
namespace trelvanic::fs {

class SpillBuffer {
  public:
    static constexpr std::size_t DEFAULT_MEMORY_LIMIT = std::size_t{1} << 20;

    explicit SpillBuffer(std::size_t memory_limit = DEFAULT_MEMORY_LIMIT) : limit_(memory_limit) {}
    SpillBuffer(SpillBuffer&& other) noexcept;
    SpillBuffer& operator=(SpillBuffer&& other) noexcept;
    SpillBuffer(const SpillBuffer&) = delete;
    SpillBuffer& operator=(const SpillBuffer&) = delete;
    ~SpillBuffer();

    // Adds `bytes`. When no temporary file can be made or written, the text stays in
    // memory: nothing is lost.
    void append(std::string_view bytes);

    bool empty() const { return size_ == 0; }
    std::size_t size() const { return size_; }

    // Hands the text to `take` in order, in pieces of about the memory limit that end
    // at a line's end where the text has one; stops when `take` says false. The text
    // stays as it is.
    bool for_each_piece(const std::function<bool(std::string_view)>& take) const;

    // Forgets the text and the file.
    void clear();

  private:
    std::size_t limit_;
    std::string memory_;  // the text after what the file holds
    int fd_ = -1;         // the temporary file, once the text outgrew the limit
    std::size_t spilled_ = 0;
    std::size_t size_ = 0;
};

}  // namespace trelvanic::fs
