#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "mcp/protocol.hpp"

namespace trelvanic::mcp {

// Sends notifications/progress for one call that asked for them with a progress
// token: one at the start, then one a second while the work goes on (with the latest
// line of output as its message), and one at the end. `progress` is the time spent in
// seconds, always increasing. Messages only when `with_message` (2025-03-26 on).
class ProgressReporter {
  public:
    using Send = std::function<void(const Value& params)>;

    ProgressReporter(Value token, bool with_message, Send send);
    ~ProgressReporter();
    ProgressReporter(const ProgressReporter&) = delete;
    ProgressReporter& operator=(const ProgressReporter&) = delete;

    // "Running web:build": sent at once, and the ticker starts.
    void begin(std::string message);
    // A task started (with dependencies several do): remembered for the next tick.
    void started(std::string_view task);
    // What the next tick says until more output comes ("web:build succeeded").
    void note(std::string line);
    // A task's output as it is read: its latest line is the next tick's message.
    void output(std::string_view task, std::string_view bytes);
    // Sent at once; the ticker stops.
    void end(std::string message);

  private:
    void send_now(const std::string& message);
    void tick_loop();

    Value token_;
    bool with_message_;
    Send send_;
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    double last_ = -1;     // the progress last sent
    std::string line_;     // the latest output line, as shown
    std::string pending_;  // output after the last line feed
    std::string task_;     // whose output that is
    std::thread ticker_;
};

// The line of output a progress message shows: control characters and escape
// sequences removed, at most `limit` bytes (cut at a character boundary, "..." added).
std::string display_line(std::string_view line, std::size_t limit = 200);

}  // namespace trelvanic::mcp
