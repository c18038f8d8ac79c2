#pragma once

#include <expected>
#include <string>
#include <vector>

#include "mcp/protocol.hpp"
#include "mcp/server.hpp"

namespace trelvanic::mcp {

// The four resources, in their fixed order.
std::vector<Resource> list_resources();

// The document of the resource whose URI equals `uri` byte for byte, or a failure message.
std::expected<Content, std::string> read_resource(const std::string& uri, const ServerContext& context);

}  // namespace trelvanic::mcp
