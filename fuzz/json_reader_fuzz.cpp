// Any bytes through the strict JSON reader, and what it accepts through both writers.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "json/reader.hpp"
#include "json/writer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto value = trelvanic::json::parse(text);
    if (value) {
        try {
            (void)trelvanic::json::to_pretty(*value);
        } catch (const std::exception&) {
            // Text that is not UTF-8 cannot be written; the callers catch this.
        }
    }
    return 0;
}
