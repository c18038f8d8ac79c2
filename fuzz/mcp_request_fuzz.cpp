// One input line through the MCP server's request path, with no repository: exactly
// one response line (or none for a blank line), and never an escaping exception.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mcp/server.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const trelvanic::mcp::ServerContext context;
    std::string_view line(reinterpret_cast<const char*>(data), size);
    if (line.find('\n') != std::string_view::npos) return -1;  // the framer never hands out such lines
    trelvanic::mcp::Session session;
    auto response = trelvanic::mcp::answer_line(context, session, line);
    if (response && response->find('\n') != std::string::npos) std::abort();
    return 0;
}
