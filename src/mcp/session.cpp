/*
 * Maps protocol revisions to their wire strings and back through one table that both functions
 * scan, so a new revision needs a row here.
 */
#include "mcp/session.hpp"

#include <array>
#include <utility>

namespace trelvanic::mcp {

namespace {

constexpr std::array<std::pair<ProtocolVersion, std::string_view>, 4> VERSIONS = {{
    {ProtocolVersion::V2024_11_05, "2024-11-05"},
    {ProtocolVersion::V2025_03_26, "2025-03-26"},
    {ProtocolVersion::V2025_06_18, "2025-06-18"},
    {ProtocolVersion::V2025_11_25, "2025-11-25"},
}};

}  // namespace

std::string_view version_text(ProtocolVersion version) {
    for (const auto& [v, text] : VERSIONS) {
        if (v == version) return text;
    }
    return VERSIONS.front().second;
}

ProtocolVersion negotiate(const Value* requested) {
    // A value of another type, such as the number 2025, counts as naming no version, so it gets
    // the oldest revision.
    if (requested == nullptr || !requested->is_string()) return ProtocolVersion::V2024_11_05;
    const auto& asked = requested->get_ref<const std::string&>();
    for (const auto& [v, text] : VERSIONS) {
        if (text == asked) return v;
    }
    return LATEST_VERSION;
}

}  // namespace trelvanic::mcp
