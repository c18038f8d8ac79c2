#include "app/run_record.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <iterator>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "base/text.hpp"
#include "cache/remote_store.hpp"
#include "json/writer.hpp"
#include "state/run_summaries.hpp"

namespace trelvanic {

namespace {

using Json = nlohmann::json;

using execution::TaskStatus;
using state::COUNTED_STATUSES;
using state::SUMMARY_FORMAT;

// "2026-12-14T14:50:00.123Z"
std::string utc_text(std::uint64_t ms) {
    using namespace std::chrono;
    sys_time<milliseconds> t{milliseconds{ms}};
    // Splitting at midnight UTC gives a date and a time of day without the C library's time zone
    // functions. For example, 86401500 ms gives day 1970-01-02 and a rest of 1500 ms, shown as
    // 00:00:01.500.
    auto day = floor<days>(t);
    year_month_day date{day};
    hh_mm_ss time{t - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                       time.hours().count(), time.minutes().count(), time.seconds().count(),
                       time.subseconds().count());
}

// The arguments as given, with the user information of any URL left out (a remote
// cache's address may carry a password).
Json shown_arguments(const std::vector<std::string>& arguments) {
    Json out = Json::array();
    for (const auto& a : arguments) {
        std::size_t scheme = a.find("://");
        if (scheme == std::string::npos) {
            out.push_back(a);
            continue;
        }
        std::size_t eq = a.rfind('=', scheme);
        std::size_t url = eq == std::string::npos ? 0 : eq + 1;
        out.push_back(a.substr(0, url) + cache::displayed_url(std::string_view(a).substr(url)));
    }
    return out;
}

std::int64_t micros(std::chrono::steady_clock::duration d) {
    return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

}  // namespace

RunRecorder::RunRecorder(const Cli& cli, std::string root)
    : cli_(cli),
      root_(std::move(root)),
      started_wall_ms_(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      std::chrono::system_clock::now().time_since_epoch())
                                                      .count())),
      slots_(std::max(1u, cli.concurrency), false) {
    listener_.planned = [this](const RunPlan& plan) {
        shard_ = plan.shard;
        for (std::size_t i = 0; i < plan.ordered.size(); ++i) {
            const auto& t = plan.ordered[i];
            const auto& row = plan.rows[i];
            bool runs = plan::will_run(row.verdict);
            bool elsewhere = row.verdict == plan::TaskVerdict::OtherShard;
            positions_[t.full_name] = tasks_.size();
            tasks_.push_back(TaskRecord{.task = t.full_name,
                                        .package = t.package,
                                        .package_path = relative_directory(root_, t.package_path),
                                        .dependencies = t.task.deps,
                                        .status = elsewhere ? TaskStatus::OtherShard
                                                  : runs    ? TaskStatus::NotRun
                                                            : TaskStatus::UpToDate,
                                        .reason = elsewhere ? "another job runs it"
                                                  : runs    ? ""
                                                            : "up to date",
                                        .shard = row.shard,
                                        .foreign = row.foreign});
        }
    };
    listener_.explained = [this](const std::vector<cache::TaskExplanation>& explanations) {
        for (const auto& e : explanations) {
            TaskRecord* record = find(e.task);
            if (record == nullptr) continue;
            std::string reason;
            for (const auto& r : e.reasons) reason += (reason.empty() ? "" : "; ") + r;
            if (e.cache != cache::CacheLookup::None)
                reason = cache::lookup_name(e.cache) + (reason.empty() ? "" : ": " + reason);
            record->reason = std::move(reason);
        }
    };
    listener_.started = [this](const tasks::ResolvedTask& task) {
        TaskRecord* record = find(task.full_name);
        if (record == nullptr) return;
        record->start = Clock::now();
        // Until it ends; a task that runs until stopped may outlive the run (--watch).
        record->status = TaskStatus::Running;
        auto free = std::find(slots_.begin(), slots_.end(), false);
        if (free == slots_.end()) free = slots_.insert(slots_.end(), false);
        *free = true;
        record->slot = static_cast<int>(free - slots_.begin());
    };
    listener_.output = [this](const tasks::ResolvedTask& task, bool is_stderr, std::string_view bytes) {
        TaskRecord* record = find(task.full_name);
        if (record == nullptr || bytes.empty()) return;
        record->output_lines += static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n'));
        record->partial_line[is_stderr ? 1 : 0] = bytes.back() != '\n';
    };
    listener_.finished = [this](const tasks::ResolvedTask& task, const execution::ExecutionResult& result) {
        TaskRecord* record = find(task.full_name);
        if (record == nullptr) return;
        record->end = Clock::now();
        if (!record->start) record->start = record->end;
        if (record->slot >= 0) slots_[static_cast<std::size_t>(record->slot)] = false;
        for (bool& partial : record->partial_line) {
            if (partial) ++record->output_lines;
            partial = false;
        }
        record->exit_code = result.exit_code;
        record->status = execution::status_of(result);
        record->waited_ms = result.waited_ms;
    };
    listener_.step = [this](std::string_view step, Clock::time_point start, Clock::time_point end) {
        steps_.push_back(Step{std::string(step), start, end});
    };
}

// Null for a task that was not in the plan, which callers skip. The pointer holds only until
// tasks_ grows again.
RunRecorder::TaskRecord* RunRecorder::find(const std::string& full_name) {
    auto it = positions_.find(full_name);
    return it == positions_.end() ? nullptr : &tasks_[it->second];
}

// Dates an event by adding its steady-clock offset to the wall time of the start, so a clock
// adjusted during the run cannot reorder events. A start of 1000 and an offset of 250 ms give
// 1250. A time before the start counts as the start, as a negative offset would wrap around when
// made unsigned.
std::uint64_t RunRecorder::wall_ms(Clock::time_point t) const {
    auto offset = std::chrono::duration_cast<std::chrono::milliseconds>(t - started_).count();
    return started_wall_ms_ + static_cast<std::uint64_t>(std::max<std::int64_t>(0, offset));
}

std::string RunRecorder::summary(int exit_status, const std::optional<std::string>& error) const {
    auto now = Clock::now();
    Json doc = Json::object();
    doc["format"] = SUMMARY_FORMAT;
    doc["trelv_version"] = PROGRAM_VERSION;
    doc["command"] = shown_arguments(cli_.arguments);
    doc["root"] = text::decode_lossy(root_);
    doc["started_at"] = utc_text(started_wall_ms_);
    doc["ended_at"] = utc_text(wall_ms(now));
    doc["duration_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(now - started_).count();
    doc["exit_status"] = exit_status;
    if (error) doc["error"] = *error;
    Json cache = Json::object();
    cache["local"] = !cli_.no_cache;
    cache["remote"] = cli_.remote_cache ? Json(cache::displayed_url(*cli_.remote_cache)) : Json(nullptr);
    cache["remote_read_only"] = cli_.remote_cache_read_only;
    doc["options"] =
        Json{{"cache", std::move(cache)},
             {"concurrency", cli_.concurrency},
             {"force", cli_.force},
             {"keep_going", cli_.keep_going},
             {"state_provider", cli_.state_provider == StateProviderKind::Git ? "git" : "naive"}};
    Json steps = Json::array();
    for (const auto& s : steps_) {
        steps.push_back(Json{
            {"name", s.name},
            {"started_at", utc_text(wall_ms(s.start))},
            {"duration_ms", std::chrono::duration_cast<std::chrono::milliseconds>(s.end - s.start).count()}});
    }
    doc["steps"] = std::move(steps);
    Json totals = Json::object();
    for (TaskStatus status : COUNTED_STATUSES) totals[execution::status_name(status)] = 0;
    if (shard_) {
        doc["shard"] = fmt::format("{}/{}", shard_->index, shard_->count);
        totals[execution::status_name(TaskStatus::OtherShard)] = 0;
    }
    Json tasks = Json::array();
    for (const auto& t : tasks_) {
        const char* status = execution::status_name(t.status);
        totals[status] = totals[status].get<int>() + 1;
        Json entry{{"task", t.task},
                   {"package", t.package},
                   {"package_path", t.package_path},
                   {"status", status},
                   {"reason", t.reason},
                   {"dependencies", t.dependencies},
                   {"output_lines", t.output_lines}};
        if (t.start) entry["started_at"] = utc_text(wall_ms(*t.start));
        if (t.start) {
            auto end = t.end.value_or(now);
            entry["ended_at"] = utc_text(wall_ms(end));
            entry["duration_ms"] =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - *t.start).count();
        }
        if (t.exit_code) entry["exit_code"] = *t.exit_code;
        if (shard_) {
            entry["shard"] = t.shard;
            if (t.foreign) {
                entry["waited_ms"] = t.waited_ms;
                // Built here, not restored: in the place of the job that owns it.
                if (t.status == TaskStatus::Ran || t.status == TaskStatus::Failed)
                    entry["in_place_of"] = t.shard;
            }
        }
        tasks.push_back(std::move(entry));
    }
    doc["tasks"] = std::move(tasks);
    doc["totals"] = std::move(totals);
    return json::to_pretty(doc) + "\n";
}

std::string RunRecorder::profile() const {
    // Written directly: a run of thousands of tasks gives as many events.
    auto now = Clock::now();
    std::string out = R"({"displayTimeUnit":"ms","traceEvents":[)";
    out.reserve(64 * 1024 + tasks_.size() * 256);
    bool first = true;
    auto open = [&] {
        if (!first) out.push_back(',');
        first = false;
    };
    auto meta = [&](std::string_view what, int tid, std::string_view name) {
        open();
        fmt::format_to(std::back_inserter(out), R"({{"args":{{"name":)");
        json::append_quoted(out, name);
        fmt::format_to(std::back_inserter(out), R"(}},"name":"{}","ph":"M","pid":1,"tid":{}}})", what, tid);
    };
    meta("process_name", 0, "trelv");
    meta("thread_name", 0, "trelv");
    int slots = 0;
    for (const auto& t : tasks_) slots = std::max(slots, t.slot + 1);
    for (int s = 0; s < slots; ++s) meta("thread_name", s + 1, fmt::format("slot {}", s + 1));
    for (const auto& step : steps_) {
        open();
        out += R"({"cat":"trelv","dur":)";
        fmt::format_to(std::back_inserter(out), R"({},"name":)", micros(step.end - step.start));
        json::append_quoted(out, step.name);
        fmt::format_to(std::back_inserter(out), R"(,"ph":"X","pid":1,"tid":0,"ts":{}}})",
                       micros(step.start - started_));
    }
    for (const auto& t : tasks_) {
        if (!t.start) continue;
        open();
        out += R"({"args":{"reason":)";
        json::append_quoted(out, t.reason);
        out += R"(,"status":)";
        json::append_quoted(out, execution::status_name(t.status));
        out += R"(},"cat":)";
        json::append_quoted(out, t.package);
        fmt::format_to(std::back_inserter(out), R"(,"dur":{},"name":)",
                       micros(t.end.value_or(now) - *t.start));
        json::append_quoted(out, t.task);
        fmt::format_to(std::back_inserter(out), R"(,"ph":"X","pid":1,"tid":{},"ts":{}}})", t.slot + 1,
                       micros(*t.start - started_));
    }
    out += "]}\n";
    return out;
}

// Passes on the same start time that the text gives as started_at, and returns the outcome of the
// write to the caller.
Result<std::string> RunRecorder::write_summary(int exit_status,
                                               const std::optional<std::string>& error) const {
    return state::write_run_summary(root_, started_wall_ms_, summary(exit_status, error));
}

}  // namespace trelvanic
