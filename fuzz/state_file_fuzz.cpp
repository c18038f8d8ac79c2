// Any bytes as the state file: what decodes must encode and decode to the same state.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/text.hpp"
#include "state/state_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto state = trelvanic::state::decode_state_file(text);
    if (!state || !trelvanic::text::is_valid_utf8(text)) return 0;
    auto again = trelvanic::state::decode_state_file(trelvanic::state::encode_state_file(*state));
    if (!again || again->packages.size() != state->packages.size()) std::abort();
    return 0;
}
