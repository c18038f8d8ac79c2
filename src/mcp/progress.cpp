/*
 * Turns the start, output and end of a running task into progress notifications. The caller's
 * thread records the latest line, and a ticker thread sends it once a second. mutex_ guards the
 * shared state and stays held during send_, so sends from one reporter do not overlap and the
 * callback must not call back into it. The order is begin, then started, output and note as
 * needed, then end.
 */
#include "mcp/progress.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.hpp"

namespace trelvanic::mcp {

namespace {

constexpr auto TICK = std::chrono::seconds(1);
// Output kept while waiting for a line feed; a longer line shows its start.
constexpr std::size_t PENDING_LIMIT = 4096;

// The last line of `text` that has something to show.
std::string_view last_line(std::string_view text) {
    // Walks back from the end past blank lines: for "a\n\n" it sees two empty lines, then returns
    // "a".
    while (!text.empty()) {
        std::size_t start = text.find_last_of('\n');
        std::string_view line = start == std::string_view::npos ? text : text.substr(start + 1);
        if (line.find_first_not_of(" \t\r") != std::string_view::npos) return line;
        if (start == std::string_view::npos) break;
        text = text.substr(0, start);
    }
    return {};
}

}  // namespace

std::string display_line(std::string_view line, std::size_t limit) {
    std::string clean;
    for (std::size_t i = 0; i < line.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(line[i]);
        if (c == 0x1b) {
            // An escape sequence: ESC [ parameters final, or ESC, intermediates, final.
            if (i + 1 < line.size() && line[i + 1] == '[') {
                // Skips to the final byte, and the loop's own ++i steps past it: in "\x1b[1;32mok"
                // the next byte looked at is 'o'. A sequence with no final byte swallows the rest
                // of the line.
                i += 2;
                while (i < line.size() && !(line[i] >= 0x40 && line[i] <= 0x7e)) ++i;
            } else {
                ++i;
                while (i < line.size() && line[i] >= 0x20 && line[i] <= 0x2f) ++i;
            }
            continue;
        }
        if (c == '\t') {
            clean.push_back(' ');
        } else if (c >= 0x20 && c != 0x7f) {
            clean.push_back(static_cast<char>(c));
        }
    }
    // Decoding comes before the length check because a replaced byte can grow: 0xff becomes three
    // bytes.
    clean = text::decode_lossy(clean);
    while (!clean.empty() && clean.back() == ' ') clean.pop_back();
    std::size_t first = clean.find_first_not_of(' ');
    clean.erase(0, first == std::string::npos ? clean.size() : first);
    if (clean.size() <= limit) return clean;
    // Leaves three bytes for the dots, which takes a limit of at least 3. If the cut falls on a
    // UTF-8 continuation byte it moves back to that character's first byte, so the result may be
    // shorter than the limit.
    std::size_t cut = limit - 3;
    while (cut > 0 && (static_cast<unsigned char>(clean[cut]) & 0xC0) == 0x80) --cut;
    return clean.substr(0, cut) + "...";
}

ProgressReporter::ProgressReporter(Value token, bool with_message, Send send)
    : token_(std::move(token)), with_message_(with_message), send_(std::move(send)) {}

ProgressReporter::~ProgressReporter() {
    {
        // The flag is set under the mutex so the ticker cannot miss it between its test and its
        // wait. The lock is released before the join, because the ticker needs it to wake up.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (ticker_.joinable()) ticker_.join();
}

// The caller must hold mutex_. Progress is the elapsed time cut to milliseconds, but at least
// 0.001 above the last value: after 2.0, a send at 2.0004 seconds reports 2.001. The first send
// reports 0.
void ProgressReporter::send_now(const std::string& message) {
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    // Milliseconds are enough, and keep the numbers short.
    double progress =
        std::max(static_cast<double>(static_cast<long long>(elapsed * 1000)) / 1000, last_ + 0.001);
    if (last_ < 0) progress = 0;
    last_ = progress;
    Value params = Value::object();
    params["progressToken"] = token_;
    params["progress"] = progress;
    if (with_message_ && !message.empty()) params["message"] = message;
    send_(params);
}

void ProgressReporter::begin(std::string message) {
    {
        // The opening message goes out before the thread exists, so no tick can precede it. Call
        // begin once per reporter: assigning over a running std::thread ends the program.
        std::lock_guard lock(mutex_);
        send_now(message);
    }
    ticker_ = std::thread([this] { tick_loop(); });
}

void ProgressReporter::started(std::string_view task) {
    std::lock_guard lock(mutex_);
    task_ = task;
    pending_.clear();
    line_ = fmt::format("{} started", task);
}

void ProgressReporter::note(std::string line) {
    std::lock_guard lock(mutex_);
    line_ = std::move(line);
}

void ProgressReporter::output(std::string_view task, std::string_view bytes) {
    std::lock_guard lock(mutex_);
    // An unfinished line of another task is dropped, so that two tasks' bytes are not joined into
    // one line.
    if (task != task_) {
        task_ = task;
        pending_.clear();
    }
    pending_.append(bytes);
    std::string_view shown = last_line(pending_);
    // The line is picked before the finished lines are trimmed below, so a chunk ending in a line
    // feed still shows its last line.
    if (!shown.empty()) line_ = fmt::format("{}: {}", task, display_line(shown));
    // Keep only what follows the last line feed (a line still being written).
    if (std::size_t nl = pending_.find_last_of('\n'); nl != std::string::npos) pending_.erase(0, nl + 1);
    if (pending_.size() > PENDING_LIMIT) pending_.resize(PENDING_LIMIT);
}

void ProgressReporter::end(std::string message) {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // Joining first guarantees that no tick follows the closing message.
    if (ticker_.joinable()) ticker_.join();
    std::lock_guard lock(mutex_);
    send_now(message);
}

void ProgressReporter::tick_loop() {
    std::unique_lock lock(mutex_);
    // wait_for gives up the mutex while it sleeps, letting output and note in. It returns false on
    // a timeout, which sends a tick, and true once stopping_ is set, which ends the loop without
    // sending.
    while (!wake_.wait_for(lock, TICK, [this] { return stopping_; })) {
        send_now(line_.empty() ? fmt::format("{} running", task_) : line_);
    }
}

}  // namespace trelvanic::mcp
