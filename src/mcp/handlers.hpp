#pragma once

#include "mcp/protocol.hpp"
#include "mcp/server.hpp"

namespace trelvanic::mcp {

// Answers one request; never fails (unknown methods get -32601).
JsonResponse handle_request(const JsonRequest& request, const ServerContext& context);

}  // namespace trelvanic::mcp
