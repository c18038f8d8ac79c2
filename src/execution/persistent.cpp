#include "execution/persistent.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <regex>

#include "base/paths.hpp"
#include "base/text.hpp"
#include "fs/file.hpp"

namespace trelvanic::execution {

struct ReadinessProbe::Pattern {
    std::regex regex;
};

namespace {

// How many of a task's last lines a failure shows, and how much of a line is kept
// (and searched for the ready pattern).
constexpr std::size_t TAIL_LINES = 10;
constexpr std::size_t LINE_BYTES = 4096;
constexpr auto LOOK_EVERY = std::chrono::milliseconds(50);

// Whether something accepts TCP connections on 127.0.0.1:port (waits at most 100 ms).
bool accepts_connections(unsigned port) {
    // Non-blocking, so that an unanswered connect is bounded by the poll timeout below instead of
    // the system's own.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool open = false;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
        open = true;
    } else if (errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int error = 0;
        socklen_t size = sizeof error;
        // A refused connection makes the socket writable too; only SO_ERROR tells it from an
        // accepted one.
        open =
            poll(&p, 1, 100) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
    }
    close(fd);
    return open;
}

}  // namespace

ReadinessProbe::ReadinessProbe(std::optional<Readiness> ready, std::string directory)
    : ready_when_(std::move(ready)), directory_(std::move(directory)) {
    // The time allowed runs from construction. Without a condition it is 0 seconds, which does no
    // harm because the probe is ready at once.
    deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s());
    if (!ready_when_) {
        ready_ = true;
    } else if (ready_when_->kind == Readiness::Kind::Output) {
        // Checked when the task's file was read; a pattern that fails here never matches.
        try {
            pattern_ = std::make_shared<const Pattern>(
                Pattern{std::regex(ready_when_->pattern, std::regex::ECMAScript)});
        } catch (const std::regex_error&) {
        }
    }
}

void ReadinessProbe::feed(bool is_stderr, std::string_view bytes) {
    // Each stream has its own unfinished line, so interleaved pieces of stdout and stderr never
    // merge into one.
    std::string& partial = partial_[is_stderr ? 1 : 0];
    while (!bytes.empty()) {
        auto end = bytes.find('\n');
        std::string_view piece = bytes.substr(0, end);
        // Bytes past the limit are dropped, but the line still runs to its newline: 10000 bytes
        // make one line of 4096, not three.
        if (partial.size() < LINE_BYTES) partial.append(piece.substr(0, LINE_BYTES - partial.size()));
        // An unfinished line waits here for its next piece, neither searched nor shown in the tail
        // until its newline comes.
        if (end == std::string_view::npos) return;
        line(partial);
        partial.clear();
        bytes.remove_prefix(end + 1);
    }
}

void ReadinessProbe::line(std::string_view text) {
    // With the carriage return of a CRLF ending left on, a pattern ending in `$` could miss.
    if (text.ends_with('\r')) text.remove_suffix(1);
    tail_.push_back(text::decode_lossy(text));
    if (tail_.size() > TAIL_LINES) tail_.pop_front();
    if (!matched_ && pattern_) {
        std::string subject(text);
        matched_ = std::regex_search(subject, pattern_->regex);
    }
}

bool ReadinessProbe::check() {
    // Readiness is latched: a port that closes later does not undo it.
    if (ready_ || !ready_when_) return ready_;
    // A port or a file is looked at no more often than every LOOK_EVERY, however
    // often the caller asks (each piece of any task's output may wake it).
    auto now = std::chrono::steady_clock::now();
    if (ready_when_->kind != Readiness::Kind::Output) {
        // False here means only that it was too early to look again, so the caller has to keep
        // asking.
        if (now - last_look_ < LOOK_EVERY) return false;
        last_look_ = now;
    }
    switch (ready_when_->kind) {
        case Readiness::Kind::Output:
            ready_ = matched_;
            break;
        case Readiness::Kind::Port:
            ready_ = accepts_connections(ready_when_->port);
            break;
        case Readiness::Kind::File: {
            struct stat st {};
            // Existence alone counts, whatever the type or age of what is there.
            ready_ = stat(fs::join(directory_, ready_when_->file).c_str(), &st) == 0;
            break;
        }
    }
    return ready_;
}

std::string ReadinessProbe::missing() const {
    if (!ready_when_) return {};
    switch (ready_when_->kind) {
        case Readiness::Kind::Output:
            return fmt::format("no line of its output matched '{}'", ready_when_->pattern);
        case Readiness::Kind::Port:
            return fmt::format("nothing accepted connections on 127.0.0.1:{}", ready_when_->port);
        case Readiness::Kind::File:
            return fmt::format("'{}' did not appear", ready_when_->file);
    }
    return {};
}

std::string failure_note(const std::string& why, const ReadinessProbe& probe) {
    std::string note = why;
    auto lines = probe.tail();
    if (lines.empty()) return note + "; it printed nothing";
    note += fmt::format("; its last {}:", lines.size() == 1 ? "line" : fmt::format("{} lines", lines.size()));
    for (const auto& l : lines) note += fmt::format("\n  {}", l);
    return note;
}

PersistentKeeper::~PersistentKeeper() {
    // The thread must be joined first, since stopping polls and clears the same tasks it works on.
    pause();
    stop_all();
}

void PersistentKeeper::set_reporting(Print print, Ended ended) {
    print_ = std::move(print);
    ended_ = std::move(ended);
}

void PersistentKeeper::keep(const std::string& task, LongRunning running, std::vector<std::string> watched) {
    watched_[task] = std::move(watched);
    // The probe lives on the heap, so this pointer stays valid when `running` is moved into the
    // map below.
    ReadinessProbe* probe = running.probe.get();
    // The sink holds the address of the member, not a copy, so a callback set later also serves
    // tasks already kept.
    const Print* print = &print_;
    running.process->set_sink([probe, print, task](bool is_stderr, std::string_view lines) {
        probe->feed(is_stderr, lines);
        if (*print) (*print)(task, is_stderr, lines);
        return true;
    });
    held_[task] = std::move(running);
}

std::optional<LongRunning> PersistentKeeper::take(const std::string& task) {
    auto it = held_.find(task);
    if (it == held_.end()) return std::nullopt;
    LongRunning out = std::move(it->second);
    held_.erase(it);
    watched_.erase(task);
    // The sink points into this keeper and must not go along with the task.
    out.process->set_sink(nullptr);
    return out;
}

bool PersistentKeeper::concerns(const std::vector<std::string>& paths, bool unknown) const {
    for (const auto& [task, directories] : watched_) {
        // When the changes are unknown, one watched task is enough, even if it lists no
        // directories.
        if (unknown) return true;
        for (const auto& directory : directories) {
            for (const auto& path : paths) {
                if (paths::counts_for_package(directory, path)) return true;
            }
        }
    }
    return false;
}

void PersistentKeeper::resume() {
    // Without a working wake pipe pause() could not interrupt the thread's poll, so no thread is
    // started.
    if (running_ || held_.empty() || !wake_.ok()) return;
    pausing_.store(false);
    running_ = true;
    thread_ = std::thread([this] { pump(); });
}

void PersistentKeeper::pause() {
    if (!running_) return;
    // The flag is set before the wake-up, so that the woken thread finds it. The byte is drained
    // after the join, or the next resume would begin with a false wake-up.
    pausing_.store(true);
    wake_.wake();
    thread_.join();
    wake_.drain();
    running_ = false;
}

void PersistentKeeper::pump() {
    while (!pausing_.load()) {
        std::vector<StartedTask*> all;
        for (auto& [name, held] : held_) all.push_back(held.process.get());
        if (all.empty()) return;
        if (!runner_.wait(all, PollLimits{.also = wake_.read_end(), .timeout_ms = 200, .signals = false}))
            return;
        for (auto it = held_.begin(); it != held_.end();) {
            if (!it->second.process->done()) {
                ++it;
                continue;
            }
            auto result = it->second.process->result();
            if (result && ended_) {
                result->success = false;
                result->note = failure_note(fmt::format("{} ended on its own (exit code {}) between runs",
                                                        it->first, result->exit_code),
                                            *it->second.probe);
                ended_(it->first, *result);
            }
            it = held_.erase(it);
        }
    }
}

void PersistentKeeper::stop_all() {
    std::vector<StartedTask*> all;
    for (auto& [name, held] : held_) {
        held.process->set_sink(nullptr);
        held.process->stop(SIGTERM);
        all.push_back(held.process.get());
    }
    while (std::any_of(all.begin(), all.end(), [](StartedTask* p) { return !p->done(); })) {
        if (!runner_.wait(all, PollLimits{.timeout_ms = 100, .signals = false})) break;
    }
    held_.clear();
}

void LongRunningTasks::started(std::size_t i, const tasks::ResolvedTask& task) {
    probes_[i] = std::make_unique<ReadinessProbe>(task.task.ready_when, task.package_path);
    ready_[i] = 0;
    stopped_[i] = Stop::Nothing;
}

void LongRunningTasks::adopted(std::size_t i, std::unique_ptr<ReadinessProbe> probe) {
    probes_[i] = std::move(probe);
    ready_[i] = 0;
}

void LongRunningTasks::feed(std::size_t i, bool is_stderr, std::string_view bytes) {
    if (probes_[i]) probes_[i]->feed(is_stderr, bytes);
}

bool LongRunningTasks::became_ready(std::size_t i) {
    if (!awaiting(i) || !probes_[i] || !probes_[i]->check()) return false;
    ready_[i] = 1;
    return true;
}

ExecutionResult LongRunningTasks::settle(std::size_t i, const std::string& name, ExecutionResult result,
                                         bool runs_the_run, bool& ends_run) const {
    switch (stopped_[i]) {
        case Stop::EndOfRun:
            result.success = true;
            result.exit_code = 0;
            result.interrupted_by = 0;
            break;
        case Stop::Timeout:
            result.success = false;
            result.interrupted_by = 0;
            result.note = failure_note(fmt::format("{} was not ready within {} s: {}", name,
                                                   probes_[i]->timeout_s(), probes_[i]->missing()),
                                       *probes_[i]);
            break;
        case Stop::Nothing:
            if (result.interrupted_by != 0) break;
            if (runs_the_run) {
                // The run lasts as long as it does: its status is the run's.
                ends_run = true;
                break;
            }
            result.success = false;
            result.note =
                failure_note(fmt::format("{} ended on its own (exit code {}) before the run was over", name,
                                         result.exit_code),
                             *probes_[i]);
            break;
    }
    return result;
}

}  // namespace trelvanic::execution
