#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "model/records.hpp"
#include "plan/run_request.hpp"
#include "plan/shard.hpp"
#include "run/repository.hpp"
#include "version.hpp"

namespace trelvanic {

enum class ColorMode { Auto, Never, Always };
// Whether a run on a terminal shows its progress on a line at the bottom.
enum class StatusMode { Auto, Never };

inline constexpr const char* PROGRAM_NAME = "trelv";
inline constexpr const char* PROGRAM_VERSION = TRELV_VERSION;

// The parsed command line, fields in help order.
struct Cli {
    std::vector<std::string> task_names;
    bool verbose = false;
    bool dry_run = false;
    bool force = false;
    ColorMode color = ColorMode::Auto;
    bool list = false;
    std::optional<std::string> list_package;
    bool inspect = false;
    std::optional<std::string> inspect_package;
    StateProviderKind state_provider = StateProviderKind::Naive;
    std::optional<std::string> git_base;
    std::optional<std::string> git_head;
    bool mcp = false;
    unsigned concurrency = 1;                      // -j, --concurrency, TRELV_CONCURRENCY
    bool concurrency_given = false;                // by -j or TRELV_CONCURRENCY (else trelvanic.json's)
    std::optional<OutputMode> output;              // --output; Prefixed when absent and concurrency > 1
    StatusMode status = StatusMode::Auto;          // --status
    bool keep_going = false;                       // --continue
    bool json = false;                             // --json: list, inspect and dry run as JSON
    bool watchman = true;                          // false with --no-watchman or TRELV_WATCHMAN=0
    bool watch = false;                            // --watch: run again whenever files change
    bool explain = false;                          // --explain: say why each task runs or is restored
    bool no_cache = false;                         // --no-cache: the task cache is neither read nor written
    std::optional<std::uint64_t> cache_max_bytes;  // --cache-max-size, TRELV_CACHE_MAX_SIZE
    std::optional<std::string> remote_cache;       // --remote-cache, TRELV_REMOTE_CACHE
    bool remote_cache_read_only = false;           // --remote-cache-read-only
    bool summarize = false;                        // --summarize: a JSON summary under .trelvanic/runs/
    std::optional<std::string> profile;            // --profile FILE: the run as a Chrome trace
    std::optional<std::string> graph;              // --graph[=FILE]: "" draws to standard output as DOT
    bool graph_all_edges = false;                  // --graph-edges all: also the edges others imply
    std::vector<std::string> filters;              // --filter EXPR (repeatable): packages to run in
    bool affected = false;                         // --affected: --filter '...[BASE]'
    bool strict = false;                           // --strict: a configuration warning is an error
    std::optional<ShardRequest> shard;             // --shard K/N, TRELV_SHARD: this job's part of a split run
    std::vector<std::string> summaries;            // trelv summary merge FILE...: the summaries to merge
    std::vector<std::string> arguments;            // the arguments as given (for the run summary)
};

// Whether a TRELV_WATCHMAN value turns watchman off ("0", "false", "no", "off").
bool watchman_disabled_by(const char* value);

// Case-insensitive value parsers ("ALWAYS" -> Always); nullopt for anything else.
std::optional<ColorMode> parse_color_mode(const std::string& value);
std::optional<StateProviderKind> parse_state_provider(const std::string& value);
std::optional<OutputMode> parse_output_mode(const std::string& value);
std::optional<StatusMode> parse_status_mode(const std::string& value);

// A size in bytes: a whole number with an optional unit K, M, G or T (powers of 1024,
// also written KB, KiB, ...; any case); nullopt for anything else.
std::optional<std::uint64_t> parse_size(const std::string& value);

bool is_list_mode(const Cli& cli);
bool is_inspect_mode(const Cli& cli);
bool is_run_mode(const Cli& cli);

// The command line's request: -j from the command line or TRELV_CONCURRENCY, else the
// repository's own, else the command line's default.
RunRequest run_request(const Cli& cli, const Repo& repo);

// How the command line discovers the repository for what it asks.
DiscoverRequest discover_request(const Cli& cli);

// Whole seconds, at most a day ("300"); nullopt otherwise.
std::optional<unsigned> parse_seconds(std::string_view value);

// A positive whole number (no sign, no spaces); nullopt for anything else.
std::optional<unsigned> parse_concurrency(const std::string& value);

// Parses the arguments. On help or version the text is printed and the exit status
// (0) returned; on a rejected command line the error goes to stderr and 2 is returned.
std::variant<Cli, int> parse_command_line(int argc, const char* const* argv);

}  // namespace trelvanic
