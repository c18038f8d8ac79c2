#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "fs/file.hpp"
#include "model/records.hpp"
#include "state/task_runs.hpp"

namespace trelvanic::state {

// One recorded package.
struct PackageState {
    std::string name;              // effective name when recorded
    std::string path;              // effective path when recorded
    std::uint64_t last_built = 0;  // ms since the Unix epoch
    std::string structure_hash;    // 64 lowercase hex digits
};

struct StateFile {
    std::uint64_t version = 0;
    std::map<std::string, PackageState> packages;  // keyed by effective name
};

// <root>/.trelvanic/state.json
std::string state_file_path(const std::string& root);

// Creates <root>/.trelvanic and missing ancestors.
Result<void> ensure_state_dir(const std::string& root);

// Takes the lock that keeps two runs from reloading and recording the state at the
// same time (.trelvanic/state.lock; the directory must exist); calls `on_wait` once
// when another run has held it for a second. Held until the lock goes away.
Result<fs::FileLock> lock_state(const std::string& root, const std::function<void()>& on_wait);

// SHA-256 over name, script, one always_run byte (0/1) and each dep, per task in
// order, without separators; 64 lowercase hex digits.
Result<std::string> structure_hash(const Package& package);

// The current time in milliseconds since the epoch, as builds are recorded.
std::uint64_t now_ms();

// The time to record builds at, in wall-clock milliseconds: no earlier than the
// modification time of any file written before the call, and strictly earlier than that
// of any file written after it (file times come from a coarser clock, so this may wait
// up to a tick of it).
std::uint64_t recording_time_ms();

// Reads a state file's text; nullopt when it is not a valid state file (bad syntax,
// missing or repeated members, wrong types, negative or fractional numbers).
std::optional<StateFile> decode_state_file(std::string_view text);

// The file's bytes: two-space pretty JSON, members in declared order, no final LF.
std::string encode_state_file(const StateFile& state);

struct NaiveStateProvider;

// Each recorded path with its last build in nanoseconds (the later one where two
// entries share a path): what a walk needs to time only what the check reads.
std::unordered_map<std::string, std::int64_t> time_limits(const NaiveStateProvider& store);

// The store of the "naive" state provider: the state file as loaded.
struct NaiveStateProvider {
    std::string path;
    StateFile state;
    // Set when the file was there but not text (read as empty): for the console.
    std::optional<std::string> warning = {};

    // A missing file or one that does not decode gives an empty store; a file that
    // cannot be read as UTF-8 text is an Io error.
    static Result<NaiveStateProvider> load(const std::string& path);

    // Records the packages with one shared time stamp and rewrites the file through
    // a temporary file and a rename (the old file stays whole if the write fails).
    // Each package is recorded as built now, or at the time `stamps` gives for it
    // (milliseconds since the epoch).
    Result<void> record_builds(const std::vector<const Package*>& packages,
                               const std::unordered_map<const Package*, std::uint64_t>& stamps = {});
};

// Records `packages` as built in <root>'s state file (see record_builds): creates the
// state directory, takes the lock (calling `on_wait` as lock_state does) and loads the
// file afresh under it, so that a run recording at the same time keeps its entries
// and we keep ours. With `successes`, the record of the tasks that succeeded is
// updated under the same lock (see updated_task_runs).
Result<void> record_built(const std::string& root, const std::vector<const Package*>& packages,
                          const std::unordered_map<const Package*, std::uint64_t>& stamps,
                          const std::function<void()>& on_wait, const TaskSuccesses* successes = nullptr);

}  // namespace trelvanic::state
