#include "run/reporter.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/text.hpp"
#include "run/status_line.hpp"

namespace trelvanic {

namespace {

struct Symbols {
    std::string_view success, failure, package, arrow, bullet;
};
constexpr Symbols UNICODE{"\u2713", "\u2717", "\U0001F4E6", "\u2192", "\u2022"};
constexpr Symbols ASCII{"[OK]", "[FAIL]", "[PKG]", "->", "*"};

const Symbols& symbols(const Reporter& r) {
    return r.ascii ? ASCII : UNICODE;
}

void write_line(const Reporter& r, std::FILE* stream, std::string_view text) {
    if (r.silent) return;
    // trelv's own lines carry names from the repository: never a terminal's commands.
    std::string buf = text::escape_controls(text);
    buf.push_back('\n');
    if (r.status != nullptr) {
        r.status->write(stream, buf);
        return;
    }
    std::fwrite(buf.data(), 1, buf.size(), stream);
    std::fflush(stream);
}

// A piece styled when the reporter asks for colour and the environment allows it.
std::string piece(const Reporter& r, std::string_view text, std::string_view attrs, std::string_view colour) {
    if (!r.color || !styling_allowed()) return std::string(text);
    return style::paint(text, attrs, colour);
}

}  // namespace

std::string style::paint(std::string_view text, std::string_view attrs, std::string_view colour) {
    std::string params(attrs);
    if (!attrs.empty() && !colour.empty()) params.push_back(';');
    params.append(colour);
    return fmt::format("\x1b[{}m{}\x1b[0m", params, text);
}

bool lang_selects_unicode(const char* lang) {
    if (lang == nullptr || !text::is_valid_utf8(lang)) return false;
    std::string_view v(lang);
    return v.find("UTF-8") != std::string_view::npos || v.find("utf8") != std::string_view::npos;
}

bool styling_allowed_for(const char* clicolor_force, const char* no_color, const char* clicolor,
                         bool stdout_is_terminal) {
    if (clicolor_force != nullptr && std::strcmp(clicolor_force, "0") != 0) return true;
    if (no_color != nullptr) return false;
    if (clicolor != nullptr && std::strcmp(clicolor, "0") == 0) return false;
    return stdout_is_terminal;
}

bool styling_allowed() {
    static const bool allowed = styling_allowed_for(std::getenv("CLICOLOR_FORCE"), std::getenv("NO_COLOR"),
                                                    std::getenv("CLICOLOR"), isatty(STDOUT_FILENO) == 1);
    return allowed;
}

std::string format_duration(std::uint64_t ms) {
    if (ms < 1000) return fmt::format("{}ms", ms);
    // printf rounds the double's exact value to the nearest tenth, exact ties to even.
    char buf[64];
    if (ms < 60000) {
        std::snprintf(buf, sizeof buf, "%.1fs", static_cast<double>(ms) / 1000.0);
    } else {
        std::snprintf(buf, sizeof buf, "%.1fm", static_cast<double>(ms) / 60000.0);
    }
    return buf;
}

Reporter Reporter::make(Verbosity level, bool color) {
    return Reporter{level, color, !lang_selects_unicode(std::getenv("LANG"))};
}

void Reporter::section(std::string_view title) const {
    write_line(*this, stdout, "\n" + piece(*this, title, style::BOLD_UNDERLINE, ""));
}

void Reporter::package(std::string_view name) const {
    write_line(*this, stdout,
               fmt::format("{} {}", piece(*this, symbols(*this).package, "", style::BLUE),
                           piece(*this, name, style::BOLD, "")));
}

void Reporter::line(std::string_view text) const {
    write_line(*this, stdout, text);
}

void Reporter::info(std::string_view text) const {
    if (level == Verbosity::Verbose) write_line(*this, stdout, piece(*this, text, style::DIM, ""));
}

void Reporter::item(std::string_view text) const {
    write_line(*this, stdout, fmt::format("{} {}", symbols(*this).bullet, text));
}

void Reporter::dry_run_task(std::string_view full_name) const {
    write_line(
        *this, stdout,
        fmt::format("{} {} [dry-run]", piece(*this, symbols(*this).arrow, "", style::YELLOW), full_name));
}

void Reporter::task_succeeded(std::string_view full_name, std::uint64_t ms) const {
    write_line(*this, stdout,
               fmt::format("{} {} ({})", piece(*this, symbols(*this).success, "", style::GREEN), full_name,
                           piece(*this, format_duration(ms), style::DIM, "")));
}

void Reporter::task_restored(std::string_view full_name, std::uint64_t ms, bool remote, bool healed) const {
    std::string_view from = healed ? "restored" : remote ? "remote cache" : "cached";
    write_line(*this, stdout,
               fmt::format("{} {} ({})", piece(*this, symbols(*this).success, "", style::GREEN), full_name,
                           piece(*this, fmt::format("{}, {}", from, format_duration(ms)), style::DIM, "")));
}

void Reporter::task_failed(std::string_view full_name, std::int32_t exit_code) const {
    write_line(*this, stderr,
               fmt::format("{} {} (exit code {})", piece(*this, symbols(*this).failure, "", style::RED),
                           piece(*this, full_name, "", style::RED), exit_code));
}

void Reporter::success(std::string_view text) const {
    write_line(*this, stdout,
               fmt::format("{} {}", piece(*this, symbols(*this).success, "", style::GREEN), text));
}

void Reporter::failure(std::string_view text) const {
    write_line(*this, stderr,
               fmt::format("{} {}", piece(*this, symbols(*this).failure, "", style::RED), text));
}

void Reporter::summary(std::size_t succeeded, std::size_t failed, std::uint64_t total_ms) const {
    section("Summary");
    if (failed > 0) {
        failure(fmt::format("{} task(s) succeeded, {} failed in {}", succeeded, failed,
                            format_duration(total_ms)));
    } else {
        success(fmt::format("{} task(s) completed in {}", succeeded, format_duration(total_ms)));
    }
}

void Reporter::task_started(std::string_view full_name) const {
    write_line(*this, stdout,
               fmt::format("{} {}", piece(*this, symbols(*this).arrow, "", style::BLUE), full_name));
}

bool Reporter::task_lines(std::string_view full_name, std::size_t width, std::size_t colour, bool is_stderr,
                          std::string_view lines) const {
    // Task colours: cyan, magenta, yellow, green, blue (red is kept for failures).
    static constexpr std::string_view PALETTE[] = {"36", "35", "33", "32", "34"};
    std::string label = fmt::format("{:<{}} |", text::escape_controls(full_name), width);
    label = piece(*this, label, "", PALETTE[colour % std::size(PALETTE)]);
    std::string out;
    out.reserve(lines.size() + (label.size() + 1) * 8);
    for (auto line : text::split_output_lines(lines)) {
        out += label;
        if (!line.empty()) out.push_back(' ');
        out.append(line);
        out.push_back('\n');
    }
    std::FILE* stream = is_stderr ? stderr : stdout;
    if (status != nullptr) return status->write(stream, out);
    bool ok = std::fwrite(out.data(), 1, out.size(), stream) == out.size();
    return std::fflush(stream) == 0 && ok;
}

void Reporter::task_list(std::string_view label, const std::vector<std::string>& names) const {
    if (names.empty()) return;
    write_line(*this, stderr, fmt::format("{}: {}", label, fmt::join(names, ", ")));
}

void Reporter::warning(std::string_view text) const {
    write_line(*this, stderr,
               fmt::format("{} {}", piece(*this, "Warning:", style::BOLD, style::YELLOW), text));
}

void Reporter::notice(std::string_view text) const {
    write_line(*this, stderr, text);
}

}  // namespace trelvanic
