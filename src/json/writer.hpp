#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

// JSON output: compact (protocol lines) and two-space pretty (documents, state file).
// Objects come out in the value's own member order: sorted for nlohmann::json,
// insertion order for nlohmann::ordered_json.
namespace trelvanic::json {

std::string to_compact(const nlohmann::json& value);
std::string to_pretty(const nlohmann::json& value);
std::string to_pretty(const nlohmann::ordered_json& value);

// Shortest digits that read back to the same double; plain notation while the value
// lies in [1e-5, 1e16), digits with an exponent outside it ("1e16", "-2.5e-7").
// `plus_sign` writes positive exponents as "e+16".
std::string format_double(double value, bool plus_sign = false);

// Appends `s` as a quoted JSON string: escapes only '"', '\\' and controls below 0x20.
void append_quoted(std::string& out, std::string_view s);

}  // namespace trelvanic::json
