#pragma once

#include <functional>
#include <string_view>

#include "mcp/protocol.hpp"
#include "mcp/server.hpp"
#include "mcp/session.hpp"

namespace trelvanic::mcp {

// Answers one request; never fails (unknown methods get -32601). initialize and
// logging/setLevel change the session.
JsonResponse handle_request(const JsonRequest& request, const ServerContext& context, Session& session,
                            const RequestHooks& hooks = {});

// The progress token a request carries in params._meta, if any.
std::optional<Value> progress_token(const JsonRequest& request);

}  // namespace trelvanic::mcp
