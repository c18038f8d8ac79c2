#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "model/error.hpp"

namespace trelvanic {

// When a long-running task counts as ready for the tasks that need it: a line of its
// output matches `pattern`, something accepts TCP connections on 127.0.0.1:`port`, or
// `file` (relative to the package) exists; failed when none of it happens in time.
struct Readiness {
    enum class Kind { Output, Port, File };
    Kind kind = Kind::Output;
    std::string pattern = {};  // an ECMAScript regular expression, searched in each line
    unsigned port = 0;
    std::string file = {};
    unsigned timeout_s = 60;
};

inline constexpr unsigned MAX_TASK_WEIGHT = 1'000'000;

// One task of a package.
struct Task {
    std::string name;
    std::string script;
    bool always_run = false;
    std::vector<std::string> deps;  // task references, in declaration order
    // Globs (relative to the package) of the files the task writes; present, even
    // empty, makes the task's results cacheable by the content of what it reads.
    std::optional<std::vector<std::string>> outputs;
    // Globs of what it reads ("!" excludes, "/" first: from the root); absent: every
    // file of the package change detection counts, its outputs and ignored files aside.
    std::optional<std::vector<std::string>> inputs;
    std::vector<std::string> env;  // variables whose values its results depend on
    // A pool declared in the root marker: at no moment run more of its tasks than its size.
    std::optional<std::string> pool = {};
    // Runs until stopped (a server, a watcher): never recorded as built nor cached, and
    // its dependents start once it is ready instead of once it has ended.
    bool persistent = false;
    std::optional<Readiness> ready_when = {};
    // The script is trelv's own, quoted for POSIX sh (a package manager running a
    // manifest's script by name): it runs with /bin/sh whatever SHELL says, so that no
    // name can change what it does under another shell.
    bool posix_shell = false;
    // What the task costs beside the others (1 when not declared), for splitting a run
    // between machines.
    std::optional<unsigned> weight = {};

    bool cacheable() const { return outputs.has_value() && !persistent; }
    // Whether it runs whenever it is selected or needed, changed or not.
    bool runs_always() const { return always_run || persistent; }
};

// One package spec file, completed by discovery (path and files).
struct Package {
    std::optional<std::string> name;
    std::optional<std::string> path;  // root-relative, "/"-separated after discovery
    std::vector<Task> tasks;
    std::vector<std::string> files;
    // The package's directory below the root as the file system names it (bytes, not
    // necessarily UTF-8), when discovery derived `path` from it; `path` is its display
    // form and need not name the same directory.
    std::optional<std::string> dir;

    // `name`, else `path`, else empty: the package's identity everywhere.
    const std::string& effective_name() const;
    // `path`, else `name`, else empty: where the package lives below the root.
    const std::string& effective_path() const;
    // `dir`, else the effective path: what joined to the root is the directory that
    // tasks run in and that change detection looks at.
    const std::string& directory() const;
    // The other packages its workspace manifest depends on (effective names), for a
    // workspace member; its `package:task` references add to these (see ^ deps).
    std::vector<std::string> depends_on = {};
};

// Where a shared cache of task results is (never a credential: those come from the
// environment only).
struct RemoteCacheSetting {
    std::string url;
    bool read_only = false;
    std::optional<std::int64_t> connect_timeout_ms;
    std::optional<std::int64_t> timeout_ms;           // a transfer's, before one second per MiB is added
    std::optional<std::int64_t> max_blob_bytes;       // the largest blob taken from the server
    std::optional<std::int64_t> budget_ms;            // the time a run may spend waiting on it
    std::optional<std::int64_t> max_transfers;        // transfers in flight at once
    std::optional<std::int64_t> max_bytes_in_flight;  // bytes of the transfers in flight
    std::optional<std::string> ca_file;  // certificates (PEM) to trust for the server, beside the system's
    bool http2 = false;                  // http:// URLs speak HTTP/2 from the start (prior knowledge)
};

// Where a repository's packages come from besides trelv.json files: the workspace a
// package manager defines (package.json workspaces for npm, yarn and bun,
// pnpm-workspace.yaml, or Cargo.toml's [workspace]).
enum class WorkspaceSource { None, Npm, Pnpm, Cargo };

// The root marker file.
struct Repo {
    std::string name;
    std::optional<std::string> path;
    std::vector<std::string> global_inputs;  // globs from the root: part of every cache key
    std::vector<std::string> global_env;     // variables: part of every cache key
    std::optional<RemoteCacheSetting> remote_cache = {};
    bool summarize = false;     // every run writes a summary, as with --summarize
    bool strict = false;        // a configuration warning is an error, as with --strict
    bool shared_cache = false;  // the local store is shared with other users on purpose
    // Pools by name with their sizes (a pool of N runs at most N of its tasks at once).
    std::map<std::string, unsigned> pools = {};
    // The concurrency of a run that neither -j nor TRELV_CONCURRENCY sets.
    std::optional<unsigned> concurrency = {};
    WorkspaceSource packages_from = WorkspaceSource::None;
    // Task settings by task name (objects of task members other than `name` and
    // `script`), for every package with a script or task of that name; null for none.
    std::shared_ptr<const nlohmann::json> task_table = {};
};

// Conversions from a JSON object: members by exact key, unknown members ignored,
// absent optionals absent, absent lists empty. A missing required member or a member
// of the wrong JSON type fails with a reader-style text (the caller wraps it).
std::expected<Task, std::string> task_from_json(const nlohmann::json& value);
std::expected<Package, std::string> package_from_json(const nlohmann::json& value);
std::expected<Repo, std::string> repo_from_json(const nlohmann::json& value);

// The task's members beyond name, script, deps and always_run, each only where the task
// sets it (outputs, inputs, env, pool, persistent, ready_when), added to the JSON object
// `into`: answers about a task without them stay as they were.
void add_task_settings(const Task& task, nlohmann::json& into);

}  // namespace trelvanic
