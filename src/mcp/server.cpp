#include "mcp/server.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "discovery/discover.hpp"
#include "discovery/root.hpp"
#include "logging.hpp"
#include "mcp/handlers.hpp"
#include "mcp/protocol.hpp"
#include "text.hpp"

namespace trelvanic::mcp {

namespace {

using logging::Level;
using logging::Target;

// Unicode White_Space only: a line of such characters is skipped.
bool is_blank(std::string_view line) {
    for (std::size_t i = 0; i < line.size();) {
        std::size_t len = text::utf8_sequence_length(line, i);
        if (len == 0) return false;
        std::string_view ch = line.substr(i, len);
        unsigned char c = static_cast<unsigned char>(ch[0]);
        bool space = (len == 1 && (c == ' ' || (c >= 0x09 && c <= 0x0D))) || ch == "\u0085" || ch == "\u00A0" ||
                     ch == "\u1680" || ch == "\u2028" || ch == "\u2029" || ch == "\u202F" || ch == "\u205F" ||
                     ch == "\u3000" || (len == 3 && ch.substr(0, 2) == "\xE2\x80" &&
                                        static_cast<unsigned char>(ch[2]) >= 0x80 &&
                                        static_cast<unsigned char>(ch[2]) <= 0x8A);
        if (!space) return false;
        i += len;
    }
    return true;
}

void write_response(const std::string& line) {
    std::string out = line + "\n";
    if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size()) {
        logging::log(Target::McpServer, Level::Error, "Failed to write response: {}", os_error_text(errno));
        std::clearerr(stdout);
    }
    std::fflush(stdout);
}

void handle_line(const ServerContext& context, std::string_view line) {
    if (is_blank(line)) return;
    logging::log(Target::McpServer, Level::Debug, "Received: {}", line);
    auto request = parse_request(line);
    JsonResponse response = request ? handle_request(*request, context)
                                    : JsonResponse::failure(std::nullopt, std::move(request.error()));
    std::string text = response.to_line();
    logging::log(Target::McpServer, Level::Debug, "Sending: {}", text);
    write_response(text);
}

}  // namespace

ServerContext build_context(const std::string& cwd) {
    ServerContext context;
    auto root = discovery::find_repository_root(cwd);
    if (!root) {
        logging::log(Target::McpServer, Level::Warn, "Failed to find repository root: {}", root.error().message());
        return context;
    }
    context.repo = root->repo;
    context.root = root->root;
    auto found = discovery::discover_packages(root->root);
    if (!found) {
        logging::log(Target::McpServer, Level::Warn, "Failed to discover packages: {}", found.error().message());
        return context;
    }
    context.packages = std::move(found->packages);
    context.tasks = tasks::build_task_list(root->root, context.packages);
    return context;
}

void serve() {
    std::string cwd;
    if (char* dir = getcwd(nullptr, 0); dir != nullptr) {
        cwd = dir;
        std::free(dir);
    }
    const ServerContext context = build_context(cwd);

    std::string pending;
    char buf[65536];
    bool reading = true;
    while (reading) {
        ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            logging::log(Target::McpServer, Level::Error, "Failed to read input: {}", os_error_text(errno));
            break;
        }
        if (n == 0) {
            reading = false;
            if (pending.empty()) break;
            pending.push_back('\n');  // the last line may end without a line feed
        } else {
            pending.append(buf, static_cast<std::size_t>(n));
        }
        std::size_t start = 0;
        bool failed = false;
        for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
            std::string_view line(pending.data() + start, nl - start);
            if (!text::is_valid_utf8(line)) {
                logging::log(Target::McpServer, Level::Error, "Failed to read input: {}",
                             "stream did not contain valid UTF-8");
                failed = true;
                break;
            }
            if (line.ends_with('\r')) line.remove_suffix(1);
            handle_line(context, line);
        }
        if (failed) break;
        pending.erase(0, start);
    }
    logging::log(Target::McpServer, Level::Info, "MCP server shutting down");
    std::fflush(stdout);
    std::exit(0);
}

}  // namespace trelvanic::mcp
