#include "run/status_line.hpp"

#include <fmt/format.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/text.hpp"
#include "fs/io.hpp"
#include "run/reporter.hpp"

namespace trelvanic {

namespace {

constexpr auto REDRAW_INTERVAL = std::chrono::milliseconds(100);
constexpr std::string_view ERASE = "\r\x1b[K";

// The length in bytes of the longest prefix of `s` that fits in `columns` columns,
// a column being a code point (UTF-8 continuation bytes take none).
std::size_t fitting_prefix(std::string_view s, std::size_t columns) {
    std::size_t used = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
        if (used == columns) return i;
        ++used;
    }
    return s.size();
}

}  // namespace

StatusLine::StatusLine(int fd, std::vector<std::string> names)
    : fd_(fd), names_(std::move(names)), since_(names_.size()) {
    // Names from the repository, drawn ten times a second: never a terminal's commands.
    for (auto& name : names_) name = text::escape_controls(name);
}

StatusLine::~StatusLine() {
    close();
}

bool StatusLine::wanted(int fd) {
    if (isatty(fd) != 1) return false;
    const char* term = std::getenv("TERM");
    return term == nullptr || std::strcmp(term, "dumb") != 0;
}

std::string StatusLine::text(std::size_t done, std::size_t total,
                             const std::vector<std::pair<std::string_view, std::uint64_t>>& running,
                             std::size_t width) {
    std::string line = fmt::format("[{}/{}]", done, total);
    const char* separator = " ";
    for (const auto& [name, ms] : running) {
        line += fmt::format("{}{} ({})", separator, name, format_duration(ms));
        separator = ", ";
        if (width != 0 && line.size() > width * 4) break;  // already far too long
    }
    if (width != 0) line.resize(fitting_prefix(line, width));
    return line;
}

std::size_t StatusLine::width() const {
    winsize size{};
    if (ioctl(fd_, TIOCGWINSZ, &size) == 0 && size.ws_col > 1) {
        // One column short of the edge, so that no terminal wraps the line.
        return size.ws_col - 1;
    }
    return 79;
}

void StatusLine::draw_locked(bool now) {
    if (closed_) return;
    auto at = Clock::now();
    if (!now && shown_ && at - drawn_at_ < REDRAW_INTERVAL) return;
    std::vector<std::pair<std::string_view, std::uint64_t>> running;
    running.reserve(running_.size());
    for (std::size_t i : running_) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at - since_[i]).count();
        running.emplace_back(names_[i], ms < 0 ? 0 : static_cast<std::uint64_t>(ms));
    }
    // The longest running first; those started together keep their start order.
    std::stable_sort(running.begin(), running.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    std::string out(ERASE);
    out += text(done_, names_.size(), running, width());
    (void)fs::write_all(fd_, out);  // a console that is gone: the run itself notices
    shown_ = true;
    drawn_at_ = at;
}

void StatusLine::erase_locked() {
    if (!shown_) return;
    (void)fs::write_all(fd_, ERASE);
    shown_ = false;
}

void StatusLine::started(std::size_t task) {
    std::lock_guard lock(mutex_);
    since_[task] = Clock::now();
    running_.push_back(task);
    draw_locked(true);
}

void StatusLine::finished(std::size_t task) {
    std::lock_guard lock(mutex_);
    auto at = std::find(running_.begin(), running_.end(), task);
    if (at != running_.end()) running_.erase(at);
    ++done_;
    draw_locked(true);
}

void StatusLine::tick() {
    std::lock_guard lock(mutex_);
    draw_locked(false);
}

bool StatusLine::write(std::FILE* stream, std::string_view bytes) {
    std::lock_guard lock(mutex_);
    erase_locked();
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), stream) == bytes.size();
    ok = std::fflush(stream) == 0 && ok;
    // Drawn again now when that is due, else by the next tick: a task printing many
    // lines does not redraw for each of them.
    auto at = Clock::now();
    if (at - drawn_at_ >= REDRAW_INTERVAL) draw_locked(true);
    return ok;
}

void StatusLine::close() {
    std::lock_guard lock(mutex_);
    erase_locked();
    closed_ = true;
}

}  // namespace trelvanic
