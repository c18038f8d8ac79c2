#include "app/json_output.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "json/writer.hpp"
#include "state/task_runs.hpp"

namespace trelvanic::json_output {

namespace {

using Value = nlohmann::json;

Value package_value(const Package& pkg) {
    Value tasks = Value::array();
    for (const auto& t : pkg.tasks) {
        Value task{{"always_run", t.always_run}, {"deps", t.deps}, {"name", t.name}, {"script", t.script}};
        add_task_settings(t, task);
        tasks.push_back(std::move(task));
    }
    return Value{{"name", pkg.effective_name()}, {"path", pkg.effective_path()}, {"tasks", std::move(tasks)}};
}

// The filter applies to both arrays, and a name that matches no package gives two empty arrays,
// not an error. A package app with tasks build and test adds app:build and app:test to the flat
// task list.
std::string packages_document(const std::vector<Package>& packages, const std::optional<std::string>& only,
                              bool with_files) {
    Value list = Value::array();
    Value names = Value::array();
    for (const auto& pkg : packages) {
        if (only && *only != pkg.effective_name()) continue;
        Value v = package_value(pkg);
        if (with_files) v["files"] = pkg.files.size();
        list.push_back(std::move(v));
        for (const auto& t : pkg.tasks) names.push_back(pkg.effective_name() + ":" + t.name);
    }
    return json::to_pretty(Value{{"packages", std::move(list)}, {"tasks", std::move(names)}});
}

}  // namespace

std::string list(const std::vector<Package>& packages, const std::optional<std::string>& only) {
    return packages_document(packages, only, false);
}

std::string inspect(const std::vector<Package>& packages, const std::optional<std::string>& only) {
    return packages_document(packages, only, true);
}

Value explanation_list(const std::vector<cache::TaskExplanation>& explanations) {
    Value out = Value::array();
    for (const auto& e : explanations) {
        Value entry{{"task", e.task}, {"reasons", e.reasons}};
        if (e.cache != cache::CacheLookup::None) entry["cache"] = cache::lookup_name(e.cache);
        out.push_back(std::move(entry));
    }
    return out;
}

std::string plan(const plan::RunPlan& plan, bool explained) {
    Value list = Value::array();
    for (const auto& verdict : plan.packages) {
        list.push_back(Value{
            {"name", verdict.package}, {"needs_rebuild", verdict.needs_rebuild}, {"reason", verdict.reason}});
    }
    Value names = Value::array();
    for (const auto& t : plan.kept) names.push_back(t.full_name);
    Value doc{{"packages", std::move(list)}, {"tasks", std::move(names)}};
    if (!plan.not_yet_succeeded.empty()) {
        Value reasons = Value::object();
        for (const auto& name : plan.not_yet_succeeded) reasons[name] = state::NOT_YET_SUCCEEDED;
        doc["task_reasons"] = std::move(reasons);
    }
    if (explained) doc["explain"] = explanation_list(plan.explanations);
    if (plan.shard) {
        // A split run: this job's part, and the job of each task the run would start.
        doc["shard"] = fmt::format("{}/{}", plan.shard->index, plan.shard->count);
        Value owners = Value::object();
        for (const auto& row : plan.rows) {
            if (plan::runs_somewhere(row.verdict)) owners[row.task] = row.shard;
        }
        doc["shards"] = std::move(owners);
    }
    return json::to_pretty(doc);
}

}  // namespace trelvanic::json_output
