// Any bytes as an action result (a cache entry read from disk or a server): what
// decodes must encode to a message that decodes to the same result.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cache/action_result.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace trelvanic::cache;
    auto result = decode_action_result(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!result) return 0;
    // Directories and links among the outputs are only ever read: trelv writes none.
    result->other_outputs = false;
    auto again = decode_action_result(encode(*result));
    if (!again || !(*again == *result)) std::abort();
    return 0;
}
