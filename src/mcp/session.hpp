#pragma once

#include <optional>
#include <string_view>

#include "mcp/protocol.hpp"

namespace trelvanic::mcp {

// The protocol revisions the server speaks, oldest first; features are gated on the
// revision that introduced them.
enum class ProtocolVersion { V2024_11_05, V2025_03_26, V2025_06_18, V2025_11_25 };

inline constexpr ProtocolVersion LATEST_VERSION = ProtocolVersion::V2025_11_25;

std::string_view version_text(ProtocolVersion version);

// The revision answered to a client that asks for `requested` (the initialize
// request's protocolVersion): that one when the server speaks it, the oldest when the
// client names none, else the latest.
ProtocolVersion negotiate(const Value* requested);

// What one client's connection agreed on; 2024-11-05 until initialize says otherwise.
struct Session {
    ProtocolVersion version = ProtocolVersion::V2024_11_05;
    // The least level (a logging::Level as a number) of the server's log events that
    // the client gets as notifications/message; nothing until it sets one.
    std::optional<int> log_level = {};

    bool at_least(ProtocolVersion v) const { return version >= v; }
    // Tool annotations, progress messages, silent notifications, bounded answers,
    // isError on failed runs, logging.
    bool modern() const { return at_least(ProtocolVersion::V2025_03_26); }
    // structuredContent and outputSchema.
    bool structured() const { return at_least(ProtocolVersion::V2025_06_18); }
};

}  // namespace trelvanic::mcp
