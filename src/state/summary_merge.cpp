#include "state/summary_merge.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "base/text.hpp"
#include "fs/file.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "model/execution_result.hpp"
#include "state/run_summaries.hpp"

namespace trelvanic::state {

namespace {

using Json = nlohmann::json;
using execution::TaskStatus;

// Summaries are small; one beyond this is not a summary.
constexpr std::uint64_t MAX_SUMMARY_BYTES = 256ULL << 20;

struct Job {
    std::string path;
    unsigned index = 0;
    unsigned count = 0;
    Json doc;
};

RunnerError bad(const std::string& path, const std::string& what) {
    return RunnerError::config(path, fmt::format("not a summary of one job of a split run: {}", what));
}

// "K/N" with 1 <= K <= N.
std::optional<std::pair<unsigned, unsigned>> shard_of(const Json& value) {
    if (!value.is_string()) return std::nullopt;
    return text::parse_k_of_n(value.get_ref<const std::string&>());
}

// Milliseconds since the epoch of "2026-12-14T14:50:00.123Z".
std::optional<std::int64_t> ms_of(const Json& value) {
    if (!value.is_string()) return std::nullopt;
    const auto& t = value.get_ref<const std::string&>();
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
    if (t.size() != 24 ||
        std::sscanf(t.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ", &y, &mo, &d, &h, &mi, &s, &ms) != 7)
        return std::nullopt;
    using namespace std::chrono;
    year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    if (!date.ok()) return std::nullopt;
    auto at = sys_days{date} + hours{h} + minutes{mi} + seconds{s} + milliseconds{ms};
    return duration_cast<milliseconds>(at.time_since_epoch()).count();
}

bool known_status(const std::string& name) {
    if (name == execution::status_name(TaskStatus::OtherShard)) return true;
    return std::any_of(std::begin(COUNTED_STATUSES), std::end(COUNTED_STATUSES),
                       [&](TaskStatus s) { return name == execution::status_name(s); });
}

Result<Job> read_job(const std::string& path) {
    auto read = fs::read_text_file(path);
    if (!read)
        return std::unexpected(
            RunnerError::config(path, fmt::format("cannot be read: {}", read.error().text)));
    std::string text = std::move(*read);
    if (text.size() > MAX_SUMMARY_BYTES) return std::unexpected(bad(path, "it is too large"));
    auto parsed = json::parse(text);
    if (!parsed) return std::unexpected(RunnerError::json(path, parsed.error().message()));
    Job job{path, 0, 0, std::move(*parsed)};
    const Json& doc = job.doc;
    if (!doc.is_object()) return std::unexpected(bad(path, "it is not a JSON object"));
    auto format = doc.find("format");
    if (format == doc.end() || !format->is_number_integer() || format->get<std::int64_t>() != SUMMARY_FORMAT)
        return std::unexpected(bad(path, fmt::format("its \"format\" is not {}", SUMMARY_FORMAT)));
    auto shard = doc.find("shard");
    auto parsed_shard = shard == doc.end() ? std::nullopt : shard_of(*shard);
    if (!parsed_shard)
        return std::unexpected(bad(path, "it has no \"shard\" K/N (was the run given --shard?)"));
    job.index = parsed_shard->first;
    job.count = parsed_shard->second;
    auto tasks = doc.find("tasks");
    if (tasks == doc.end() || !tasks->is_array())
        return std::unexpected(bad(path, "\"tasks\" is not a list"));
    for (const auto& t : *tasks) {
        if (!t.is_object() || !t.contains("task") || !t["task"].is_string() || !t.contains("status") ||
            !t["status"].is_string() || !known_status(t["status"].get_ref<const std::string&>()))
            return std::unexpected(bad(path, "a task has no name or an unknown status"));
    }
    for (const char* key : {"started_at", "ended_at"}) {
        if (!doc.contains(key) || !ms_of(doc[key]))
            return std::unexpected(bad(path, fmt::format("no \"{}\"", key)));
    }
    if (!doc.contains("exit_status") || !doc["exit_status"].is_number_integer())
        return std::unexpected(bad(path, "no \"exit_status\""));
    return job;
}

bool is(const Json& entry, TaskStatus status) {
    return entry["status"].get_ref<const std::string&>() == execution::status_name(status);
}

// What a job's record of a task says about who ran it: its own part, or another's.
bool ran_here(const Json& entry) {
    return !is(entry, TaskStatus::OtherShard);
}

// The job's line in "shards".
Json job_line(const Job& job) {
    std::size_t ran = 0, restored = 0, in_place = 0;
    std::uint64_t waited = 0;
    for (const auto& t : job.doc["tasks"]) {
        if (is(t, TaskStatus::Ran)) ++ran;
        if (is(t, TaskStatus::Cached) || is(t, TaskStatus::RemoteCache)) ++restored;
        if (t.contains("in_place_of")) ++in_place;
        if (auto w = t.find("waited_ms"); w != t.end() && w->is_number_unsigned())
            waited += w->get<std::uint64_t>();
    }
    return Json{{"shard", fmt::format("{}/{}", job.index, job.count)},
                {"exit_status", job.doc["exit_status"]},
                {"started_at", job.doc["started_at"]},
                {"ended_at", job.doc["ended_at"]},
                {"duration_ms", *ms_of(job.doc["ended_at"]) - *ms_of(job.doc["started_at"])},
                {"ran", ran},
                {"restored", restored},
                {"built_in_place", in_place},
                {"waited_ms", waited}};
}

}  // namespace

Result<std::string> merge_run_summaries(const std::vector<std::string>& paths) {
    if (paths.empty())
        return std::unexpected(RunnerError::config("summary merge", "name the summaries to merge"));
    std::vector<Job> jobs;
    for (const auto& path : paths) {
        TRY_ASSIGN(job, read_job(path));
        for (const auto& other : jobs) {
            if (other.count != job.count)
                return std::unexpected(RunnerError::config(
                    path, fmt::format("it is job {} of {}, and {} is a job of {}: not the same run",
                                      job.index, job.count, other.path, other.count)));
            if (other.index == job.index)
                return std::unexpected(RunnerError::config(
                    path, fmt::format("job {} of {} is {} already", job.index, job.count, other.path)));
        }
        jobs.push_back(std::move(job));
    }
    std::sort(jobs.begin(), jobs.end(), [](const Job& a, const Job& b) { return a.index < b.index; });
    const Job& first = jobs.front();

    // Every task once, in the order the jobs list them; the record of the job that ran
    // or restored it, its owner's first.
    std::vector<std::string> order;
    std::unordered_map<std::string, Json> chosen;
    std::unordered_map<std::string, bool> by_owner;
    for (const auto& job : jobs) {
        for (const auto& t : job.doc["tasks"]) {
            const auto& name = t["task"].get_ref<const std::string&>();
            auto [it, fresh] = chosen.try_emplace(name);
            if (fresh) {
                order.push_back(name);
                by_owner[name] = false;
            }
            if (!ran_here(t)) continue;
            bool owner = t.contains("shard") && t["shard"].is_number_unsigned() &&
                         t["shard"].get<unsigned>() == job.index;
            if (it->second.is_null() || (owner && !by_owner[name])) {
                Json entry = t;
                entry["job"] = job.index;
                it->second = std::move(entry);
                by_owner[name] = owner;
            }
        }
    }
    Json tasks = Json::array();
    Json totals = Json::object();
    for (TaskStatus status : COUNTED_STATUSES) totals[execution::status_name(status)] = 0;
    for (const auto& name : order) {
        Json& entry = chosen[name];
        if (entry.is_null()) {
            entry = Json{{"task", name},
                         {"status", execution::status_name(TaskStatus::NotRun)},
                         {"reason", "no job ran it"}};
        }
        const auto& status = entry["status"].get_ref<const std::string&>();
        totals[status] = totals[status].get<int>() + 1;
        tasks.push_back(std::move(entry));
    }

    std::int64_t start = *ms_of(first.doc["started_at"]), end = *ms_of(first.doc["ended_at"]);
    Json started = first.doc["started_at"], ended = first.doc["ended_at"];
    int exit_status = 0;
    Json error;
    Json shards = Json::array(), steps = Json::array();
    std::vector<unsigned> present;
    for (const auto& job : jobs) {
        if (auto s = *ms_of(job.doc["started_at"]); s < start) {
            start = s;
            started = job.doc["started_at"];
        }
        if (auto e = *ms_of(job.doc["ended_at"]); e > end) {
            end = e;
            ended = job.doc["ended_at"];
        }
        int status = job.doc["exit_status"].get<int>();
        if (exit_status == 0 && status != 0) exit_status = status;
        if (error.is_null() && job.doc.contains("error")) error = job.doc["error"];
        if (auto s = job.doc.find("steps"); s != job.doc.end() && s->is_array()) {
            for (const auto& step : *s) {
                if (!step.is_object()) continue;
                Json one = step;
                one["job"] = job.index;
                steps.push_back(std::move(one));
            }
        }
        shards.push_back(job_line(job));
        present.push_back(job.index);
    }
    Json missing = Json::array();
    for (unsigned k = 1; k <= first.count; ++k) {
        if (std::find(present.begin(), present.end(), k) == present.end()) missing.push_back(k);
    }

    Json doc = Json::object();
    for (const char* key : {"format", "trelv_version", "command", "root", "options"}) {
        if (first.doc.contains(key)) doc[key] = first.doc[key];
    }
    doc["started_at"] = started;
    doc["ended_at"] = ended;
    doc["duration_ms"] = end - start;
    doc["exit_status"] = exit_status;
    if (!error.is_null()) doc["error"] = error;
    doc["shards"] = std::move(shards);
    if (!missing.empty()) doc["missing_shards"] = std::move(missing);
    doc["steps"] = std::move(steps);
    doc["tasks"] = std::move(tasks);
    doc["totals"] = std::move(totals);
    return json::to_pretty(doc) + "\n";
}

}  // namespace trelvanic::state
