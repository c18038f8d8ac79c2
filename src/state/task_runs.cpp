#include "state/task_runs.hpp"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "fs/file.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "model/layout.hpp"

namespace trelvanic::state {

namespace {

constexpr const char* TASK_RUNS_FILE_NAME = "task-runs.json";
// A record larger than this was not written by a run: it is read as empty.
constexpr off_t MAX_TASK_RUNS_BYTES = 256L * 1024 * 1024;

std::optional<PackageTaskRuns> decode_package(const nlohmann::json& v) {
    if (!v.is_object()) return std::nullopt;
    auto built = v.find("last_built");
    auto tasks = v.find("tasks");
    if (built == v.end() || !built->is_number_unsigned() || tasks == v.end() || !tasks->is_array())
        return std::nullopt;
    PackageTaskRuns out{built->get<std::uint64_t>(), {}};
    for (const auto& t : *tasks) {
        if (!t.is_string()) return std::nullopt;
        out.tasks.insert(t.get<std::string>());
    }
    return out;
}

}  // namespace

std::string task_runs_path(const std::string& root) {
    return fs::join(fs::join(root, std::string(layout::STATE_DIR)), TASK_RUNS_FILE_NAME);
}

std::optional<TaskRuns> decode_task_runs(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto packages = parsed->find("packages");
    if (packages == parsed->end() || !packages->is_object()) return std::nullopt;
    TaskRuns runs;
    for (const auto& [name, value] : packages->items()) {
        auto entry = decode_package(value);
        if (!entry) return std::nullopt;
        runs.packages.emplace(name, std::move(*entry));
    }
    return runs;
}

std::string encode_task_runs(const TaskRuns& runs) {
    nlohmann::ordered_json packages = nlohmann::ordered_json::object();
    for (const auto& [name, entry] : runs.packages) {
        nlohmann::ordered_json value = nlohmann::ordered_json::object();
        value["last_built"] = entry.last_built;
        value["tasks"] = entry.tasks;
        packages[name] = std::move(value);
    }
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    doc["version"] = 1;
    doc["packages"] = std::move(packages);
    return json::to_pretty(doc);
}

TaskRuns TaskRuns::load(const std::string& root) {
    std::string path = task_runs_path(root);
    // Only a plain file of a sane size: a link to a device or a pipe would never end.
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > MAX_TASK_RUNS_BYTES) return {};
    auto text = fs::read_text_file(path);
    if (!text) return {};
    return decode_task_runs(*text).value_or(TaskRuns{});
}

bool TaskRuns::succeeded(const std::string& package, std::uint64_t last_built,
                         const std::string& task) const {
    auto it = packages.find(package);
    return it != packages.end() && it->second.last_built == last_built && it->second.tasks.contains(task);
}

TaskRuns updated_task_runs(TaskRuns runs, const std::unordered_map<std::string, std::uint64_t>& recorded,
                           const std::unordered_map<std::string, std::uint64_t>& previous,
                           const TaskSuccesses& successes) {
    for (const auto& [name, built] : recorded) {
        PackageTaskRuns entry{built, {}};
        auto old = runs.packages.find(name);
        auto before = previous.find(name);
        if (successes.unchanged.contains(name) && old != runs.packages.end() && before != previous.end() &&
            old->second.last_built == before->second)
            entry.tasks = std::move(old->second.tasks);
        if (auto now = successes.tasks.find(name); now != successes.tasks.end())
            entry.tasks.insert(now->second.begin(), now->second.end());
        runs.packages[name] = std::move(entry);
    }
    return runs;
}

Result<void> save_task_runs(const std::string& root, const TaskRuns& runs) {
    return from_io(fs::write_file_atomic(task_runs_path(root), encode_task_runs(runs)));
}

}  // namespace trelvanic::state
