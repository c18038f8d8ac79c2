#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/protocol.hpp"
#include "mcp/session.hpp"

// Listings cut into pages that a client can put in front of a model: the tools that
// list packages, tasks, the graph and the state take `limit` and `cursor`, and an
// answer too large for a client is cut to a page that says how to get the next.
namespace trelvanic::mcp {

// The most characters one answer line may take unless the client set a limit.
inline constexpr std::size_t MAX_ANSWER_CHARS = 100000;

struct PageRequest {
    std::optional<std::size_t> limit;  // at most this many items
    std::size_t offset = 0;            // from the cursor
    bool asked = false;                // `limit` or `cursor` was given
};

// Reads `limit` (a whole number from 1) and `cursor` (a next_cursor of an earlier
// answer of the same tool); the failure message names the bad argument.
std::expected<PageRequest, ToolError> read_page_request(const Value& arguments, std::string_view tool);

// One listing: `items` (an array) under `member`, with `extra` members (counts) beside
// it in the paged form.
struct Listing {
    std::string_view tool;
    std::string_view member;
    Value items;
    Value extra = Value::object();
};

// The answer for a listing. Under 2024-11-05 without limit or cursor: the array
// itself, whole. Otherwise the paged form {extra..., member: [page], "next_cursor"
// while more follow, "total"}, which is also the structured content (2025-06-18 on);
// the text stays the whole array when no limit or cursor was given and everything fits.
ToolResult answer_listing(Listing listing, const PageRequest& page, const Session& session);

}  // namespace trelvanic::mcp
