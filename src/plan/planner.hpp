#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "cache/explain.hpp"
#include "cache/local_store.hpp"
#include "cache/plan.hpp"
#include "cache/remote_store.hpp"
#include "discovery/discover.hpp"
#include "model/error.hpp"
#include "plan/package_verdicts.hpp"
#include "plan/run_request.hpp"
#include "state/change_detection.hpp"
#include "tasks/task_list.hpp"

// Everything a run decides before anything starts, as a value: which tasks it orders,
// what becomes of each and why, the packages' verdicts and what refuses the run. The
// planner prints nothing and owns no connection, thread or open store: every view
// (the dry run, its JSON, --explain, the graphs, MCP's state and runs, the watch's
// question) reads what it returns, and the executor runs its kept tasks.
namespace trelvanic::plan {

// What becomes of a task of the run.
enum class TaskVerdict {
    Runs,               // it runs (a cacheable one may still be restored when it starts)
    Restored,           // explained: a lookup would restore it from a cache
    UpToDateByKey,      // cacheable, and its key is that of its last successful run here
    UpToDateByPackage,  // change detection found its package unchanged
    Skipped,            // a long-running task that nothing kept needs
    Refused,            // it would run, but the run is refused (see RunPlan::refusal)
    OtherShard,         // it would run, on another job of a split run (--shard)
};

// "runs", "restored", "up_to_date_by_key", "up_to_date_by_package", "skipped", "refused",
// "other_shard".
const char* verdict_name(TaskVerdict verdict);

// Whether a task of that verdict is among those the run starts (or restores).
constexpr bool will_run(TaskVerdict verdict) {
    return verdict == TaskVerdict::Runs || verdict == TaskVerdict::Restored ||
           verdict == TaskVerdict::Refused;
}

// Whether it would run in a run that is not split (on this job or another).
constexpr bool runs_somewhere(TaskVerdict verdict) {
    return will_run(verdict) || verdict == TaskVerdict::OtherShard;
}

// One task of the run, in dependency order.
struct TaskRow {
    std::string task;     // full name
    std::string package;  // effective name
    TaskVerdict verdict = TaskVerdict::Runs;
    // Why it runs or is restored, as --explain says it (when the request explains).
    std::vector<std::string> reasons;
    cache::CacheLookup cache = cache::CacheLookup::None;  // what a lookup would find, when explained
    std::optional<std::string> pool;
    bool long_running = false;
    bool selected = false;  // named by the request, not only needed
    // The rows it waits for (positions in RunPlan::rows).
    std::vector<std::size_t> waits;
    // A split run (--shard): the job that owns it (1 to N; 0 when the run is not
    // split), and whether this job runs it though another owns it, because one of its
    // own tasks needs it (it waits for the owner's result in the shared cache first).
    unsigned shard = 0;
    bool foreign = false;
};

// A line the planner has for the user, printed by whoever shows the run.
struct PlanNote {
    enum class Kind { Info, Notice, Warning };
    Kind kind = Kind::Info;
    std::string text;
};

// How long one of the planner's steps took ("resolution", "change detection").
struct PlanStep {
    std::string_view name;
    std::chrono::steady_clock::time_point start, end;
};

// The stores a plan looks into when it explains (read, never written), opened by the
// caller's cache when the plan first needs them, so that a run without cacheable tasks
// opens none. An error: a store that cannot be trusted, a remote URL that is not http(s).
struct CacheStores {
    const cache::LocalStore* local = nullptr;  // nullptr: the cache is off
    cache::RemoteStore* remote = nullptr;      // nullptr: no remote cache
};
class CacheAccess {
  public:
    virtual ~CacheAccess() = default;
    virtual Result<CacheStores> stores() = 0;
};

struct RunPlan {
    std::vector<tasks::ResolvedTask> selection;  // what the request names
    std::vector<tasks::ResolvedTask> ordered;    // and what it needs, dependencies first
    std::vector<tasks::ResolvedTask> kept;       // those that run or are restored, in run order
    std::unordered_set<std::string> selected;    // the selection's full names
    std::vector<state::RebuildEntry> rebuild;    // the packages change detection found changed
    bool forced = false;
    // The task cache's keys for `ordered` (`any`: some task is cacheable).
    cache::CachePlan keys;
    // Why each kept task runs or is restored (when the request asks to explain).
    std::vector<cache::TaskExplanation> explanations;
    // Packages none of whose tasks in the run needs to run (up to date by key): recorded
    // as built like the packages whose tasks ran.
    std::unordered_set<std::string> settled;
    // Kept tasks (without outputs) of up-to-date packages that have not succeeded since
    // their package was last built.
    std::unordered_set<std::string> not_yet_succeeded;
    // Why the run may not start (long-running tasks that need more room than -j or
    // their pools give); a dry run says it as the run does.
    std::optional<RunnerError> refusal;
    // One row per task of `ordered`, and each package's verdict, in discovery order.
    std::vector<TaskRow> rows;
    std::vector<PackageVerdict> packages;
    std::vector<PlanNote> notes;
    std::vector<PlanStep> steps;
    // A split run: this job's part (`kept` holds its own tasks and the others' it needs).
    std::optional<ShardRequest> shard;

    // Whether a change gave the run something to do (what --watch asks before a
    // round): a kept task that does not always run, or one whose package changed.
    bool has_work() const;
};

// Selects, orders and reduces the tasks of `request` (change detection, then the task
// cache's keys), and works out the rows and, when asked, the explanations.
Result<RunPlan> plan_run(const RunRequest& request, const discovery::DiscoveryResult& found,
                         ChangeSources& sources, CacheAccess& cache);

}  // namespace trelvanic::plan
