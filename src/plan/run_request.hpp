#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/error.hpp"
#include "state/git_changes.hpp"
#include "state/state_file.hpp"

// What a caller asks of a run, whoever the caller is: the command line fills it from
// its options, the MCP server from its own options and the client's request.
namespace trelvanic {

// Which change detection decides: the recorded builds (naive), or git's changes.
enum class StateProviderKind { Naive, Git };
// How the output of tasks running side by side is shown: each line as it comes with
// the task's name in front, or each task's output in one piece when it ends.
enum class OutputMode { Prefixed, Grouped };

// How a run uses the task cache: --no-cache, --remote-cache (or TRELV_REMOTE_CACHE),
// --remote-cache-read-only and --cache-max-size (or TRELV_CACHE_MAX_SIZE).
struct CacheRequest {
    bool off = false;
    std::optional<std::string> remote_url;
    bool remote_read_only = false;
    std::optional<std::uint64_t> max_bytes;
};

// What change detection reads, started before the walk: the state file (naive), or
// git's answer, asked on another thread while the tree is walked (git). Errors are
// reported where the check comes.
struct ChangeSources {
    std::optional<Result<state::NaiveStateProvider>> store;
    std::optional<state::GitQuery> git;
};

// One job of a run split between machines (--shard K/N): job `index` of `count`.
struct ShardRequest {
    unsigned index = 1;  // 1 to count
    unsigned count = 1;
    // How long the job waits for another job's result in the shared cache before it
    // builds the task itself; nullopt: not given (DEFAULT_SHARD_WAIT_S).
    std::optional<unsigned> wait_s;
};
inline constexpr unsigned DEFAULT_SHARD_WAIT_S = 300;

// How many tasks a run starts at once: `value` when the command line gave it (-j or
// TRELV_CONCURRENCY), else the repository's own when it has one, else `value`.
inline unsigned effective_concurrency(unsigned value, bool given, const std::optional<unsigned>& repository) {
    return !given && repository ? *repository : value;
}

struct RunRequest {
    std::vector<std::string> task_names;
    // --filter expressions: only the tasks of the packages they select (see tasks/filter).
    std::vector<std::string> filters;
    // --affected: the packages changed since the base (see state::affected_base), and
    // what depends on them.
    bool affected = false;
    // The first task the one name matches, alone: its dependencies are keyed but not
    // run, change detection does not apply and nothing is recorded but its key (MCP
    // run_task without with_dependencies).
    bool only = false;
    // Every task of the repository, whatever `task_names` says (MCP get_state).
    bool every_task = false;
    // A question about the run: nothing is written, not even the digest index.
    bool read_only = false;
    bool force = false;
    bool dry_run = false;
    bool explain = false;
    bool keep_going = false;
    unsigned concurrency = 1;
    std::optional<OutputMode> output;
    // The live status line at the bottom of a terminal (--status auto).
    bool status_line = false;
    StateProviderKind state_provider = StateProviderKind::Naive;
    CacheRequest cache;
    std::optional<ShardRequest> shard;
};

}  // namespace trelvanic
