#include "mcp/server.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/line_framer.hpp"
#include "base/logging.hpp"
#include "base/text.hpp"
#include "base/wake_pipe.hpp"
#include "discovery/discover.hpp"
#include "discovery/root.hpp"
#include "execution/interrupt.hpp"
#include "fs/io.hpp"
#include "json/writer.hpp"
#include "mcp/handlers.hpp"
#include "mcp/protocol.hpp"
#include "watchman/watchman_tree.hpp"

namespace trelvanic::mcp {

namespace {

using logging::Level;
using logging::Target;

// Unicode White_Space only: a line of such characters is skipped.
bool is_blank(std::string_view line) {
    // Steps by whole UTF-8 sequences. A length of zero counts as not blank, which also keeps the
    // loop from standing still. An empty line is blank.
    for (std::size_t i = 0; i < line.size();) {
        std::size_t len = text::utf8_sequence_length(line, i);
        if (len == 0) return false;
        std::string_view ch = line.substr(i, len);
        unsigned char c = static_cast<unsigned char>(ch[0]);
        // The last alternative covers U+2000 to U+200A, whose third byte runs from 0x80 to 0x8A.
        // The zero-width space U+200B ends in 0x8B and so is not blank.
        bool space = (len == 1 && (c == ' ' || (c >= 0x09 && c <= 0x0D))) || ch == "\u0085" ||
                     ch == "\u00A0" || ch == "\u1680" || ch == "\u2028" || ch == "\u2029" || ch == "\u202F" ||
                     ch == "\u205F" || ch == "\u3000" ||
                     (len == 3 && ch.substr(0, 2) == "\xE2\x80" &&
                      static_cast<unsigned char>(ch[2]) >= 0x80 && static_cast<unsigned char>(ch[2]) <= 0x8A);
        if (!space) return false;
        i += len;
    }
    return true;
}

// Used where no id could be read from the line, so the response carries none.
JsonResponse invalid_request(std::string message) {
    return JsonResponse::failure(std::nullopt, JsonError::make(-32600, std::move(message)));
}

// The id of a line that failed after it was read, when the line is a request at all.
std::optional<Value> id_of(std::string_view line) {
    // A line the reader cannot take (a library's exception, no memory) has no id.
    try {
        if (auto request = parse_request(line)) return request->id;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return std::nullopt;
}

// A request without an id is a notification: from 2025-03-26 on it gets no answer.
bool answered(const JsonRequest& request, const Session& session) {
    return request.id.has_value() || !session.modern();
}

// Writes whole lines to standard output, one at a time, from any thread.
class LineWriter {
  public:
    void write(const std::string& line) {
        // The line feed is joined on before the lock is taken, so that text and terminator go out
        // in one write call.
        std::string out = line + "\n";
        std::optional<std::string> failure;
        {
            std::lock_guard lock(mutex_);
            if (auto w = fs::write_all(STDOUT_FILENO, out); !w) failure = w.error().text;
        }
        // Logged outside the lock: the log may itself be written here.
        if (failure) logging::log(Target::McpServer, Level::Error, "Failed to write response: {}", *failure);
    }

  private:
    std::mutex mutex_;
};

std::string notification_line(std::string_view method, const Value& params) {
    std::string out = R"({"jsonrpc":"2.0","method":)";
    json::append_quoted(out, method);
    out += R"(,"params":)";
    // Compact form keeps the notification on one line, as line feeds inside strings are escaped.
    out += json::to_compact(params);
    out += '}';
    return out;
}

std::string_view client_level(Level level) {
    // MCP has no trace level, so it joins debug, and its name for Warn is "warning".
    switch (level) {
        case Level::Trace:
        case Level::Debug:
            return "debug";
        case Level::Info:
            return "info";
        case Level::Warn:
            return "warning";
        case Level::Error:
            return "error";
    }
    return "info";
}

// A run_task at work on a thread of its own.
struct RunningCall {
    JsonRequest request;
    // Written by the call's thread and read by the serving thread after the join, so it needs no
    // lock.
    std::string response;  // the answer line, once done
    // Stored with release and loaded with acquire, which makes the response visible to whoever
    // sees true.
    std::atomic<bool> done{false};
    // Set and read by the serving thread alone, hence not atomic.
    bool cancelled = false;
    std::thread thread;
};

// An input line waiting for the running call to end.
struct QueuedLine {
    std::string text;
    bool overlong = false;
    std::optional<std::string> id;  // the request's id as compact JSON, read once
    bool dropped = false;           // cancelled before it started
};

// How many lines, and how many bytes of them, may wait for a running call: past that,
// a request is answered at once with an error.
constexpr std::size_t MAX_QUEUED_LINES = 10000;
constexpr std::size_t MAX_QUEUED_BYTES = 64 << 20;

class Server {
  public:
    explicit Server(ServerContext context) : context_(std::move(context)) {
        logging::set_event_tap([this](Target target, Level level, std::string_view message) {
            Value params{
                {"data", message}, {"level", client_level(level)}, {"logger", logging::target_name(target)}};
            writer_.write(notification_line("notifications/message", params));
        });
        hooks_.notify = [this](std::string_view method, const Value& params) {
            writer_.write(notification_line(method, params));
        };
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    // The log's notifications were this server's to write.
    ~Server() { logging::set_event_tap({}); }

    // Serves until the input ends (0) or a signal stops a run (128 + N).
    int serve() {
        LineFramer framer(MAX_LINE_BYTES);
        char buf[65536];
        bool reading = true;
        while (!ended_ && (reading || call_ || !queued_.empty())) {
            pollfd fds[2] = {{reading ? STDIN_FILENO : -1, POLLIN, 0},
                             {call_ ? done_.read_end() : -1, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                logging::log(Target::McpServer, Level::Error, "Failed to read input: {}",
                             os_error_text(errno));
                break;
            }
            if (fds[1].revents != 0) {
                done_.drain();
                if (call_ && call_->done.load(std::memory_order_acquire)) finish_call();
                if (!ended_) drain_queue();
            }
            if (fds[0].revents == 0) continue;
            auto n = fs::read_some(STDIN_FILENO, buf, sizeof buf);
            if (!n) {
                logging::log(Target::McpServer, Level::Error, "Failed to read input: {}", n.error().text);
                reading = false;
            } else if (*n == 0) {
                reading = false;
                framer.finish();
            } else {
                framer.feed(std::string_view(buf, *n));
            }
            // End of input means no more requests: those in hand (a run_task too) are
            // finished and answered first. A client that wants a task stopped cancels it.
            while (!ended_) {
                auto line = framer.next();
                if (!line) break;
                take(line->text, line->overlong);
            }
        }
        if (call_) finish_call();
        logging::log(Target::McpServer, Level::Info, "MCP server shutting down");
        return ended_.value_or(0);
    }

  private:
    // A line as it arrives: answered now, or after the running call.
    void take(std::string_view text, bool overlong) {
        if (!overlong && text.ends_with('\r')) text.remove_suffix(1);
        if (call_ && !overlong && answer_beside_call(text)) return;
        if (call_ || !queued_.empty()) {
            enqueue(text, overlong);
            return;
        }
        process(text, overlong);
    }

    // Keeps a line for after the running call, within the bounds; its id is read now,
    // so that a cancellation finds it at once.
    void enqueue(std::string_view text, bool overlong) {
        std::optional<Value> id = overlong || !text::is_valid_utf8(text) ? std::nullopt : id_of(text);
        if (queued_.size() - dropped_ >= MAX_QUEUED_LINES || queued_bytes_ + text.size() > MAX_QUEUED_BYTES) {
            logging::log(Target::McpServer, Level::Warn,
                         "Too many requests wait for a run_task: one refused");
            if (id)
                writer_.write(
                    JsonResponse::failure(
                        *id, JsonError::make(-32000, fmt::format("Server busy: {} request(s) wait for "
                                                                 "the running run_task; send it again "
                                                                 "once that has answered",
                                                                 queued_.size() - dropped_)))
                        .to_line());
            return;
        }
        QueuedLine line{std::string(text), overlong, std::nullopt, false};
        if (id) line.id = json::to_compact(*id);
        if (line.id) waiting_ids_.emplace(*line.id, first_seq_ + queued_.size());
        queued_bytes_ += line.text.size();
        queued_.push_back(std::move(line));
    }

    // While a call runs: a ping is answered at once and a cancellation of the call
    // stops it. False for everything else.
    bool answer_beside_call(std::string_view text) {
        if (!text::is_valid_utf8(text)) return false;
        std::optional<JsonRequest> request;
        try {
            if (auto parsed = parse_request(text)) request = std::move(*parsed);
        } catch (const std::exception&) {
            return false;  // not a request it could read: it waits for its turn
        }
        if (!request) return false;
        if (request->method == "ping") {
            if (auto line = answer_line(context_, session_, text)) writer_.write(*line);
            return true;
        }
        if (request->method != "notifications/cancelled" || !request->params) return false;
        const Value* id = member(*request->params, "requestId");
        if (id == nullptr) return false;
        if (call_->request.id && *id == *call_->request.id) {
            logging::log(Target::McpServer, Level::Info, "Request {} cancelled: stopping its run",
                         json::to_compact(*id));
            call_->cancelled = true;
            execution::request_stop(SIGTERM);
        } else if (!drop_queued(*id)) {
            return false;
        }
        // 2024-11-05 answers every notification, this one too.
        if (answered(*request, session_)) {
            if (auto line = answer_line(context_, session_, text)) writer_.write(*line);
        }
        return true;
    }

    // Forgets a waiting request that its client cancelled before it started: found by
    // its id at once, however many wait.
    bool drop_queued(const Value& id) {
        auto it = waiting_ids_.find(json::to_compact(id));
        if (it == waiting_ids_.end()) return false;
        QueuedLine& line = queued_[it->second - first_seq_];
        waiting_ids_.erase(it);
        logging::log(Target::McpServer, Level::Info, "Request {} cancelled before it started",
                     json::to_compact(id));
        line.dropped = true;
        ++dropped_;
        queued_bytes_ -= line.text.size();
        line.text.clear();
        return true;
    }

    // Must not be entered while a call runs, because start_call would replace it; take and
    // drain_queue both check first.
    void process(std::string_view text, bool overlong) {
        if (overlong) {
            logging::log(Target::McpServer, Level::Debug, "Received: a line of more than {} bytes",
                         MAX_LINE_BYTES);
            writer_.write(invalid_request(fmt::format("Request too large: a line may hold at most {} bytes",
                                                      MAX_LINE_BYTES))
                              .to_line());
            return;
        }
        // A run_task call leaves here with the thread started, and its answer is written later by
        // finish_call.
        if (auto request = run_call(text)) {
            start_call(std::move(*request), text);
            return;
        }
        auto line = answer_line(context_, session_, text, hooks_);
        // Handling the line may have changed the session's log level, so the tap is brought in
        // step after each one.
        logging::set_event_tap_level(session_.log_level);
        if (line) writer_.write(*line);
    }

    // The request on `text` when it is a run_task call, which runs on a thread.
    std::optional<JsonRequest> run_call(std::string_view text) {
        if (!done_.ok() || !text::is_valid_utf8(text)) return std::nullopt;
        try {
            auto request = parse_request(text);
            if (!request || request->method != "tools/call" || !request->params) return std::nullopt;
            const Value* name = member(*request->params, "name");
            if (name == nullptr || *name != "run_task") return std::nullopt;
            return std::move(*request);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }

    void start_call(JsonRequest request, std::string_view text) {
        logging::log(Target::McpServer, Level::Debug, "Received: {}", text);
        call_ = std::make_unique<RunningCall>();
        call_->request = std::move(request);
        // The thread uses this plain pointer. It stays valid because finish_call joins the thread
        // before it releases the object.
        RunningCall* call = call_.get();
        call->thread = std::thread([this, call] {
            // An exception leaving a thread's function would end the whole process, so it becomes
            // an internal error response here.
            try {
                call->response = handle_request(call->request, context_, session_, hooks_).to_line();
            } catch (const std::exception& e) {
                call->response = JsonResponse::failure(
                                     call->request.id,
                                     JsonError::make(-32603, fmt::format("Internal error: {}", e.what())))
                                     .to_line();
            }
            // Must come before the wake: otherwise the loop could drain the pipe, find done still
            // false and wait with nothing left to wake it.
            call->done.store(true, std::memory_order_release);
            done_.wake();
        });
    }

    void finish_call() {
        call_->thread.join();
        std::unique_ptr<RunningCall> call = std::move(call_);
        if (call->cancelled) {
            execution::clear_requested_stop();
            logging::log(Target::McpServer, Level::Debug, "Not answering the cancelled request");
        } else if (answered(call->request, session_)) {
            logging::log(Target::McpServer, Level::Debug, "Sending: {}", call->response);
            writer_.write(call->response);
        }
        // A signal that stopped the run ends the server too.
        if (int signal = execution::received_signal(); signal != 0) ended_ = 128 + signal;
    }

    void drain_queue() {
        while (!call_ && !queued_.empty()) {
            QueuedLine line = std::move(queued_.front());
            queued_.pop_front();
            std::size_t seq = first_seq_++;
            if (line.dropped) {
                --dropped_;
                continue;
            }
            queued_bytes_ -= line.text.size();
            if (line.id) {
                auto [from, to] = waiting_ids_.equal_range(*line.id);
                for (auto it = from; it != to; ++it) {
                    if (it->second != seq) continue;
                    waiting_ids_.erase(it);
                    break;
                }
            }
            process(line.text, line.overlong);
        }
    }

    ServerContext context_;
    Session session_;
    RequestHooks hooks_;
    LineWriter writer_;
    WakePipe done_;  // the call's thread is done
    std::unique_ptr<RunningCall> call_;
    std::optional<int> ended_;  // the status the server ends with, once a signal stopped a run
    std::deque<QueuedLine> queued_;
    std::size_t first_seq_ = 0;  // the number of the line at the front of queued_
    std::size_t dropped_ = 0;    // lines in queued_ cancelled before they started
    std::size_t queued_bytes_ = 0;
    std::unordered_multimap<std::string, std::size_t> waiting_ids_;  // id -> number of its line
};

}  // namespace

// Gives the response line, or nothing for a blank line and for a notification the session doesn't
// answer.
std::optional<std::string> answer_line(const ServerContext& context, Session& session, std::string_view line,
                                       const RequestHooks& hooks) {
    // Comes first because the later steps expect valid text; the log gets a lossy decoding for the
    // same reason.
    if (!text::is_valid_utf8(line)) {
        logging::log(Target::McpServer, Level::Debug, "Received: {}", text::decode_lossy(line));
        return invalid_request("Invalid JSON: the line is not valid UTF-8").to_line();
    }
    if (is_blank(line)) return std::nullopt;
    logging::log(Target::McpServer, Level::Debug, "Received: {}", line);
    std::string text;
    try {
        auto request = parse_request(line);
        if (!request) {
            text = JsonResponse::failure(std::nullopt, std::move(request.error())).to_line();
        } else {
            JsonResponse response = handle_request(*request, context, session, hooks);
            // Tested after handling, so a notification takes effect even when nothing is sent
            // back.
            if (!answered(*request, session)) return std::nullopt;
            text = response.to_line();
        }
    } catch (const std::exception& e) {
        // The parsed request went out of scope with the try block, so its id is read from the line
        // again.
        text = JsonResponse::failure(id_of(line),
                                     JsonError::make(-32603, fmt::format("Internal error: {}", e.what())))
                   .to_line();
    }
    logging::log(Target::McpServer, Level::Debug, "Sending: {}", text);
    return text;
}

// A null result means that no watchman tree is used, either because it is turned off or because
// opening it failed; neither is an error.
std::unique_ptr<watchman::WatchmanTree> open_tree(const ServerContext& context, const std::string& root) {
    if (!context.watchman) return nullptr;
    auto opened = watchman::WatchmanTree::open(root);
    if (!opened) {
        logging::log(Target::McpServer, Level::Debug, "Walking the tree: {}", opened.error());
        return nullptr;
    }
    logging::log(Target::McpServer, Level::Debug, "Tree: {}", (*opened)->description());
    return std::move(*opened);
}

ServerContext build_context(const std::string& cwd, bool watchman) {
    ServerContext context;
    context.watchman = watchman;
    auto root = discovery::find_repository_root(cwd);
    if (!root) {
        logging::log(Target::McpServer, Level::Warn, "Failed to find repository root: {}",
                     root.error().message());
        // Not finding a marker leaves the server without a repository; a marker that
        // cannot be read is the user's to mend, so the tools say it.
        if (root.error().kind != RunnerError::Kind::Discovery) context.failure = root.error().message();
        return context;
    }
    context.repo = root->repo;
    context.root = root->root;
    auto tree = open_tree(context, root->root);
    auto found = discovery::discover_packages(root->root, {.source = tree.get()});
    if (!found) {
        logging::log(Target::McpServer, Level::Warn, "Failed to discover packages: {}",
                     found.error().message());
        context.failure = found.error().message();
        return context;
    }
    context.left_out = std::move(found->broken_specs);
    context.packages = std::move(found->packages);
    context.tasks = tasks::build_task_list(root->root, context.packages);
    return context;
}

int serve(bool watchman, std::optional<RunDefaults> runs) {
    std::string cwd;
    if (char* dir = getcwd(nullptr, 0); dir != nullptr) {
        cwd = dir;
        std::free(dir);
    }
    ServerContext context = build_context(cwd, watchman);
    if (runs) {
        context.explain_tasks = pipeline_explainer(*runs);
        context.run_with_dependencies = pipeline_runner(std::move(*runs));
    }
    execution::install_signal_handlers();
    Server server(std::move(context));
    return server.serve();
}

}  // namespace trelvanic::mcp
