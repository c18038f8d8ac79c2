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
#include <fstream>
#include <sstream>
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
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

}  // namespace

int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(0);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

WebDavServer::WebDavServer() {
    const char* nginx = "/usr/sbin/nginx";
    if (access(nginx, X_OK) != 0) return;
    std::ifstream in(std::string(TRELV_SOURCE_DIR) + "/tests/support/nginx-webdav.conf");
    std::stringstream text;
    text << in.rdbuf();
    dir_.mkdir("root");
    dir_.mkdir("tmp");
    for (int attempt = 0; attempt < 3 && pid_ < 0; ++attempt) {
        port_ = free_port();
        std::string conf =
            replace_all(replace_all(text.str(), "@PREFIX@", dir_.path()), "@PORT@", std::to_string(port_));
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
        pid_t pid = -1;
        if (posix_spawn(&pid, nginx, nullptr, nullptr, argv.data(), environ) != 0) return;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            if (accepts(port_)) {
                pid_ = pid;
                break;
            }
            if (waitpid(pid, nullptr, WNOHANG) == pid) break;  // the port was taken: try another
            usleep(20000);
        }
        if (pid_ < 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
}

WebDavServer::~WebDavServer() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);  // a fast shutdown of master and workers
    waitpid(pid_, nullptr, 0);
}

BadListener::BadListener(Mode mode) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(0);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 16);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, mode] {
        std::vector<int> held;
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            if (mode == Mode::Hang) {
                held.push_back(client);
                continue;
            }
            char buf[4096];
            (void)read(client, buf, sizeof buf);
            std::string reply =
                mode == Mode::Error
                    ? "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
                    : "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nonly a little";
            (void)write(client, reply.data(), reply.size());
            close(client);
        }
        for (int c : held) close(c);
    });
}

BadListener::~BadListener() {
    stop_ = true;
    thread_.join();
    close(fd_);
}

}  // namespace trelvanic::testing
