// Any bytes as a serialized tree mirror (the watchman cache's body): what parses must
// serialize and parse back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "discovery/tree_mirror.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using trelvanic::discovery::TreeMirror;
    std::string_view in(reinterpret_cast<const char*>(data), size);
    auto mirror = TreeMirror::parse(in, nullptr);
    if (!mirror) return 0;
    std::string once;
    mirror->serialize(once);
    std::string_view again_in = once;
    auto again = TreeMirror::parse(again_in, nullptr);
    if (!again || !again_in.empty()) std::abort();
    std::string twice;
    again->serialize(twice);
    if (twice != once) std::abort();
    return 0;
}
