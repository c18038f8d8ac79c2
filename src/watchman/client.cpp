#include "watchman/client.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/command.hpp"
#include "fs/io.hpp"
#include "json/writer.hpp"

namespace trelvanic::watchman {

namespace {

bool is_unilateral(const json::Value& message) {
    return message.is_object() &&
           (message.contains("unilateral") || message.contains("subscription") || message.contains("log"));
}

// Whether `path` is a socket owned by us (another user's could answer with a tree
// that is not ours).
bool our_socket(const std::string& path) {
    struct stat st {};
    // lstat does not follow a link in the last component, so a symlink to a socket fails S_ISSOCK
    // and is refused.
    return lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == geteuid();
}

bool our_directory(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid();
}

// Where the service listens when nothing else was configured.
std::string default_socket() {
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    std::string dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    std::string user;
    // The password entry of the effective user comes before USER, in line with the ownership
    // checks, which also use the effective id.
    if (const passwd* pw = getpwuid(geteuid()); pw != nullptr && pw->pw_name != nullptr) {
        user = pw->pw_name;
    } else if (const char* env = std::getenv("USER"); env != nullptr) {
        user = env;
    }
    return dir + "/" + user + "-state/sock";
}

}  // namespace

std::expected<std::pair<Client, std::string>, std::string> Client::open(const std::string& remembered) {
    if (const char* env = std::getenv("WATCHMAN_SOCK"); env != nullptr && *env != '\0') {
        auto client = connect(env);
        if (!client) return std::unexpected(client.error());
        return std::pair{std::move(*client), std::string(env)};
    }
    if (!remembered.empty() && our_socket(remembered)) {
        if (auto client = connect(remembered)) return std::pair{std::move(*client), remembered};
    }
    std::string socket = default_socket();
    std::string dir = socket.substr(0, socket.rfind('/'));
    if (!our_directory(dir) || !our_socket(socket)) {
        if (!process::program_on_path("watchman"))
            return std::unexpected(std::string("watchman is not installed"));
        return std::unexpected(
            fmt::format("the watchman service is not running (no socket of ours at {})", socket));
    }
    auto client = connect(socket);
    if (!client) return std::unexpected(client.error());
    return std::pair{std::move(*client), socket};
}

std::expected<Client, std::string> Client::connect(const std::string& socket) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Equality is refused too, since the terminating zero needs a byte: with a sun_path of 108
    // bytes, 107 characters fit and 108 do not.
    if (socket.size() >= sizeof(address.sun_path))
        return std::unexpected(fmt::format("the watchman socket path is too long: {}", socket));
    // The terminator is not copied; it comes from the zeroed address.
    std::memcpy(address.sun_path, socket.data(), socket.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(fs::os_error_text(errno));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        // Saved first, because close() may overwrite errno.
        int err = errno;
        close(fd);
        return std::unexpected(
            fmt::format("the watchman service is not running ({})", fs::os_error_text(err)));
    }
    return Client(fd);
}

Client::Client(Client&& other) noexcept
    : fd_(other.fd_), framer_(std::move(other.framer_)), unilateral_(std::move(other.unilateral_)) {
    // Leaves one owner of the descriptor: the moved-from client's destructor sees -1 and closes
    // nothing.
    other.fd_ = -1;
}

Client& Client::operator=(Client&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
        framer_ = std::move(other.framer_);
        unilateral_ = std::move(other.unilateral_);
    }
    return *this;
}

Client::~Client() {
    if (fd_ >= 0) close(fd_);
}

std::expected<bool, std::string> Client::read_message(json::Value& out, int timeout_ms) {
    while (true) {
        // One read can bring several lines, and poll() does not report bytes already taken from
        // the socket, so buffered lines must go first. For the same reason, a caller polling fd()
        // has to drain next_unilateral() before it sleeps.
        if (auto line = framer_.next()) {
            if (line->overlong) return std::unexpected(std::string("watchman's answer is too large"));
            auto doc = json::parse(line->text);
            if (!doc) return std::unexpected(std::string("watchman sent a message that is not JSON"));
            out = std::move(*doc);
            return true;
        }
        pollfd p{fd_, POLLIN, 0};
        int ready = poll(&p, 1, timeout_ms);
        // A signal is reported like a timeout, so that a caller waiting without limit gets control
        // back.
        if (ready < 0 && errno == EINTR) return false;
        if (ready < 0) return std::unexpected(fs::os_error_text(errno));
        if (ready == 0) return false;
        char chunk[65536];
        auto n = fs::read_some(fd_, chunk, sizeof(chunk));
        if (!n) return std::unexpected(n.error().text);
        if (*n == 0) return std::unexpected(std::string("the watchman service closed the connection"));
        // The chunk may end inside a line; the loop then polls again, with the full timeout.
        framer_.feed(std::string_view(chunk, *n));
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
    // Fixed once, so that neither signals nor a stream of unasked messages extend the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(RECEIVE_TIMEOUT_MS);
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        // The cast drops fractions, so less than a millisecond left counts as expired. This also
        // keeps a negative value, which means no limit, from reaching poll().
        if (left.count() <= 0) {
            return std::unexpected(
                fmt::format("the watchman service did not answer within {} s", RECEIVE_TIMEOUT_MS / 1000));
        }
        json::Value message;
        auto got = read_message(message, static_cast<int>(left.count()));
        if (!got) return std::unexpected(got.error());
        if (!*got) continue;  // nothing yet, or interrupted: look at the clock again
        if (is_unilateral(message)) {
            unilateral_.push_back(std::move(message));
            continue;
        }
        if (message.is_object() && message.contains("error")) {
            const auto& error = message["error"];
            // An error that is not a string is passed on as its compact JSON text.
            return std::unexpected(error.is_string() ? error.get<std::string>() : json::to_compact(error));
        }
        return message;
    }
}

std::expected<std::optional<json::Value>, std::string> Client::next_unilateral(int timeout_ms) {
    // Messages queued by receive() arrived before anything still unread, so they go out first,
    // oldest first, without touching the socket.
    if (!unilateral_.empty()) {
        json::Value message = std::move(unilateral_.front());
        unilateral_.erase(unilateral_.begin());
        return message;
    }
    while (true) {
        json::Value message;
        auto got = read_message(message, timeout_ms);
        if (!got) return std::unexpected(got.error());
        // Also reached when a signal interrupts the wait, even with a timeout of -1; nullopt does
        // not prove that the time ran out.
        if (!*got) return std::nullopt;
        if (is_unilateral(message)) return message;
    }
}

}  // namespace trelvanic::watchman
