#include "mcp/paging.hpp"

#include <fmt/format.h>

#include <charconv>

#include "json/writer.hpp"
#include "mcp/tools.hpp"

namespace trelvanic::mcp {

namespace {

// The protocol members around a tool's answer and an id of reasonable size.
constexpr std::size_t ENVELOPE_CHARS = 200;

// For a tool named t and offset 40 the cursor is "t@40"; read_page_request takes it apart again,
// so the two must change together.
std::string cursor_for(std::string_view tool, std::size_t offset) {
    return fmt::format("{}@{}", tool, offset);
}

// Accepts digits alone. from_chars takes no sign or leading space for an unsigned type, reports
// overflow through ec, and stops early on "12x", which the end check rejects.
std::optional<std::size_t> whole_number(std::string_view digits) {
    std::size_t n = 0;
    if (digits.empty()) return std::nullopt;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    return n;
}

// Characters the text takes inside the answer line (quoted and escaped).
std::size_t quoted_size(const std::string& text) {
    // Counts by really quoting the text, because escapes make it longer: a line feed takes two
    // characters, and the quotes add two more.
    std::string out;
    out.reserve(text.size() + 16);
    json::append_quoted(out, text);
    return out.size();
}

// Builds the page for items [begin, end), where end must not exceed the item count. With 10 items,
// begin 4 and end 7 it holds items 4 to 6, total 10 and a cursor at 7; the last page has no
// next_cursor, which tells the client to stop.
Value page_of(const Listing& listing, std::size_t begin, std::size_t end) {
    Value page = listing.extra;
    Value slice = Value::array();
    for (std::size_t i = begin; i < end; ++i) slice.push_back(listing.items[i]);
    page[std::string(listing.member)] = std::move(slice);
    page["total"] = listing.items.size();
    if (end < listing.items.size()) page["next_cursor"] = cursor_for(listing.tool, end);
    return page;
}

}  // namespace

std::expected<PageRequest, ToolError> read_page_request(const Value& arguments, std::string_view tool) {
    PageRequest request;
    if (const Value* limit = member(arguments, "limit")) {
        if (!limit->is_number_unsigned() || limit->get<std::size_t>() == 0)
            return std::unexpected(
                ToolError::arguments("Invalid 'limit' parameter: a whole number from 1 is expected"));
        request.limit = limit->get<std::size_t>();
        request.asked = true;
    }
    if (const Value* cursor = member(arguments, "cursor")) {
        std::optional<std::size_t> offset;
        if (cursor->is_string()) {
            std::string_view text = cursor->get_ref<const std::string&>();
            if (text.starts_with(tool) && text.substr(tool.size()).starts_with('@'))
                offset = whole_number(text.substr(tool.size() + 1));
        }
        if (!offset)
            return std::unexpected(ToolError::arguments(fmt::format(
                "Invalid 'cursor' parameter: pass the next_cursor of an earlier {} answer", tool)));
        request.offset = *offset;
        request.asked = true;
    }
    return request;
}

ToolResult answer_listing(Listing listing, const PageRequest& page, const Session& session) {
    std::size_t total = listing.items.size();
    if (!page.asked && !session.modern()) {
        TRY_ASSIGN(text, pretty(listing.items));
        return ToolAnswer{{Content::make_text(std::move(text))}};
    }
    if (page.offset > total)
        return std::unexpected(ToolError::arguments(
            fmt::format("Invalid 'cursor' parameter: {} holds {} item(s)", listing.tool, total)));
    bool structured = session.structured();
    auto answer_size = [&](const std::string& text, const Value& document) {
        return ENVELOPE_CHARS + quoted_size(text) + (structured ? json::to_compact(document).size() : 0);
    };
    if (!page.asked) {
        // The whole array as text when it fits: what clients of earlier revisions read.
        Value whole = page_of(listing, 0, total);
        TRY_ASSIGN(text, pretty(listing.items));
        if (answer_size(text, whole) <= MAX_ANSWER_CHARS) {
            return ToolAnswer{{Content::make_text(std::move(text))}, std::move(whole)};
        }
    }
    std::size_t begin = page.offset;
    std::size_t most = total - begin;
    if (page.limit && *page.limit < most) most = *page.limit;
    auto fits = [&](std::size_t n) -> std::expected<bool, std::string> {
        Value document = page_of(listing, begin, begin + n);
        TRY_ASSIGN(text, pretty(document));
        return answer_size(text, document) <= MAX_ANSWER_CHARS;
    };
    std::size_t count = most;
    TRY_ASSIGN(all_fit, fits(most));
    if (!all_fit) {
        // The longest page that fits; at least one item, so that paging always moves on.
        std::size_t lo = most == 0 ? 0 : 1, hi = most;  // fits(lo) assumed, fits(hi) false
        while (hi - lo > 1) {
            std::size_t mid = lo + (hi - lo) / 2;
            TRY_ASSIGN(ok, fits(mid));
            (ok ? lo : hi) = mid;
        }
        count = lo;
    }
    Value document = page_of(listing, begin, begin + count);
    TRY_ASSIGN(text, pretty(document));
    return ToolAnswer{{Content::make_text(std::move(text))}, std::move(document)};
}

}  // namespace trelvanic::mcp
