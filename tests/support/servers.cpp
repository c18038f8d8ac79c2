#include "support/servers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

extern char** environ;

namespace trelvanic::testing {

namespace {

sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

bool accepts(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(port);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    // The search goes on after the inserted text, so a `to` that contains `from` is not replaced
    // again: X to XX turns aXb into aXXb and stops.
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

// Starts `argv` and waits up to `patience` for it to accept connections on `port`: its
// pid, or -1 (then it is ended) when it did not, or ended first (a port taken).
int start_listening(std::vector<char*> argv, int port, std::chrono::seconds patience) {
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    auto deadline = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < deadline) {
        if (accepts(port)) return pid;
        if (waitpid(pid, nullptr, WNOHANG) == pid) return -1;
        usleep(20000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

}  // namespace

// Binding port 0 lets the kernel choose, and getsockname tells which. The port is free again on
// return, so another process can take it first; WebDavServer retries for that reason.
int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(0);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

WebDavServer::WebDavServer(bool tls) : tls_(tls) {
    const char* nginx = "/usr/sbin/nginx";
    if (access(nginx, X_OK) != 0) return;
    std::ifstream in(std::string(TRELV_SOURCE_DIR) + "/tests/support/nginx-webdav.conf");
    std::stringstream text;
    text << in.rdbuf();
    std::string conf_text = text.str();
    if (tls) {
        std::string make =
            "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -addext "
            "subjectAltName=IP:127.0.0.1 -keyout '" +
            (dir_ / "key.pem") + "' -out '" + (dir_ / "cert.pem") + "' >/dev/null 2>&1";
        if (std::system(make.c_str()) != 0) return;
        conf_text =
            replace_all(conf_text, "listen 127.0.0.1:@PORT@;",
                        "listen 127.0.0.1:@PORT@ ssl http2;\n        ssl_certificate @PREFIX@/cert.pem;\n"
                        "        ssl_certificate_key @PREFIX@/key.pem;");
    }
    dir_.mkdir("root");
    dir_.mkdir("tmp");
    for (int attempt = 0; attempt < 3 && pid_ < 0; ++attempt) {
        port_ = free_port();
        std::string conf =
            replace_all(replace_all(conf_text, "@PREFIX@", dir_.path()), "@PORT@", std::to_string(port_));
        if (geteuid() != 0) conf = replace_all(conf, "user root;\n", "");
        dir_.write("nginx.conf", conf);
        std::string conf_path = dir_ / "nginx.conf";
        std::string log_path = dir_ / "error.log";  // also before the configuration is read
        std::vector<char*> argv = {const_cast<char*>(nginx),
                                   const_cast<char*>("-q"),
                                   const_cast<char*>("-e"),
                                   log_path.data(),
                                   const_cast<char*>("-c"),
                                   conf_path.data(),
                                   const_cast<char*>("-p"),
                                   const_cast<char*>(dir_.path().c_str()),
                                   nullptr};
        // A port taken meanwhile ends nginx at once: another is tried.
        pid_ = start_listening(std::move(argv), port_, std::chrono::seconds(5));
    }
}

DelayProxy::DelayProxy(int target_port, int rtt_ms) {
    std::string tool = std::string(TRELV_SOURCE_DIR) + "/../shared/tools/delay_proxy.py";
    const char* python = "/usr/bin/python3";
    if (access(tool.c_str(), R_OK) != 0 || access(python, X_OK) != 0) return;
    port_ = free_port();
    std::string listen = std::to_string(port_), target = std::to_string(target_port),
                rtt = std::to_string(rtt_ms);
    std::vector<char*> argv = {const_cast<char*>(python),
                               tool.data(),
                               listen.data(),
                               target.data(),
                               rtt.data(),
                               const_cast<char*>("--seconds"),
                               const_cast<char*>("300"),
                               nullptr};
    pid_ = start_listening(std::move(argv), port_, std::chrono::seconds(10));
}

DelayProxy::~DelayProxy() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
}

WebDavServer::~WebDavServer() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);  // a fast shutdown of master and workers
    // Wait for the exit, since dir_ with nginx's files is removed after this body.
    waitpid(pid_, nullptr, 0);
}

namespace {

// Writes all of `bytes` unless the peer went away or `stop` was set.
bool send_all(int fd, std::string_view bytes, const std::atomic<bool>& stop) {
    while (!bytes.empty() && !stop) {
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        // With MSG_NOSIGNAL a closed peer gives an error here instead of SIGPIPE.
        ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return bytes.empty();
}

// Serves one connection's requests in `mode` until the peer or the listener stops.
void serve(int client, BadListener::Mode mode, const std::string& entry, const std::atomic<bool>& stop) {
    using Mode = BadListener::Mode;
    std::string request;
    char buf[4096];
    while (!stop) {
        std::size_t end = request.find("\r\n\r\n");
        if (end == std::string::npos) {
            pollfd p{client, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            ssize_t n = read(client, buf, sizeof buf);
            if (n <= 0) break;
            request.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        std::string head = request.substr(0, end);
        // Bytes after the blank line stay for the next round, so two requests in one read both get
        // handled.
        request.erase(0, end + 4);
        bool is_entry = head.find(" /ac/") != std::string::npos;
        std::string reply;
        switch (mode) {
            case Mode::Huge: {
                // This break leaves only the switch. The reply is then empty, send_all has nothing
                // to write, and the next read finds the peer gone or `stop` ends the loop.
                if (!send_all(client, "HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n", stop)) break;
                std::string zeros(1 << 16, '\0');
                // 16384 blocks of 65536 bytes make up the 1073741824 promised.
                for (std::size_t sent = 0; sent < (1ULL << 30) && send_all(client, zeros, stop);)
                    sent += zeros.size();
                close(client);
                return;
            }
            case Mode::Endless: {
                if (!send_all(client, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", stop)) break;
                // Chunk sizes are hexadecimal: 10000 is 65536, the 1 << 16 bytes that follow. No
                // zero-size chunk is ever sent, so the body has no end.
                std::string chunk = "10000\r\n" + std::string(1 << 16, 'x') + "\r\n";
                while (send_all(client, chunk, stop)) {
                }
                close(client);
                return;
            }
            case Mode::Slow:
                for (int waited = 0; waited < 5000 && !stop; waited += 50)
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
                break;
            case Mode::Html: {
                std::string page = "<html><body>Please log in</body></html>";
                reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                        std::to_string(page.size()) + "\r\n\r\n" + page;
                break;
            }
            case Mode::Trickle:
                if (is_entry) {
                    reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(entry.size()) +
                            "\r\n\r\n" + entry;
                    break;
                }
                // Promises 2^40 bytes and sends one a second (20 sleeps of 50 ms), so data keeps
                // coming but the body does not finish.
                if (!send_all(client, "HTTP/1.1 200 OK\r\nContent-Length: 1099511627776\r\n\r\n", stop))
                    break;
                while (!stop && send_all(client, "x", stop))
                    for (int waited = 0; waited < 1000 && !stop; waited += 50)
                        std::this_thread::sleep_for(std::chrono::milliseconds(50));
                close(client);
                return;
            case Mode::UploadsHang:
                // A GET gets its 404 at once; other methods get no answer until `stop`.
                if (head.starts_with("GET ")) {
                    reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
                    break;
                }
                while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(50));
                close(client);
                return;
            case Mode::Error:
                reply =
                    "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
                break;
            case Mode::CutShort:
                // Sends 13 of the 1000 promised bytes; the close after the switch cuts the body
                // off.
                reply = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nonly a little";
                break;
            // Not reached: the accepting thread keeps Hang connections and never calls serve for
            // them.
            case Mode::Hang:
                break;
        }
        if (!send_all(client, reply, stop) || mode == Mode::Error || mode == Mode::CutShort) break;
    }
    close(client);
}

}  // namespace

BadListener::BadListener(Mode mode, std::string entry) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(0);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // Listening starts before the constructor returns, so a client can connect before the thread
    // runs; it waits in the backlog.
    listen(fd_, 16);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, mode, entry = std::move(entry)] {
        std::vector<int> held;
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            if (mode == Mode::Hang) {
                // Kept open but unread, so the peer's connect works and its request gets no answer
                // until shutdown.
                held.push_back(client);
                continue;
            }
            clients_.emplace_back(serve, client, mode, std::cref(entry), std::cref(stop_));
        }
        for (int c : held) close(c);
        // These threads hold references to `entry`, which lives in this lambda, so they must end
        // before it returns.
        for (auto& t : clients_) t.join();
    });
}

BadListener::~BadListener() {
    // Order matters: the thread polls fd_ until it sees stop_, so fd_ is closed only after the
    // join.
    stop_ = true;
    thread_.join();
    close(fd_);
}

}  // namespace trelvanic::testing
