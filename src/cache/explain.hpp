#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cache/local_store.hpp"
#include "cache/plan.hpp"
#include "cache/remote_store.hpp"
#include "state/change_detection.hpp"
#include "state/state_file.hpp"
#include "tasks/task_list.hpp"

// Why each task of a run runs or is restored, in words a user can act on: the files,
// variables and dependencies that changed since it last succeeded here.
namespace trelvanic::cache {

// What a lookup of a cacheable task would find: a hit (local or remote), a miss; or no
// lookup (--force, the cache off or the task not cacheable as it is).
enum class CacheLookup { None, Hit, RemoteHit, Miss, Forced, Off };

// "", "hit", "remote hit", "miss", "forced", "off": as the views write it.
const char* lookup_name(CacheLookup lookup);

struct TaskExplanation {
    std::string task;  // full name
    // Cacheable tasks: what a lookup would find; None for the others.
    CacheLookup cache = CacheLookup::None;
    std::vector<std::string> reasons;
};

struct ExplainContext {
    const std::string& root;
    const std::vector<Package>& packages;
    const std::vector<state::RebuildEntry>& rebuild;
    const state::NaiveStateProvider* state = nullptr;  // the recorded builds, when the naive provider decides
    const CachePlan& plan;
    const LocalStore* store = nullptr;  // nullptr: the cache is off
    RemoteStore* remote = nullptr;      // asked (HEAD) when the local store misses
    bool force = false;
};

// One explanation per task of `tasks` at the positions `which`.
std::vector<TaskExplanation> explain_tasks(const ExplainContext& context,
                                           const std::vector<tasks::ResolvedTask>& tasks,
                                           const std::vector<std::size_t>& which);

// "web:build: cache miss: src/a.js changed; env MODE changed".
std::string explanation_line(const TaskExplanation& explanation);

}  // namespace trelvanic::cache
