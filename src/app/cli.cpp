#include "app/cli.hpp"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "base/logging.hpp"
#include "base/suggest.hpp"
#include "base/text.hpp"

namespace trelvanic {

// The lowercase copy is used for the comparison alone. The caller's text stays as typed, so a
// validator's message can quote "Svn" and not "svn".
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

std::optional<OutputMode> parse_output_mode(const std::string& value) {
    std::string v = text::to_lower_ascii(value);
    if (v == "prefixed") return OutputMode::Prefixed;
    if (v == "grouped") return OutputMode::Grouped;
    return std::nullopt;
}

std::optional<StatusMode> parse_status_mode(const std::string& value) {
    std::string v = text::to_lower_ascii(value);
    if (v == "auto") return StatusMode::Auto;
    if (v == "never") return StatusMode::Never;
    return std::nullopt;
}

// The length limit keeps n at 999999 or below, so the sum cannot overflow a 32-bit unsigned. It
// counts leading zeros too: "000004" gives 4, while the seven characters of "0000004" are refused.
std::optional<unsigned> parse_concurrency(const std::string& value) {
    if (value.empty() || value.size() > 6) return std::nullopt;
    unsigned n = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    if (n == 0) return std::nullopt;
    return n;
}

// Reads the leading digits into n, reduces what follows to a bare unit letter, and shifts n by
// that unit's power of two. For "10GiB" n is 10, "GIB" becomes "G", and the result is 10 << 30.
// Text that does not start with a digit, such as "-1" or "G", stops at the digit count.
std::optional<std::uint64_t> parse_size(const std::string& value) {
    std::size_t digits = 0;
    std::uint64_t n = 0;
    for (; digits < value.size() && value[digits] >= '0' && value[digits] <= '9'; ++digits) {
        // Tested before the multiplication, because unsigned overflow would wrap silently to a
        // small size. Any n that passes has room for ten times itself plus a digit of 9, whatever
        // the next digit is.
        if (n > (UINT64_MAX - 9) / 10) return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(value[digits] - '0');
    }
    if (digits == 0) return std::nullopt;
    std::string unit = value.substr(digits);
    std::transform(unit.begin(), unit.end(), unit.begin(), [](unsigned char c) { return std::toupper(c); });
    // The unit is upper case by now, so "KiB" and "kib" both arrive as "KIB" and leave as "K". A
    // bare "iB" has no letter before it and is refused here; otherwise the empty unit would later
    // read as plain bytes.
    if (unit.ends_with("IB")) {
        unit.resize(unit.size() - 2);
        if (unit.empty()) return std::nullopt;
    } else if (unit.size() == 2 && unit.back() == 'B') {
        unit.pop_back();
    } else if (unit == "B") {
        unit.clear();
    }
    int shift = unit.empty()  ? 0
                : unit == "K" ? 10
                : unit == "M" ? 20
                : unit == "G" ? 30
                : unit == "T" ? 40
                              : -1;
    // The negative shift of an unknown unit has to be caught first, since shifting by it is
    // undefined. The second test refuses sizes whose high bits would be lost: 16777216T is 2^24 <<
    // 40, and 2^24 is one more than UINT64_MAX >> 40.
    if (shift < 0 || (shift > 0 && n > (UINT64_MAX >> shift))) return std::nullopt;
    return n << shift;
}

bool is_list_mode(const Cli& cli) {
    return cli.list || cli.list_package.has_value();
}
bool is_inspect_mode(const Cli& cli) {
    return cli.inspect || cli.inspect_package.has_value();
}
bool is_run_mode(const Cli& cli) {
    return !is_list_mode(cli) && !is_inspect_mode(cli);
}

RunRequest run_request(const Cli& cli, const Repo& repo) {
    RunRequest request;
    request.task_names = cli.task_names;
    request.filters = cli.filters;
    request.affected = cli.affected;
    request.force = cli.force;
    request.dry_run = cli.dry_run;
    request.explain = cli.explain;
    request.keep_going = cli.keep_going;
    request.concurrency = effective_concurrency(cli.concurrency, cli.concurrency_given, repo.concurrency);
    request.output = cli.output;
    request.status_line = cli.status != StatusMode::Never;
    request.state_provider = cli.state_provider;
    request.cache =
        CacheRequest{cli.no_cache, cli.remote_cache, cli.remote_cache_read_only, cli.cache_max_bytes};
    request.shard = cli.shard;
    return request;
}

DiscoverRequest discover_request(const Cli& cli) {
    return DiscoverRequest{.run = is_run_mode(cli),
                           .file_lists = is_inspect_mode(cli),
                           .force = cli.force,
                           .count_skipped = cli.verbose,
                           .watchman = cli.watchman,
                           .state_provider = cli.state_provider,
                           .git_base = cli.git_base,
                           .git_head = cli.git_head};
}

std::optional<unsigned> parse_seconds(std::string_view value) {
    if (value.empty() || value.size() > 5) return std::nullopt;
    unsigned n = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    if (n > 86'400) return std::nullopt;
    return n;
}

namespace {

// A value out of `values` (any letter case): anything else is "invalid {what}: {value}
// (expected a, b or c)", and `hint` says which of them it is close to, if any.
CLI::Validator choice(std::string what, std::vector<std::string> values, std::string& hint) {
    return CLI::Validator(
        [what = std::move(what), values = std::move(values), &hint](std::string& v) {
            std::string lower = text::to_lower_ascii(v);
            if (std::find(values.begin(), values.end(), lower) != values.end()) return std::string();
            hint = suggest::did_you_mean(suggest::closest_choice(lower, values));
            return fmt::format("invalid {}: {} (expected {})", what, v, suggest::alternatives(values));
        },
        "");
}

}  // namespace

std::variant<Cli, int> parse_command_line(int argc, const char* const* argv) {
    Cli cli;
    std::string hint;  // said after a rejected value
    std::string color = "auto";
    std::string provider = "naive";

    CLI::App app{
        "trelv runs the tasks of a monorepo's packages in dependency order, skipping what has not "
        "changed",
        PROGRAM_NAME};
    app.set_version_flag("-V,--version", fmt::format("{} {}", PROGRAM_NAME, PROGRAM_VERSION));
    app.footer(fmt::format(
        "Getting started:\n"
        "  trelv init         in a directory without trelvanic.json: write one for the workspace there\n"
        "                     (npm, yarn, bun, pnpm or Cargo), or a bare one to add trelv.json files to\n"
        "  trelv --list       the tasks, as pkg:task\n"
        "  trelv web:build    a task and what it needs; trelv :test runs every package's test\n"
        "\n"
        "Environment:\n"
        "  TRELV_CONCURRENCY  default for -j/--concurrency\n"
        "  TRELV_WATCHMAN     0 to walk the tree even when watchman watches it\n"
        "  TRELV_CACHE_DIR    the task cache (default $XDG_CACHE_HOME/trelvanic or "
        "~/.cache/trelvanic)\n"
        "  TRELV_CACHE_MAX_SIZE\n"
        "                     default for --cache-max-size\n"
        "  TRELV_REMOTE_CACHE default for --remote-cache; TRELV_REMOTE_CACHE_READ_ONLY=1 for\n"
        "                     --remote-cache-read-only; TRELV_REMOTE_CACHE_TOKEN (a bearer token)\n"
        "                     and TRELV_REMOTE_CACHE_HEADER (\"Name: value\") are sent to it\n"
        "  {:<17}  log filter for --mcp (stderr), e.g. trelvanic::mcp::server=debug;\n"
        "                     a target's directive raises or lowers that target, the global "
        "level stays info\n"
        "\n"
        "Exit status: 0 success, 1 an error or a failed task, 2 a rejected command line,\n"
        "128 + N interrupted by signal N.\n",
        logging::FILTER_VARIABLE));

    std::vector<CLI::Option*> options;
    auto* task_names = app.add_option("TASK_NAMES", cli.task_names,
                                      "Task names to run (format: package:task or :task for all packages)");
    options.push_back(app.add_flag("-v,--verbose", cli.verbose, "Enable verbose output"));
    options.push_back(app.add_flag("-n,--dry-run", cli.dry_run, "Show what would run without executing"));
    options.push_back(app.add_flag("--force", cli.force, "Force rebuild, ignoring incremental state"));
    options.push_back(app.add_option("--color", color, "Color output mode (auto, never, always)")
                          ->type_name("COLOR")
                          ->default_str("auto")
                          ->check(choice("color mode", {"auto", "never", "always"}, hint)));
    options.push_back(app.add_flag("--list", cli.list, "List available tasks"));
    options.push_back(app.add_option("--list-package", cli.list_package, "List tasks for a specific package")
                          ->type_name("LIST_PACKAGE"));
    options.push_back(app.add_flag("--inspect", cli.inspect, "Inspect package details"));
    options.push_back(app.add_option("--inspect-package", cli.inspect_package, "Inspect a specific package")
                          ->type_name("INSPECT_PACKAGE"));
    options.push_back(app.add_option("--state-provider", provider, "State provider (naive or git)")
                          ->type_name("STATE_PROVIDER")
                          ->default_str("naive")
                          ->check(choice("state provider", {"naive", "git"}, hint)));
    options.push_back(app.add_option("--git-base", cli.git_base, "Git base revision for diff-based state")
                          ->type_name("GIT_BASE"));
    options.push_back(app.add_option("--git-head", cli.git_head, "Git head revision for diff-based state")
                          ->type_name("GIT_HEAD"));
    // Repeatable, so not among the options given at most once.
    app.add_option("--filter", cli.filters,
                   "Run the tasks in these packages only: a name or glob (@acme/*), a "
                   "directory (./apps/*), [REV] (changed since a git revision), ...X (and "
                   "its dependents), X... (and its dependencies), !X (not these); repeatable")
        ->type_name("EXPR")
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    options.push_back(
        app.add_flag("--affected", cli.affected,
                     "Run the tasks in the packages changed since the base branch and in their "
                     "dependents: --filter '...[BASE]', BASE from TRELV_BASE or GITHUB_BASE_REF, "
                     "else main"));
    options.push_back(app.add_flag("--mcp", cli.mcp, "Run as MCP server over stdio"));
    options.push_back(
        app.add_flag("--strict", cli.strict,
                     "Fail before anything runs when the configuration gives a warning (a package "
                     "left out, a member ignored); also \"strict\": true in trelvanic.json"));
    std::string concurrency = "1";
    std::string output;
    auto* concurrency_option =
        app.add_option("-j,--concurrency", concurrency,
                       "Run at most N tasks at once (default 1: one after another)")
            ->type_name("N")
            ->envname("TRELV_CONCURRENCY")
            ->check(CLI::Validator(
                [](std::string& v) {
                    return parse_concurrency(v)
                               ? std::string()
                               : "invalid concurrency: " + v + " (expected a positive whole number)";
                },
                ""));
    options.push_back(concurrency_option);
    options.push_back(
        app.add_option("--output", output,
                       "Output of tasks running side by side (prefixed, grouped; default prefixed)")
            ->type_name("MODE")
            ->check(choice("output mode", {"prefixed", "grouped"}, hint)));
    std::string status;
    options.push_back(
        app.add_option("--status", status,
                       "A line at the bottom of the terminal with the run's progress (auto, never; default "
                       "auto: on a terminal, unless --output grouped)")
            ->type_name("WHEN")
            ->check(choice("status mode", {"auto", "never"}, hint)));
    options.push_back(app.add_flag("--continue", cli.keep_going,
                                   "After a failure keep starting the tasks that do not depend on it"));
    options.push_back(app.add_flag("--json", cli.json,
                                   "Print --list, --inspect or --dry-run as one JSON document on stdout"));
    bool no_watchman = false;
    options.push_back(app.add_flag("--no-watchman", no_watchman,
                                   "Walk the tree even when watchman watches the repository"));
    options.push_back(app.add_flag(
        "--watch", cli.watch, "Run the tasks, then again after each change below the root (Ctrl-C ends)"));

    options.push_back(
        app.add_flag("--explain", cli.explain, "Say why each task runs or is restored from the cache"));
    options.push_back(app.add_flag("--no-cache", cli.no_cache,
                                   "Neither restore task results from the cache nor store them"));
    std::string cache_size;
    options.push_back(app.add_option("--cache-max-size", cache_size,
                                     "Largest size of the task cache, e.g. 10G (default); the least recently "
                                     "used entries go first")
                          ->type_name("SIZE")
                          ->envname("TRELV_CACHE_MAX_SIZE")
                          ->check(CLI::Validator(
                              [](std::string& v) {
                                  return parse_size(v)
                                             ? std::string()
                                             : "invalid size: " + v + " (expected e.g. 500M or 10G)";
                              },
                              "")));

    std::string remote;
    options.push_back(
        app.add_option("--remote-cache", remote,
                       "A shared cache of task results (Bazel remote-cache HTTP protocol), e.g. "
                       "https://cache.example.com/instance")
            ->type_name("URL")
            ->envname("TRELV_REMOTE_CACHE"));
    options.push_back(app.add_flag("--remote-cache-read-only", cli.remote_cache_read_only,
                                   "Restore from the remote cache but never write to it"));

    std::string shard;
    options.push_back(app.add_option("--shard", shard,
                                     "Run job K of N of a run split between machines that share the remote "
                                     "cache (each task is built by one job; the others restore it)")
                          ->type_name("K/N")
                          ->envname("TRELV_SHARD")
                          ->check(CLI::Validator(
                              [](std::string& v) {
                                  auto parsed = plan::parse_shard(v);
                                  return parsed ? std::string() : parsed.error();
                              },
                              "")));
    std::string shard_wait;
    auto* shard_wait_option =
        app.add_option("--shard-wait", shard_wait,
                       "With --shard: how long to wait for another job's result in the remote cache before "
                       "building it here (default 300 seconds)")
            ->type_name("SECONDS")
            ->envname("TRELV_SHARD_WAIT")
            ->check(CLI::Validator(
                [](std::string& v) {
                    return parse_seconds(v)
                               ? std::string()
                               : "invalid wait: " + v + " (expected whole seconds, at most 86400)";
                },
                ""));
    options.push_back(shard_wait_option);

    options.push_back(app.add_flag("--summarize", cli.summarize,
                                   "Write a JSON summary of the run to .trelvanic/runs/ and print its path"));
    options.push_back(app.add_option("--profile", cli.profile,
                                     "Write the run to FILE as a Chrome trace (Perfetto, chrome://tracing)")
                          ->type_name("FILE"));

    std::string graph;
    auto* graph_option =
        app.add_option("--graph", graph,
                       "Draw the selected tasks (with --inspect: the packages) and what they need instead of "
                       "running them: DOT on standard output, or FILE ending in .dot, .json, .svg or .png")
            ->type_name("FILE")
            ->expected(0, 1);
    options.push_back(graph_option);
    std::string graph_edges;
    auto* graph_edges_option =
        app.add_option("--graph-edges", graph_edges,
                       "Which edges --graph draws: reduced (default: those that carry the order, none that "
                       "others imply) or all")
            ->type_name("WHICH")
            ->check(choice("edge choice", {"reduced", "all"}, hint));
    options.push_back(graph_edges_option);

    try {
        app.parse(argc, argv);
        if (graph_option->count() > 0) {
            // "--graph web:build" names a task, not a file: after a blank only a picture's
            // name is a file; "--graph=FILE" always names one.
            static constexpr std::string_view PICTURES[] = {".dot", ".json", ".svg", ".png"};
            bool picture = std::any_of(std::begin(PICTURES), std::end(PICTURES),
                                       [&](std::string_view e) { return graph.ends_with(e); });
            bool joined = std::any_of(argv + 1, argv + argc, [](const char* a) {
                return std::string_view(a).starts_with("--graph=");
            });
            if (!graph.empty() && !picture && !joined) {
                cli.task_names.insert(cli.task_names.begin(), graph);
                graph.clear();
            }
            cli.graph = graph;
        }
        for (const auto* opt : options) {
            if (opt->count() > 1) {
                throw CLI::ArgumentMismatch(fmt::format("{} was given more than once", opt->get_name()));
            }
        }
        if (task_names->count() == 0 && cli.task_names.empty() && !cli.list && !cli.inspect && !cli.mcp) {
            throw CLI::RequiredError("TASK_NAMES");
        }
        bool viewing = cli.list || cli.list_package || cli.inspect || cli.inspect_package || cli.dry_run;
        if (cli.json && !viewing && !cli.mcp) {
            throw CLI::ValidationError("--json", "--json goes with --list, --inspect or --dry-run");
        }
        if (cli.explain && (cli.list || cli.list_package || cli.inspect || cli.inspect_package || cli.mcp)) {
            throw CLI::ValidationError("--explain", "--explain goes with a run or --dry-run");
        }
        if (cli.graph && (cli.list || cli.list_package || cli.mcp || cli.watch || cli.json || cli.summarize ||
                          cli.profile || cli.explain)) {
            throw CLI::ValidationError("--graph",
                                       "--graph draws the tasks or, with --inspect, the packages; it "
                                       "goes with neither --list, --mcp, --watch, --json, --explain, "
                                       "--summarize nor --profile");
        }
        if (graph_edges_option->count() > 0 && !cli.graph)
            throw CLI::ValidationError("--graph-edges", "--graph-edges goes with --graph");
        if ((cli.summarize || cli.profile) &&
            (cli.list || cli.list_package || cli.inspect || cli.inspect_package || cli.mcp || cli.dry_run)) {
            throw CLI::ValidationError(cli.summarize ? "--summarize" : "--profile",
                                       "--summarize and --profile go with a run");
        }
        // TRELV_SHARD, set for a CI job's every step, splits its runs only; the option
        // itself goes with a run alone.
        bool shard_given = std::any_of(argv + 1, argv + argc, [](const char* a) {
            std::string_view arg(a);
            return arg == "--shard" || arg.starts_with("--shard=");
        });
        bool not_a_run = cli.watch || cli.mcp || cli.list || cli.list_package || cli.inspect ||
                         cli.inspect_package || cli.graph;
        if (!shard_given && not_a_run) shard.clear();
        if (!shard.empty() && not_a_run) {
            throw CLI::ValidationError("--shard",
                                       "--shard is one job's part of a run: it does not go with --watch, "
                                       "--mcp, --list, --inspect or --graph (a watch runs everything it "
                                       "needs on this machine)");
        }
        if (!shard_wait.empty() && shard.empty() && shard_wait_option->count() > 0)
            throw CLI::ValidationError("--shard-wait", "--shard-wait goes with --shard");
        if (cli.watch && (viewing || cli.mcp || cli.json)) {
            throw CLI::ValidationError(
                "--watch",
                "--watch runs tasks: it does not go with --list, --inspect, --dry-run, "
                "--json or --mcp");
        }
    } catch (const CLI::ParseError& e) {
        int exit_status = app.exit(e);
        if (exit_status != 0 && !hint.empty()) std::fprintf(stderr, "Hint: %s\n", hint.c_str());
        return exit_status == 0 ? 0 : 2;
    }
    cli.color = *parse_color_mode(color);
    cli.state_provider = *parse_state_provider(provider);
    cli.concurrency = *parse_concurrency(concurrency);
    const char* concurrency_variable = std::getenv("TRELV_CONCURRENCY");
    cli.concurrency_given =
        concurrency_option->count() > 0 || (concurrency_variable != nullptr && *concurrency_variable != '\0');
    if (!output.empty()) cli.output = *parse_output_mode(output);
    if (!status.empty()) cli.status = *parse_status_mode(status);
    cli.graph_all_edges = text::to_lower_ascii(graph_edges) == "all";
    if (!cache_size.empty()) cli.cache_max_bytes = *parse_size(cache_size);
    if (!remote.empty()) cli.remote_cache = remote;
    if (!shard.empty()) {
        cli.shard = *plan::parse_shard(shard);
        if (!shard_wait.empty()) cli.shard->wait_s = *parse_seconds(shard_wait);
    }
    cli.watchman = !no_watchman && !watchman_disabled_by(std::getenv("TRELV_WATCHMAN"));
    for (int i = 1; i < argc; ++i) cli.arguments.emplace_back(argv[i]);
    return cli;
}

// An unset variable arrives as null and must be handled before the string is built. Unlisted text,
// including an empty value, leaves watchman on.
bool watchman_disabled_by(const char* value) {
    if (value == nullptr) return false;
    std::string v(value);
    // The unsigned char parameter matters: passing a negative char to tolower is undefined.
    std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
    return v == "0" || v == "false" || v == "no" || v == "off";
}

}  // namespace trelvanic
