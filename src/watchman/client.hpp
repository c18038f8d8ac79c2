#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "json/reader.hpp"

// A connection to the watchman service over its socket, speaking its JSON protocol:
// one request line, one response line; lines the service sends unasked (subscription
// results, logs) are kept for whoever waits for them.
namespace trelvanic::watchman {

class Client {
  public:
    // The service's socket: WATCHMAN_SOCK, or what `watchman --no-spawn get-sockname`
    // answers (which never starts the service). An error text when there is none.
    static std::expected<std::string, std::string> find_socket();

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
    explicit Client(int fd) : fd_(fd) {}
    // One message; false when none arrived within `timeout_ms`.
    std::expected<bool, std::string> read_message(json::Value& out, int timeout_ms);

    int fd_ = -1;
    std::string buffer_;
    std::vector<json::Value> unilateral_;
};

}  // namespace trelvanic::watchman
