/*
 * Bytes fill the head first and then a tail that is trimmed from its front, while a counter tracks
 * what was dropped. Taking the result trims the tail a last time and moves both cuts to character
 * boundaries.
 */
#include "execution/output_capture.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace trelvanic::execution {

namespace {

bool continuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

void OutputCapture::append(std::string_view bytes) {
    if (head_.size() < keep_) {
        std::size_t n = std::min(bytes.size(), keep_ - head_.size());
        head_.append(bytes.substr(0, n));
        bytes.remove_prefix(n);
    }
    if (bytes.empty()) return;
    tail_.append(bytes);
    // Trimming only beyond twice the limit spares a move of the tail on each append. With a limit
    // of 4, a tail of 9 loses 5 bytes at once.
    if (tail_.size() > 2 * keep_) {
        std::size_t drop = tail_.size() - keep_;
        tail_.erase(0, drop);
        left_out_ += drop;
    }
}

namespace {

// Where `text` must end so that its last character is whole.
std::size_t whole_characters_end(const std::string& text) {
    std::size_t i = text.size();
    while (i > 0 && continuation(text[i - 1])) --i;
    // Nothing but continuation bytes is no UTF-8 to repair, so the text stays as it is.
    if (i == 0) return text.size();
    auto lead = static_cast<unsigned char>(text[i - 1]);
    std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    // For "abc\xC3" the lead byte promises 2 bytes but 1 is there, so the end moves back to 3.
    return i - 1 + length <= text.size() ? text.size() : i - 1;
}

}  // namespace

std::string OutputCapture::take() {
    std::string out;
    if (left_out_ == 0 && tail_.size() <= keep_) {
        out = std::move(head_) + tail_;
    } else {
        if (tail_.size() > keep_) {
            left_out_ += tail_.size() - keep_;
            tail_.erase(0, tail_.size() - keep_);
        }
        std::size_t head_end = whole_characters_end(head_);
        std::size_t tail_start = 0;
        while (tail_start < tail_.size() && continuation(tail_[tail_start])) ++tail_start;
        left_out_ += (head_.size() - head_end) + tail_start;
        out.assign(head_, 0, head_end);
        out += fmt::format("\n[... {} bytes left out ...]\n", left_out_);
        out.append(tail_, tail_start);
    }
    head_.clear();
    tail_.clear();
    return out;
}

}  // namespace trelvanic::execution
