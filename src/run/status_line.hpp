#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace trelvanic {

// The line at the bottom of a terminal during a run: "[done/total] " and the running
// tasks with their elapsed time, the longest first, cut to the terminal's width. It
// is rewritten in place, erased before anything else is printed and drawn again
// after it, at most ten times a second apart from starts and ends.
class StatusLine {
  public:
    using Clock = std::chrono::steady_clock;

    // `fd` is the terminal (standard output); `names` the run's tasks.
    StatusLine(int fd, std::vector<std::string> names);
    ~StatusLine();
    StatusLine(const StatusLine&) = delete;
    StatusLine& operator=(const StatusLine&) = delete;

    void started(std::size_t task);
    void finished(std::size_t task);
    // The elapsed times moved on: redraws when the last drawing is old enough.
    void tick();
    // Writes `bytes` to `stream` (flushed) with the line erased first and drawn again
    // after when it is due. False when the write failed.
    bool write(std::FILE* stream, std::string_view bytes);
    // Erases the line for good; nothing more is drawn.
    void close();

    // The line's text for the given state, at most `width` columns (0: no limit).
    static std::string text(std::size_t done, std::size_t total,
                            const std::vector<std::pair<std::string_view, std::uint64_t>>& running,
                            std::size_t width);

    // Whether a status line is shown: standard output is a terminal that can erase a
    // line (TERM is not "dumb").
    static bool wanted(int fd);

  private:
    void draw_locked(bool now);
    void erase_locked();
    std::size_t width() const;

    std::mutex mutex_;
    int fd_;
    std::vector<std::string> names_;
    std::vector<Clock::time_point> since_;
    std::vector<std::size_t> running_;  // in the order they started
    std::size_t done_ = 0;
    bool shown_ = false;
    bool closed_ = false;
    Clock::time_point drawn_at_{};
};

}  // namespace trelvanic
