#include "mcp/server.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/line_framer.hpp"
#include "base/logging.hpp"
#include "base/text.hpp"
#include "discovery/discover.hpp"
#include "discovery/root.hpp"
#include "execution/interrupt.hpp"
#include "fs/io.hpp"
#include "mcp/handlers.hpp"
#include "mcp/protocol.hpp"
#include "watchman/watchman_tree.hpp"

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

void write_response(const std::string& line) {
    std::string out = line + "\n";
    if (auto w = fs::write_all(STDOUT_FILENO, out); !w) {
        logging::log(Target::McpServer, Level::Error, "Failed to write response: {}", w.error().text);
    }
}

JsonResponse invalid_request(std::string message) {
    return JsonResponse::failure(std::nullopt, JsonError::make(-32600, std::move(message)));
}

// The id of a line that failed after it was read, when the line is a request at all.
std::optional<Value> id_of(std::string_view line) {
    try {
        if (auto request = parse_request(line)) return request->id;
    } catch (...) {
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> answer_line(const ServerContext& context, std::string_view line) {
    if (!text::is_valid_utf8(line)) {
        logging::log(Target::McpServer, Level::Debug, "Received: {}", text::decode_lossy(line));
        return invalid_request("Invalid JSON: the line is not valid UTF-8").to_line();
    }
    if (is_blank(line)) return std::nullopt;
    logging::log(Target::McpServer, Level::Debug, "Received: {}", line);
    std::string text;
    try {
        auto request = parse_request(line);
        JsonResponse response = request ? handle_request(*request, context)
                                        : JsonResponse::failure(std::nullopt, std::move(request.error()));
        text = response.to_line();
    } catch (const std::exception& e) {
        text = JsonResponse::failure(id_of(line),
                                     JsonError::make(-32603, fmt::format("Internal error: {}", e.what())))
                   .to_line();
    }
    logging::log(Target::McpServer, Level::Debug, "Sending: {}", text);
    return text;
}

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
        return context;
    }
    context.repo = root->repo;
    context.root = root->root;
    auto tree = open_tree(context, root->root);
    auto found = discovery::discover_packages(root->root, {.source = tree.get()});
    if (!found) {
        logging::log(Target::McpServer, Level::Warn, "Failed to discover packages: {}",
                     found.error().message());
        return context;
    }
    context.packages = std::move(found->packages);
    context.tasks = tasks::build_task_list(root->root, context.packages);
    return context;
}

void serve(bool watchman) {
    std::string cwd;
    if (char* dir = getcwd(nullptr, 0); dir != nullptr) {
        cwd = dir;
        std::free(dir);
    }
    ServerContext context = build_context(cwd, watchman);

    LineFramer framer(MAX_LINE_BYTES);
    char buf[65536];
    bool reading = true;
    while (reading) {
        auto n = fs::read_some(STDIN_FILENO, buf, sizeof buf);
        if (!n) {
            logging::log(Target::McpServer, Level::Error, "Failed to read input: {}", n.error().text);
            break;
        }
        if (*n == 0) {
            reading = false;
            framer.finish();
        } else {
            framer.feed(std::string_view(buf, *n));
        }
        while (auto line = framer.next()) {
            std::optional<std::string> response;
            if (line->overlong) {
                logging::log(Target::McpServer, Level::Debug, "Received: a line of more than {} bytes",
                             MAX_LINE_BYTES);
                response = invalid_request(fmt::format("Request too large: a line may hold at most {} bytes",
                                                       MAX_LINE_BYTES))
                               .to_line();
            } else {
                std::string_view text = line->text;
                if (text.ends_with('\r')) text.remove_suffix(1);
                // End of input means no more requests: the one in hand (a run_task
                // too) is finished and answered first. A client that wants a task
                // stopped signals us.
                response = answer_line(context, text);
            }
            if (response) write_response(*response);
            if (int signal = execution::interrupt_signal(); signal != 0) {
                logging::log(Target::McpServer, Level::Info, "MCP server shutting down");
                std::exit(128 + signal);
            }
        }
    }
    logging::log(Target::McpServer, Level::Info, "MCP server shutting down");
    std::exit(0);
}

}  // namespace trelvanic::mcp
