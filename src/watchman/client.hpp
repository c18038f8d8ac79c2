#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/line_framer.hpp"
#include "json/reader.hpp"

// A connection to the watchman service over its socket, speaking its JSON protocol:
// one request line, one response line; lines the service sends unasked (subscription
// results, logs) are kept for whoever waits for them.
namespace trelvanic::watchman {

class Client {
  public:
    // How long an answer may take before the service counts as stuck.
    static constexpr int RECEIVE_TIMEOUT_MS = 5000;

    // Connects to the running service without starting a process: through
    // WATCHMAN_SOCK when set, else `remembered` (the socket of an earlier run, when it
    // is a socket of ours), else the service's default socket
    // ($TMPDIR/<user>-state/sock, when it and its directory are ours). Returns the
    // client and the socket it used, or why there is no service to ask.
    static std::expected<std::pair<Client, std::string>, std::string> open(const std::string& remembered);

    // Connects to a running service; an error text when nothing listens there.
    static std::expected<Client, std::string> connect(const std::string& socket);

    Client(Client&& other) noexcept;
    Client& operator=(Client&& other) noexcept;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    ~Client();

    // Sends one command (a JSON array) and waits for its response; a response with
    // an "error" member, or a broken connection, is an error text.
    std::expected<json::Value, std::string> command(const json::Value& request);
    // The same in two steps, so that the caller can work while the service answers.
    std::expected<void, std::string> send(const json::Value& request);
    std::expected<json::Value, std::string> receive();

    // The next message the service sent unasked, waiting at most `timeout_ms` (-1: no
    // limit); nullopt when none came in time. An error text when the connection broke.
    std::expected<std::optional<json::Value>, std::string> next_unilateral(int timeout_ms);

    int fd() const { return fd_; }

  private:
    // A message larger than this is not one the service sends for our queries.
    static constexpr std::size_t MAX_MESSAGE_BYTES = 256 * 1024 * 1024;

    explicit Client(int fd) : fd_(fd) {}
    // One message; false when none arrived within `timeout_ms` (or a signal came).
    std::expected<bool, std::string> read_message(json::Value& out, int timeout_ms);

    int fd_ = -1;
    LineFramer framer_{MAX_MESSAGE_BYTES};
    std::vector<json::Value> unilateral_;
};

}  // namespace trelvanic::watchman
