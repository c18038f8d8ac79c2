#include "watchman/client.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/command.hpp"
#include "fs/io.hpp"
#include "json/writer.hpp"

namespace trelvanic::watchman {

namespace {

// A response larger than this is not one the service sends for our queries.
constexpr std::size_t MAX_MESSAGE_BYTES = 256 * 1024 * 1024;

bool is_unilateral(const json::Value& message) {
    return message.is_object() &&
           (message.contains("unilateral") || message.contains("subscription") || message.contains("log"));
}

}  // namespace

std::expected<std::string, std::string> Client::find_socket() {
    if (const char* env = std::getenv("WATCHMAN_SOCK"); env != nullptr && *env != '\0')
        return std::string(env);
    auto out = process::run_command({"watchman", "--no-spawn", "--no-pretty", "get-sockname"}, "/");
    if (!out) {
        if (out.error() == ENOENT) return std::unexpected(std::string("watchman is not installed"));
        return std::unexpected(fmt::format("cannot run watchman: {}", fs::os_error_text(out.error())));
    }
    auto doc = json::parse(out->stdout_text);
    if (out->exit_code != 0 || !doc || !doc->is_object() || !doc->contains("sockname") ||
        !(*doc)["sockname"].is_string())
        return std::unexpected(std::string("watchman did not name its socket"));
    return (*doc)["sockname"].get<std::string>();
}

std::expected<Client, std::string> Client::connect(const std::string& socket) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socket.size() >= sizeof(address.sun_path))
        return std::unexpected(fmt::format("the watchman socket path is too long: {}", socket));
    std::memcpy(address.sun_path, socket.data(), socket.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(fs::os_error_text(errno));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        int err = errno;
        close(fd);
        return std::unexpected(
            fmt::format("the watchman service is not running ({})", fs::os_error_text(err)));
    }
    return Client(fd);
}

Client::Client(Client&& other) noexcept
    : fd_(other.fd_), buffer_(std::move(other.buffer_)), unilateral_(std::move(other.unilateral_)) {
    other.fd_ = -1;
}

Client& Client::operator=(Client&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
        buffer_ = std::move(other.buffer_);
        unilateral_ = std::move(other.unilateral_);
    }
    return *this;
}

Client::~Client() {
    if (fd_ >= 0) close(fd_);
}

std::expected<bool, std::string> Client::read_message(json::Value& out, int timeout_ms) {
    while (true) {
        if (std::size_t end = buffer_.find('\n'); end != std::string::npos) {
            auto doc = json::parse(std::string_view(buffer_).substr(0, end));
            buffer_.erase(0, end + 1);
            if (!doc) return std::unexpected(std::string("watchman sent a message that is not JSON"));
            out = std::move(*doc);
            return true;
        }
        if (buffer_.size() > MAX_MESSAGE_BYTES)
            return std::unexpected(std::string("watchman's answer is too large"));
        pollfd p{fd_, POLLIN, 0};
        int ready = poll(&p, 1, timeout_ms);
        if (ready < 0 && errno == EINTR) return false;
        if (ready < 0) return std::unexpected(fs::os_error_text(errno));
        if (ready == 0) return false;
        char chunk[65536];
        auto n = fs::read_some(fd_, chunk, sizeof(chunk));
        if (!n) return std::unexpected(n.error().text);
        if (*n == 0) return std::unexpected(std::string("the watchman service closed the connection"));
        buffer_.append(chunk, *n);
    }
}

std::expected<json::Value, std::string> Client::command(const json::Value& request) {
    if (auto sent = send(request); !sent) return std::unexpected(sent.error());
    return receive();
}

std::expected<void, std::string> Client::send(const json::Value& request) {
    std::string line = json::to_compact(request);
    line.push_back('\n');
    if (auto written = fs::write_all(fd_, line); !written) return std::unexpected(written.error().text);
    return {};
}

std::expected<json::Value, std::string> Client::receive() {
    while (true) {
        json::Value message;
        auto got = read_message(message, -1);
        if (!got) return std::unexpected(got.error());
        if (!*got) continue;  // interrupted: the answer is still coming
        if (is_unilateral(message)) {
            unilateral_.push_back(std::move(message));
            continue;
        }
        if (message.is_object() && message.contains("error")) {
            const auto& error = message["error"];
            return std::unexpected(error.is_string() ? error.get<std::string>() : json::to_compact(error));
        }
        return message;
    }
}

std::expected<std::optional<json::Value>, std::string> Client::next_unilateral(int timeout_ms) {
    if (!unilateral_.empty()) {
        json::Value message = std::move(unilateral_.front());
        unilateral_.erase(unilateral_.begin());
        return message;
    }
    while (true) {
        json::Value message;
        auto got = read_message(message, timeout_ms);
        if (!got) return std::unexpected(got.error());
        if (!*got) return std::nullopt;
        if (is_unilateral(message)) return message;
    }
}

}  // namespace trelvanic::watchman
