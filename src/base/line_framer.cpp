/*
 * Collects fed bytes in one buffer and hands out views of its lines, with start_ and scanned_
 * marking what is already returned and already searched. Call next() until it returns nothing
 * before the next feed(), which drops the returned lines and so invalidates their views.
 */
#include "base/line_framer.hpp"

namespace trelvanic {

void LineFramer::feed(std::string_view bytes) {
    // Drop what was handed out; what stays is at most one unfinished line.
    if (start_ > 0) {
        buffer_.erase(0, start_);
        start_ = 0;
    }
    // With a limit of 4, next() drops an unfinished "abcde"; feeding "f\nxy" then leaves "\nxy",
    // which gives an overlong line followed by the unfinished "xy".
    if (discarding_) {
        std::size_t nl = bytes.find('\n');
        if (nl == std::string_view::npos) return;
        // The overlong line ends here: keep its "\n" so that next() reports it.
        buffer_.assign(1, '\n');
        scanned_ = 0;
        bytes.remove_prefix(nl + 1);
    }
    buffer_.append(bytes);
}

void LineFramer::finish() {
    finished_ = true;
}

std::optional<LineFramer::Line> LineFramer::next() {
    std::size_t nl = buffer_.find('\n', start_ + scanned_);
    if (nl == std::string::npos) {
        scanned_ = buffer_.size() - start_;
        if (scanned_ > max_line_) {
            buffer_.clear();
            start_ = 0;
            scanned_ = 0;
            discarding_ = true;
        }
        if (!finished_) return std::nullopt;
        if (discarding_) {
            discarding_ = false;
            return Line{{}, true};
        }
        if (start_ == buffer_.size()) return std::nullopt;
        Line line{std::string_view(buffer_).substr(start_), false, false};
        start_ = buffer_.size();
        scanned_ = 0;
        return line;
    }
    std::size_t begin = start_;
    start_ = nl + 1;
    scanned_ = 0;
    if (discarding_) {
        discarding_ = false;
        return Line{{}, true};
    }
    // An overlong line whose "\n" was already in the buffer never went through discarding.
    if (nl - begin > max_line_) return Line{{}, true};
    return Line{std::string_view(buffer_).substr(begin, nl - begin), false};
}

}  // namespace trelvanic
