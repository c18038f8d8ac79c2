/*
 * Hands each log event to a stderr logger chosen by its target or, while no loggers exist, to a
 * warning sink, and independently of both to a tap. enabled() answers whether one of these would
 * take an event, so that log() in the header formats the text only then; emit() checks again for
 * each receiver. init_logging() reads the filter variable, works out one level per target and
 * creates the loggers, which share one sink. The tap's level is atomic because it may change while
 * other threads log; the tap function is a plain global.
 */
#include "base/logging.hpp"

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/text.hpp"

namespace trelvanic::logging {

namespace {

// Indexed by the numeric value of Target, as g_loggers is, so the order here must follow the
// enumerators.
constexpr std::array<std::string_view, 4> TARGET_NAMES{"trelvanic::config", "trelvanic::discovery",
                                                       "trelvanic::mcp::server", "trelvanic::mcp::handlers"};

// The only global mutable state of the program besides the signal flags: one logger
// per target, null until the sink is installed, and the command line's warning sink.
std::array<std::shared_ptr<spdlog::logger>, 4> g_loggers;
std::function<void(std::string_view)> g_warning_sink;
// Above every Level value (0 to 4), so that tapped() is false for each event until a level is set.
constexpr int TAP_OFF = 1000;
std::function<void(Target, Level, std::string_view)> g_tap;
std::atomic<int> g_tap_level{TAP_OFF};

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
        case Level::Trace:
            return spdlog::level::trace;
        case Level::Debug:
            return spdlog::level::debug;
        case Level::Info:
            return spdlog::level::info;
        case Level::Warn:
            return spdlog::level::warn;
        case Level::Error:
            return spdlog::level::err;
    }
    return spdlog::level::info;
}

// Upper-case level names in the log line ("DEBUG", " WARN").
class LevelFlag : public spdlog::custom_flag_formatter {
  public:
    // Each name is five characters wide, which keeps the column's width the same; what is not
    // listed, such as critical, is shown as "ERROR".
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        std::string_view name;
        switch (msg.level) {
            case spdlog::level::trace:
                name = "TRACE";
                break;
            case spdlog::level::debug:
                name = "DEBUG";
                break;
            case spdlog::level::info:
                name = " INFO";
                break;
            case spdlog::level::warn:
                name = " WARN";
                break;
            default:
                name = "ERROR";
                break;
        }
        dest.append(name.data(), name.data() + name.size());
    }
    // spdlog clones a formatter together with its custom flags, so each copy needs a flag object
    // of its own.
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

// Ignores case; nullopt for any other word, the empty one included.
std::optional<spdlog::level::level_enum> parse_level(std::string_view word) {
    std::string w = text::to_lower_ascii(word);
    if (w == "trace") return spdlog::level::trace;
    if (w == "debug") return spdlog::level::debug;
    if (w == "info") return spdlog::level::info;
    if (w == "warn" || w == "warning") return spdlog::level::warn;
    if (w == "error") return spdlog::level::err;
    if (w == "off") return spdlog::level::off;
    return std::nullopt;
}

struct Directive {
    std::string target;
    spdlog::level::level_enum level;
};

// Target-specific directives of the filter variable; global levels in it are parsed
// (so they are checked) but the global level stays INFO.
std::vector<Directive> read_target_directives() {
    std::vector<Directive> out;
    const char* raw = std::getenv(FILTER_VARIABLE);
    if (raw == nullptr) return out;
    std::string_view rest(raw);
    while (!rest.empty()) {
        std::size_t comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        // The rest is cut off before the item is looked at, so that each `continue` below already
        // moves on to the next directive.
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
        if (item.empty()) continue;
        std::size_t eq = item.find('=');
        std::string_view target = eq == std::string_view::npos ? std::string_view{} : item.substr(0, eq);
        // A bare word is a level: "debug" passes the check but adds nothing to the result, while
        // "=debug" is refused for its empty target.
        std::string_view level_word = eq == std::string_view::npos ? item : item.substr(eq + 1);
        auto level = parse_level(level_word);
        if (!level || (eq != std::string_view::npos && target.empty())) {
            std::fprintf(stderr, "ignoring invalid %s directive '%.*s'\n", FILTER_VARIABLE,
                         static_cast<int>(item.size()), item.data());
            continue;
        }
        if (!target.empty()) out.push_back({std::string(target), *level});
    }
    return out;
}

// The longest directive that is a prefix of the target wins, and of two equally long ones the
// later. With "trelvanic::mcp=warn,trelvanic::mcp::server=debug" the server target gets debug, the
// handlers target warn, and the other two keep info.
spdlog::level::level_enum level_for(std::string_view target, const std::vector<Directive>& directives) {
    spdlog::level::level_enum level = spdlog::level::info;
    std::size_t best = 0;
    for (const auto& d : directives) {
        if (target.starts_with(d.target) && d.target.size() >= best) {
            best = d.target.size();
            level = d.level;
        }
    }
    return level;
}

}  // namespace

std::string_view target_name(Target target) {
    return TARGET_NAMES[static_cast<std::size_t>(target)];
}

void init_logging() {
    // The first logger stands for all four, as the loop below fills them in one go.
    if (g_loggers[0]) return;
    auto directives = read_target_directives();
    // Styled only for a person: standard error a terminal (or CLICOLOR_FORCE), and
    // NO_COLOR not set to a non-empty value.
    const char* no_color = std::getenv("NO_COLOR");
    const char* force = std::getenv("CLICOLOR_FORCE");
    // CLICOLOR_FORCE counts unless it is empty or "0"; a non-empty NO_COLOR beats it in the next
    // step.
    bool forced = force != nullptr && *force != '\0' && std::string_view(force) != "0";
    bool plain = (no_color != nullptr && no_color[0] != '\0') || (!forced && isatty(STDERR_FILENO) != 1);
    // The mode is fixed here instead of being left to spdlog's automatic one, whose own terminal
    // check would undo CLICOLOR_FORCE.
    auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(plain ? spdlog::color_mode::never
                                                                            : spdlog::color_mode::always);
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    // The flag has to be known before set_pattern compiles the pattern. The literal Z is right
    // because the formatter was made for UTC; %^ and %$ bound the coloured part, here the level.
    formatter->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %v");
    sink->set_formatter(std::move(formatter));
    for (std::size_t i = 0; i < TARGET_NAMES.size(); ++i) {
        auto logger = std::make_shared<spdlog::logger>(std::string(TARGET_NAMES[i]), sink);
        logger->set_level(level_for(TARGET_NAMES[i], directives));
        // Trace is the lowest level, so each event that is written is flushed at once.
        logger->flush_on(spdlog::level::trace);
        g_loggers[i] = std::move(logger);
    }
}

void set_event_tap(std::function<void(Target, Level, std::string_view)> tap) {
    g_tap = std::move(tap);
}

void set_event_tap_level(std::optional<int> least) {
    g_tap_level.store(least.value_or(TAP_OFF));
}

void set_warning_sink(std::function<void(std::string_view)> sink) {
    g_warning_sink = std::move(sink);
}

namespace {

bool tapped(Level level) {
    // Relaxed order is enough, because the level guards no other data.
    return g_tap && static_cast<int>(level) >= g_tap_level.load(std::memory_order_relaxed);
}

}  // namespace

bool enabled(Target target, Level level) {
    // The tap comes first because it ignores the stderr filter; emit() still leaves the logger to
    // apply its own level, so an event wanted by the tap alone does not reach stderr.
    if (tapped(level)) return true;
    const auto& logger = g_loggers[static_cast<std::size_t>(target)];
    if (!logger) return g_warning_sink && level >= Level::Warn;
    return logger->should_log(to_spdlog(level));
}

void emit(Target target, Level level, std::string_view message) {
    const auto& logger = g_loggers[static_cast<std::size_t>(target)];
    if (logger) {
        // The message goes in as an argument, since braces in it would otherwise be read as format
        // fields.
        logger->log(to_spdlog(level), "{}", message);
    } else if (g_warning_sink && level >= Level::Warn) {
        g_warning_sink(message);
    }
    // An event logged while the tap passes one on is not passed on again.
    thread_local bool tapping = false;
    // The flag is per thread, so events of other threads still reach the tap meanwhile.
    if (tapped(level) && !tapping) {
        tapping = true;
        g_tap(target, level, message);
        tapping = false;
    }
}

}  // namespace trelvanic::logging
