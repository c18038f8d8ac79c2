#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/fixture.hpp"

// Servers the tests start on loopback ports of their own: a real remote-cache server
// (Debian's nginx with WebDAV PUT) and a listener that misbehaves on purpose.
namespace trelvanic::testing {

// A free TCP port on 127.0.0.1 (bound and released: another process may take it).
int free_port();

// nginx serving a temporary root at http://127.0.0.1:<port>/, stopped on destruction.
class WebDavServer {
  public:
    // With `tls`: HTTPS with HTTP/2, on a certificate made for 127.0.0.1 (cert()).
    explicit WebDavServer(bool tls = false);
    ~WebDavServer();
    WebDavServer(const WebDavServer&) = delete;
    WebDavServer& operator=(const WebDavServer&) = delete;

    // Whether nginx is installed and answered (the tests skip, or fail in CI, without it).
    bool running() const { return pid_ > 0; }
    std::string url() const {
        return (tls_ ? "https" : "http") + std::string("://127.0.0.1:") + std::to_string(port_);
    }
    int port() const { return port_; }
    // The server's self-signed certificate (PEM), for a client to trust.
    std::string cert() const { return dir_ / "cert.pem"; }
    // The directory the server stores what is PUT below "/".
    std::string root() const { return dir_ / "root"; }

  private:
    TempDir dir_;
    bool tls_ = false;
    int port_ = 0;
    int pid_ = -1;
};

// The shared delay proxy (../shared/tools/delay_proxy.py) in front of a loopback port:
// every exchange costs `rtt_ms` more, as over a real network. Not running when python3
// or the tool is missing.
class DelayProxy {
  public:
    DelayProxy(int target_port, int rtt_ms);
    ~DelayProxy();
    DelayProxy(const DelayProxy&) = delete;
    DelayProxy& operator=(const DelayProxy&) = delete;

    bool running() const { return pid_ > 0; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  private:
    int port_ = 0;
    int pid_ = -1;
};

// Accepts connections on a loopback port and, per `mode`, never answers (Hang),
// answers 200 with a body shorter than its Content-Length and closes (CutShort),
// answers every request with 500 (Error), offers a 1 GiB body, declared (Huge) or
// chunked without end (Endless), answers 404 after 5 s (Slow), answers 200 with a web
// page (Html), answers ac/ requests with `entry` and sends blobs a byte a second
// (Trickle), or answers GET with 404 and never answers anything else (UploadsHang).
class BadListener {
  public:
    enum class Mode { Hang, CutShort, Error, Huge, Endless, Slow, Html, Trickle, UploadsHang };
    explicit BadListener(Mode mode, std::string entry = {});
    ~BadListener();
    BadListener(const BadListener&) = delete;
    BadListener& operator=(const BadListener&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  private:
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::vector<std::thread> clients_;
};

}  // namespace trelvanic::testing
