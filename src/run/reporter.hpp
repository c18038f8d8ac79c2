#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace trelvanic {

class StatusLine;

enum class Verbosity { Normal, Verbose };

// Formats every line the command-line modes print. Writes whole lines at once and
// keeps no buffer or counters of its own.
struct Reporter {
    Verbosity level = Verbosity::Normal;
    bool color = false;   // styles requested (still subject to the environment gate)
    bool ascii = true;    // ASCII symbol set instead of the Unicode one
    bool silent = false;  // prints nothing (a plan worked out only for its answer)
    // The live line at the bottom of the terminal during a run: every line is written
    // around it.
    StatusLine* status = nullptr;

    // Reads LANG once to choose the symbol set.
    static Reporter make(Verbosity level, bool color);

    void section(std::string_view title) const;
    void package(std::string_view name) const;
    void line(std::string_view text) const;
    void info(std::string_view text) const;
    void item(std::string_view text) const;
    void dry_run_task(std::string_view full_name) const;
    void task_succeeded(std::string_view full_name, std::uint64_t ms) const;
    // "{success} {full_name} (cached, {duration})": restored from the task cache
    // ("remote cache" when it came from the remote one, "restored" when the task was up
    // to date but its outputs were missing or changed).
    void task_restored(std::string_view full_name, std::uint64_t ms, bool remote = false,
                       bool healed = false) const;
    void task_failed(std::string_view full_name, std::int32_t exit_code) const;
    void success(std::string_view text) const;
    void failure(std::string_view text) const;
    void summary(std::size_t succeeded, std::size_t failed, std::uint64_t total_ms) const;
    // "{arrow} {full_name}": a task of a parallel run has started.
    void task_started(std::string_view full_name) const;
    // Each of `lines` (each ended by "\n") with "{label} | " in front, `label` being
    // the task's name padded to `width` and, with colour on, in the colour numbered
    // `colour`; on standard error when `is_stderr`. False when the write failed.
    bool task_lines(std::string_view full_name, std::size_t width, std::size_t colour, bool is_stderr,
                    std::string_view lines) const;
    // "{label}: {names joined by ", "}" on standard error (empty list: nothing).
    void task_list(std::string_view label, const std::vector<std::string>& names) const;
    // "Warning: {}" on standard error.
    void warning(std::string_view text) const;
    // A plain line on standard error.
    void notice(std::string_view text) const;
};

// "999ms", "1.5s", "1.5m": one decimal, ties to even on the double's exact value.
std::string format_duration(std::uint64_t ms);

// True when LANG selects the Unicode symbol set (contains "UTF-8" or "utf8").
bool lang_selects_unicode(const char* lang);

// The environment gate for escape sequences (CLICOLOR_FORCE, NO_COLOR, CLICOLOR and
// whether standard output is a terminal), evaluated once per process.
bool styling_allowed();

// The gate's rule itself, for given variable values (null = unset).
bool styling_allowed_for(const char* clicolor_force, const char* no_color, const char* clicolor,
                         bool stdout_is_terminal);

namespace style {
inline constexpr std::string_view BOLD = "1";
inline constexpr std::string_view DIM = "2";
inline constexpr std::string_view BOLD_UNDERLINE = "1;4";
inline constexpr std::string_view RED = "31";
inline constexpr std::string_view GREEN = "32";
inline constexpr std::string_view YELLOW = "33";
inline constexpr std::string_view BLUE = "34";

// One SGR sequence around `piece`: ESC [ params m piece ESC [ 0 m. `attrs` and
// `colour` may be empty; both present are joined with ";".
std::string paint(std::string_view piece, std::string_view attrs, std::string_view colour);
}  // namespace style

}  // namespace trelvanic
