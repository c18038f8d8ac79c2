#include "state/state_file.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

#include "base/sha256.hpp"
#include "base/text.hpp"
#include "discovery/discover.hpp"
#include "fs/file.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "model/layout.hpp"

namespace trelvanic::state {

namespace {

constexpr const char* STATE_FILE_NAME = "state.json";
constexpr const char* LOCK_FILE_NAME = "state.lock";

using json::Reader;

// Walks an object's members with `on_member(key)` reading each value; a known member
// given twice fails. False on any syntax or shape fault.
bool read_object(Reader& r, const std::vector<std::string_view>& known,
                 const std::function<bool(std::string_view)>& on_member) {
    auto c = r.parse_whitespace();
    if (!c || *c != '{') return false;
    if (!r.enter_nested()) return false;
    r.eat();
    // One flag per known key. The flags refuse a repeat on the way and, at the end, show whether a
    // known key never came.
    std::vector<bool> seen(known.size(), false);
    bool first = true;
    bool ok = true;
    while (ok) {
        auto more = r.has_next_key(first);
        if (!more || !*more) {
            ok = more.has_value();
            break;
        }
        r.eat();
        auto key = r.parse_string_body();
        if (!key || !r.parse_object_colon()) return false;
        auto it = std::find(known.begin(), known.end(), *key);
        // An unknown member is passed over, but its value is still parsed, so a syntax fault
        // inside it fails the object.
        if (it == known.end()) {
            ok = r.ignore_value().has_value();
            continue;
        }
        auto idx = static_cast<std::size_t>(it - known.begin());
        if (seen[idx]) return false;
        seen[idx] = true;
        ok = on_member(*key);
    }
    r.leave_nested();
    if (!ok || !r.end_map()) return false;
    // `{}` gets this far without a syntax fault and fails here, because its known members were not
    // seen.
    return std::all_of(seen.begin(), seen.end(), [](bool b) { return b; });
}

// The parsed type decides: -1 is a signed number and 1.5 a float, so both are refused rather than
// converted. `out` is left alone on failure.
bool read_unsigned(Reader& r, std::uint64_t& out) {
    auto v = r.parse_value();
    if (!v || !v->is_number_unsigned()) return false;
    out = v->get<std::uint64_t>();
    return true;
}

bool read_string(Reader& r, std::string& out) {
    auto v = r.parse_value();
    if (!v || !v->is_string()) return false;
    out = v->get<std::string>();
    return true;
}

// The last return needs no test of its own: read_object passes on known keys only, so what is left
// is "structure_hash".
bool read_package_state(Reader& r, PackageState& ps) {
    return read_object(r, {"name", "path", "last_built", "structure_hash"}, [&](std::string_view key) {
        if (key == "name") return read_string(r, ps.name);
        if (key == "path") return read_string(r, ps.path);
        if (key == "last_built") return read_unsigned(r, ps.last_built);
        return read_string(r, ps.structure_hash);
    });
}

// The packages map: any keys, the last of repeated keys wins.
bool read_packages(Reader& r, std::map<std::string, PackageState>& out) {
    // The keys are package names and not known beforehand, so read_object does not fit here. An
    // empty object is valid and leaves `out` as it was.
    auto c = r.parse_whitespace();
    if (!c || *c != '{') return false;
    if (!r.enter_nested()) return false;
    r.eat();
    bool first = true;
    while (true) {
        auto more = r.has_next_key(first);
        if (!more) return false;
        if (!*more) break;
        r.eat();
        auto key = r.parse_string_body();
        if (!key || !r.parse_object_colon()) return false;
        PackageState ps;
        if (!read_package_state(r, ps)) return false;
        out[*key] = std::move(ps);
    }
    r.leave_nested();
    return r.end_map().has_value();
}

}  // namespace

std::string state_file_path(const std::string& root) {
    return fs::join(fs::join(root, std::string(layout::STATE_DIR)), STATE_FILE_NAME);
}

Result<void> ensure_state_dir(const std::string& root) {
    std::string dir = fs::join(root, std::string(layout::STATE_DIR));
    TRY(from_io(fs::create_directories(dir)));
    // Temporaries of runs that were killed at a rename.
    fs::remove_stale_temporaries(dir);
    return {};
}

// The lock has a file of its own because state.json is replaced by a rename on each write; a lock
// on that file would stay with the replaced one.
Result<fs::FileLock> lock_state(const std::string& root, const std::function<void()>& on_wait) {
    std::string path = fs::join(fs::join(root, std::string(layout::STATE_DIR)), LOCK_FILE_NAME);
    return from_io(fs::FileLock::acquire(path, std::chrono::seconds(1), on_wait));
}

std::uint64_t now_ms() {
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    // A clock set before 1970 gives 0; a plain cast would wrap to a huge time.
    return now < 0 ? 0 : static_cast<std::uint64_t>(now);
}

std::uint64_t recording_time_ms() {
    constexpr std::int64_t NS_PER_MS_HERE = 1'000'000;
    auto ns_of = [](clockid_t clock) {
        timespec t{};
        clock_gettime(clock, &t);
        return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
    };
    // File times come from the kernel's coarse clock, which lags the precise one by up
    // to a tick. Everything written so far is no later than the precise time now; once
    // the coarse clock has passed it, rounded up to a whole millisecond (and stands
    // between two), the millisecond it is in is no earlier than any of that, and any
    // file written from here on is stamped strictly later than it.
    std::int64_t written_by = ns_of(CLOCK_REALTIME);
    // Rounds up to a whole millisecond: 5,000,000,001 ns becomes 5,001,000,000, while
    // 5,000,000,000 stays as it is.
    std::int64_t target = (written_by + NS_PER_MS_HERE - 1) / NS_PER_MS_HERE * NS_PER_MS_HERE;
    for (int i = 0; i < 2000; ++i) {  // a tick is at most 10 ms; give up after a second
        std::int64_t coarse = ns_of(CLOCK_REALTIME_COARSE);
        // The remainder matters because the result is cut to milliseconds. At exactly
        // 5,004,000,000 ns a file written in the same tick would equal the stamp 5004 and not
        // count as newer; at 5,004,300,000 it is later than the stamp.
        if (coarse >= target && coarse % NS_PER_MS_HERE != 0)
            return coarse < 0 ? 0 : static_cast<std::uint64_t>(coarse / NS_PER_MS_HERE);
        timespec pause{0, 500'000};
        nanosleep(&pause, nullptr);
    }
    // Reached when the tries run out. The rounded-up precise time is still no earlier than what
    // was written before the call.
    return static_cast<std::uint64_t>(target / NS_PER_MS_HERE);
}

Result<std::string> structure_hash(const Package& package) {
    // One context a thread: a run hashes every package.
    thread_local sha256::Hasher hasher;
    // The hasher outlives the call, so each package has to start it afresh.
    hasher.reset();
    // Only the tasks are hashed. The package's name and path stay out, so moving a package leaves
    // its hash unchanged.
    for (const auto& task : package.tasks) {
        char flag = task.always_run ? 1 : 0;
        hasher.update(task.name);
        hasher.update(task.script);
        hasher.update(std::string_view(&flag, 1));
        for (const auto& dep : task.deps) hasher.update(dep);
    }
    auto hex = hasher.hex();
    if (!hex) return std::unexpected(RunnerError::state("SHA-256 digest failed"));
    return std::move(*hex);
}

std::optional<StateFile> decode_state_file(std::string_view text) {
    Reader r(text);
    StateFile state;
    bool ok = read_object(r, {"version", "packages"}, [&](std::string_view key) {
        if (key == "version") return read_unsigned(r, state.version);
        return read_packages(r, state.packages);
    });
    // The end check refuses text after the closing brace. The version has to be an unsigned
    // number, but no value of it is turned away.
    if (!ok || !r.end()) return std::nullopt;
    return state;
}

std::string encode_state_file(const StateFile& state) {
    // The ordered type keeps members as inserted, where the plain one would sort them. The
    // packages themselves come out sorted by key, as the map holds them.
    nlohmann::ordered_json packages = nlohmann::ordered_json::object();
    for (const auto& [key, ps] : state.packages) {
        nlohmann::ordered_json entry = nlohmann::ordered_json::object();
        entry["name"] = ps.name;
        entry["path"] = ps.path;
        entry["last_built"] = ps.last_built;
        entry["structure_hash"] = ps.structure_hash;
        packages[key] = std::move(entry);
    }
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    doc["version"] = state.version;
    doc["packages"] = std::move(packages);
    return json::to_pretty(doc);
}

std::unordered_map<std::string, std::int64_t> time_limits(const NaiveStateProvider& store) {
    constexpr std::uint64_t NS_PER_MS = 1'000'000;
    std::unordered_map<std::string, std::int64_t> limits;
    for (const auto& [key, entry] : store.state.packages) {
        // Beyond 9,223,372,036,854 ms the product would not fit in an int64, so the limit stays at
        // the maximum; 5 ms gives 5,000,000.
        std::int64_t ns = entry.last_built > static_cast<std::uint64_t>(INT64_MAX) / NS_PER_MS
                              ? INT64_MAX
                              : static_cast<std::int64_t>(entry.last_built * NS_PER_MS);
        auto [it, inserted] = limits.emplace(entry.path, ns);
        if (!inserted) it->second = std::max(it->second, ns);
    }
    return limits;
}

Result<NaiveStateProvider> NaiveStateProvider::load(const std::string& path) {
    NaiveStateProvider store{path, {}};
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return store;
    auto read = fs::read_text_file(path);
    if (!read && read.error().code == 0) {
        // The file is trelv's own: one that is not text reads as empty, as one that does
        // not parse does, and the next recording rewrites it.
        store.warning =
            fmt::format("{}: not UTF-8 text; read as an empty build state", text::decode_lossy(path));
        return store;
    }
    if (!read)
        return std::unexpected(
            RunnerError::io(fmt::format("{}: {}", text::decode_lossy(path), read.error().text)));
    if (auto decoded = decode_state_file(*read)) store.state = std::move(*decoded);
    return store;
}

Result<void> NaiveStateProvider::record_builds(
    const std::vector<const Package*>& packages,
    const std::unordered_map<const Package*, std::uint64_t>& stamps) {
    // Taken once, before the loop, so packages without a stamp of their own share it.
    std::uint64_t now = recording_time_ms();
    for (const Package* pkg : packages) {
        // A failed hash returns before the write: the file keeps its old content, though `state`
        // may already hold some new entries.
        TRY_ASSIGN(hash, structure_hash(*pkg));
        auto given = stamps.find(pkg);
        std::uint64_t stamp = given == stamps.end() ? now : given->second;
        state.packages[pkg->effective_name()] =
            PackageState{pkg->effective_name(), pkg->effective_path(), stamp, std::move(hash)};
    }
    state.version = 1;
    TRY(from_io(fs::create_directories(fs::parent_path(path))));
    return from_io(fs::write_file_atomic(path, encode_state_file(state)));
}

Result<void> record_built(const std::string& root, const std::vector<const Package*>& packages,
                          const std::unordered_map<const Package*, std::uint64_t>& stamps,
                          const std::function<void()>& on_wait, const TaskSuccesses* successes) {
    TRY(ensure_state_dir(root));
    TRY_ASSIGN(lock, lock_state(root, on_wait));
    TRY_ASSIGN(store, NaiveStateProvider::load(state_file_path(root)));
    std::unordered_map<std::string, std::uint64_t> previous, recorded;
    for (const Package* pkg : packages) {
        auto it = store.state.packages.find(pkg->effective_name());
        if (it != store.state.packages.end()) previous[it->first] = it->second.last_built;
    }
    TRY(store.record_builds(packages, stamps));
    if (successes == nullptr) return {};
    for (const Package* pkg : packages) {
        recorded[pkg->effective_name()] = store.state.packages.at(pkg->effective_name()).last_built;
    }
    return save_task_runs(root, updated_task_runs(TaskRuns::load(root), recorded, previous, *successes));
}

}  // namespace trelvanic::state
