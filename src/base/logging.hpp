#pragma once

#include <fmt/format.h>

#include <functional>
#include <optional>
#include <string_view>
#include <utility>

// Structured log events with a level and a target. Only the MCP mode installs a sink
// (init_logging); before that every event is dropped before it is even formatted.
namespace trelvanic::logging {

enum class Target { Config, Discovery, McpServer, McpHandlers };
enum class Level { Trace, Debug, Info, Warn, Error };

// Environment variable holding the filter: comma-separated "level" or
// "target=level" directives, e.g. "trelvanic::mcp::server=debug".
inline constexpr const char* FILTER_VARIABLE = "TRELV_LOG";

// Installs the stderr sink once; later calls change nothing.
void init_logging();

// Without the stderr sink (the command-line modes), WARN and ERROR events of every
// target are handed to `sink` instead (e.g. to print them as warnings); the rest is
// dropped. An empty function removes it.
void set_warning_sink(std::function<void(std::string_view)> sink);

// Also hands each event at or above the tap's level to `tap`, whatever the stderr
// filter says, on the thread that logs it (e.g. to pass it on to a client). Set the
// function before other threads log; the least level (a Level as a number) may change
// at any time (nullopt: nothing is handed on).
void set_event_tap(std::function<void(Target, Level, std::string_view)> tap);
void set_event_tap_level(std::optional<int> least);

std::string_view target_name(Target target);
bool enabled(Target target, Level level);
void emit(Target target, Level level, std::string_view message);

template <class... Args>
void log(Target target, Level level, fmt::format_string<Args...> format, Args&&... args) {
    if (enabled(target, level)) emit(target, level, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace trelvanic::logging
