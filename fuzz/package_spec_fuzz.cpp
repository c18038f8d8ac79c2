// Any bytes as the text of a trelv.json file.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/package_spec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)trelvanic::config::parse_package_spec(text, "trelv.json");
    return 0;
}
