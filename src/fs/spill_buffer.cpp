#include "fs/spill_buffer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

#include "fs/io.hpp"

namespace trelvanic::fs {

namespace {

// An unlinked file in the temporary directory, readable and writable by us alone.
int make_unlinked_file() {
    const char* dir = std::getenv("TMPDIR");
    std::string base = dir != nullptr && *dir != '\0' ? dir : "/tmp";
    int fd = open(base.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    std::string name = base + "/.trelv-spill-XXXXXX";
    fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) unlink(name.c_str());
    return fd;
}

}  // namespace

SpillBuffer::SpillBuffer(SpillBuffer&& other) noexcept
    : limit_(other.limit_),
      memory_(std::move(other.memory_)),
      fd_(std::exchange(other.fd_, -1)),
      spilled_(std::exchange(other.spilled_, 0)),
      size_(std::exchange(other.size_, 0)) {}

SpillBuffer& SpillBuffer::operator=(SpillBuffer&& other) noexcept {
    if (this != &other) {
        clear();
        limit_ = other.limit_;
        memory_ = std::move(other.memory_);
        fd_ = std::exchange(other.fd_, -1);
        spilled_ = std::exchange(other.spilled_, 0);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

SpillBuffer::~SpillBuffer() {
    if (fd_ >= 0) close(fd_);
}

void SpillBuffer::append(std::string_view bytes) {
    memory_.append(bytes);
    size_ += bytes.size();
    if (memory_.size() <= limit_) return;
    if (fd_ < 0) fd_ = make_unlinked_file();
    // Written only after everything before it: the file is the text's head, memory its tail.
    if (fd_ < 0 || static_cast<std::size_t>(lseek(fd_, 0, SEEK_END)) != spilled_ || !write_all(fd_, memory_))
        return;
    spilled_ += memory_.size();
    std::string().swap(memory_);
}

bool SpillBuffer::for_each_piece(const std::function<bool(std::string_view)>& take) const {
    std::string piece;
    std::size_t offset = 0;
    while (offset < spilled_) {
        std::size_t want = std::min(limit_ + 1, spilled_ - offset);
        std::size_t kept = piece.size();
        piece.resize(kept + want);
        ssize_t got = pread(fd_, piece.data() + kept, want, static_cast<off_t>(offset));
        if (got <= 0) return false;  // the file can no longer be read: nothing more to give
        piece.resize(kept + static_cast<std::size_t>(got));
        offset += static_cast<std::size_t>(got);
        std::size_t end = piece.rfind('\n');
        if (end == std::string::npos) {
            if (piece.size() <= limit_) continue;
            end = piece.size() - 1;
        }
        if (!take(std::string_view(piece).substr(0, end + 1))) return false;
        piece.erase(0, end + 1);
    }
    piece += memory_;
    return piece.empty() || take(piece);
}

void SpillBuffer::clear() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    spilled_ = 0;
    size_ = 0;
    std::string().swap(memory_);
}

}  // namespace trelvanic::fs
