/*
 * Turns the process arguments into a Cli record, or into an exit status when the run should end at
 * once. The option library writes plain fields straight into the record, while colour and state
 * provider are held as text and converted at the end. The two small parsers serve twice, first as
 * validators during parsing and then for that conversion, so the set of accepted words has a
 * single home.
 */
#include "cli.hpp"

#include <fmt/format.h>

#include <CLI/CLI.hpp>

#include "logging.hpp"
#include "text.hpp"

namespace trelvanic {

// Case is folded first, so "ALWAYS" gives Always. Other text, the empty string included, gives
// nullopt, which the option's validator turns into an error.
std::optional<ColorMode> parse_color_mode(const std::string& value) {
    std::string v = text::to_lower_ascii(value);
    if (v == "auto") return ColorMode::Auto;
    if (v == "never") return ColorMode::Never;
    if (v == "always") return ColorMode::Always;
    return std::nullopt;
}

std::optional<StateProviderKind> parse_state_provider(const std::string& value) {
    std::string v = text::to_lower_ascii(value);
    if (v == "naive") return StateProviderKind::Naive;
    if (v == "git") return StateProviderKind::Git;
    return std::nullopt;
}

// The Cli alternative means go on. The int alternative is the exit status for the caller: 0 after
// help or version text, 2 after a usage error.
std::variant<Cli, int> parse_command_line(int argc, const char* const* argv) {
    Cli cli;
    // These initial values are the real defaults; default_str below merely sets what the help
    // shows, so the two must be changed together. Each must also be a word its parser accepts,
    // because the result is dereferenced at the end.
    std::string color = "auto";
    std::string provider = "naive";

    CLI::App app{"A monorepo task runner library", PROGRAM_NAME};
    app.set_version_flag("-V,--version", fmt::format("{} {}", PROGRAM_NAME, PROGRAM_VERSION));
    app.footer(fmt::format(
        "Environment:\n  {}  log filter for --mcp (stderr), e.g. trelvanic::mcp::server=debug;\n"
        "             a target's directive raises or lowers that target, the global level stays info\n",
        logging::FILTER_VARIABLE));

    // Collected for the repeat check after parsing. TASK_NAMES stays out of the list because it
    // may take several values.
    std::vector<CLI::Option*> options;
    auto* task_names = app.add_option("TASK_NAMES", cli.task_names,
                                      "Task names to run (format: package:task or :task for all packages)");
    options.push_back(app.add_flag("-v,--verbose", cli.verbose, "Enable verbose output"));
    options.push_back(app.add_flag("-n,--dry-run", cli.dry_run, "Show what would run without executing"));
    options.push_back(app.add_flag("--force", cli.force, "Force rebuild, ignoring incremental state"));
    options.push_back(app.add_option("--color", color, "Color output mode (auto, never, always)")
                          ->type_name("COLOR")
                          ->default_str("auto")
                          ->check(CLI::Validator(
                              [](std::string& v) {
                                  // A validator reports success with an empty string; other text
                                  // becomes the error message.
                                  return parse_color_mode(v) ? std::string() : "invalid color mode: " + v;
                              },
                              "")));
    options.push_back(app.add_flag("--list", cli.list, "List available tasks"));
    options.push_back(app.add_option("--list-package", cli.list_package, "List tasks for a specific package")
                          ->type_name("LIST_PACKAGE"));
    options.push_back(app.add_flag("--inspect", cli.inspect, "Inspect package details"));
    options.push_back(app.add_option("--inspect-package", cli.inspect_package, "Inspect a specific package")
                          ->type_name("INSPECT_PACKAGE"));
    options.push_back(app.add_option("--state-provider", provider, "State provider (naive or git)")
                          ->type_name("STATE_PROVIDER")
                          ->default_str("naive")
                          ->check(CLI::Validator(
                              [](std::string& v) {
                                  return parse_state_provider(v) ? std::string()
                                                                 : "invalid state provider: " + v;
                              },
                              "")));
    options.push_back(app.add_option("--git-base", cli.git_base, "Git base revision for diff-based state")
                          ->type_name("GIT_BASE"));
    options.push_back(app.add_option("--git-head", cli.git_head, "Git head revision for diff-based state")
                          ->type_name("GIT_HEAD"));
    options.push_back(app.add_flag("--mcp", cli.mcp, "Run as MCP server over stdio"));

    try {
        app.parse(argc, argv);
        // Both spellings of an option count together, so "-v --verbose" counts 2 and is refused.
        for (const auto* opt : options) {
            if (opt->count() > 1) {
                throw CLI::ArgumentMismatch(fmt::format("{} was given more than once", opt->get_name()));
            }
        }
        // Checked by hand because names are needed only when none of these three modes is chosen.
        if (task_names->count() == 0 && !cli.list && !cli.inspect && !cli.mcp) {
            throw CLI::RequiredError("TASK_NAMES");
        }
    } catch (const CLI::ParseError& e) {
        // Help and version requests also arrive here as exceptions, with status 0. exit() prints
        // the text and returns the library's own code, such as 106 for a missing required
        // argument, which is folded to 2.
        int status = app.exit(e);
        return status == 0 ? 0 : 2;
    }
    // Neither optional is empty here: the validators have refused other words, and the defaults
    // pass.
    cli.color = *parse_color_mode(color);
    cli.state_provider = *parse_state_provider(provider);
    return cli;
}

}  // namespace trelvanic
