// run_task: one task as it is (through the task cache when it declares outputs), or
// with everything it needs as the command line runs it; progress while it runs.
#include <fmt/format.h>

#include <algorithm>

#include "execution/runner.hpp"
#include "mcp/tools.hpp"
#include "tasks/resolve.hpp"
#include "tasks/task_ref.hpp"

namespace trelvanic::mcp {

namespace {

using Answer = ToolResult;

// "web:build succeeded (1.2s)", "web:build failed with exit code 2".
std::string outcome_text(std::string_view task, const execution::ExecutionResult& result) {
    // The duration goes out in milliseconds as recorded: 1200 gives "web:build succeeded in 1200
    // ms".
    if (result.success) return fmt::format("{} succeeded in {} ms", task, result.duration_ms);
    return fmt::format("{} failed with exit code {}", task, result.exit_code);
}

// The task alone, through the program's run pipeline (the task cache with the server's
// settings, its key recorded).
Answer run_one(const tasks::ResolvedTask& entry, const ServerContext& context, const CallOptions& call) {
    if (!context.run_with_dependencies)
        return std::unexpected(std::string("Execution failed: runs are not available here"));
    ProgressReporter* progress = call.progress;
    RunWatcher watcher;
    if (progress != nullptr) {
        progress->begin(fmt::format("Running {}", entry.full_name));
        progress->started(entry.full_name);
        watcher.output = [progress](std::string_view task, std::string_view bytes) {
            progress->output(task, bytes);
        };
    }
    std::string source;  // cacheable tasks: where the result came from
    Result<execution::ExecutionResult> result = std::unexpected(RunnerError::no_runnable_tasks());
    auto run = context.run_with_dependencies(*context.root, entry.full_name, false, false, {}, watcher);
    // The run lists what the task needs before it: its own entry is the one of its name.
    const DependencyRunTask* own = nullptr;
    if (run) {
        for (const auto& t : run->tasks) {
            if (t.task == entry.full_name) own = &t;
        }
    }
    if (!run) {
        result = std::unexpected(run.error());
    } else if (own == nullptr || !own->result) {
        result = std::unexpected(RunnerError::execution(entry.full_name, "the task did not run"));
    } else {
        result = *own->result;
        if (entry.task.cacheable())
            source = own->status == execution::TaskStatus::Cached        ? "local"
                     : own->status == execution::TaskStatus::RemoteCache ? "remote"
                                                                         : "ran";
    }
    if (progress != nullptr) {
        bool cancelled = result && result->interrupted_by != 0;
        progress->end(!result     ? fmt::format("{} could not run", entry.full_name)
                      : cancelled ? fmt::format("{}: cancelled", entry.full_name)
                                  : outcome_text(entry.full_name, *result));
    }
    if (!result) return std::unexpected(fmt::format("Execution failed: {}", result.error().message()));
    Value doc = Value::object();
    if (!source.empty()) doc["cache"] = source;
    doc["duration_ms"] = result->duration_ms;
    doc["exit_code"] = result->exit_code;
    doc["stderr"] = result->stderr_text;
    doc["stdout"] = result->stdout_text;
    doc["success"] = result->success;
    doc["task"] = entry.full_name;
    TRY_ASSIGN(text, pretty(doc));
    return ToolAnswer{{Content::make_text(std::move(text))}, std::move(doc), !result->success};
}

Value task_result_json(const DependencyRunTask& t) {
    Value v{{"status", execution::status_name(t.status)}, {"task", t.task}};
    if (t.result) {
        v["duration_ms"] = t.result->duration_ms;
        v["exit_code"] = t.result->exit_code;
        v["stderr"] = t.result->stderr_text;
        v["stdout"] = t.result->stdout_text;
    }
    return v;
}

// The task and what it needs, as `trelv <task>` runs them.
Answer run_with_dependencies(const std::string& reference, bool dry_run,
                             const std::vector<std::string>& filters, const ServerContext& context,
                             const CallOptions& call) {
    if (!context.run_with_dependencies)
        return std::unexpected(
            std::string("Execution failed: runs with dependencies are not available here"));
    ProgressReporter* progress = call.progress;
    RunWatcher watcher;
    if (progress != nullptr && !dry_run) {
        progress->begin(fmt::format("Running {} and what it needs", reference));
        watcher.started = [progress](std::string_view task) { progress->started(task); };
        watcher.output = [progress](std::string_view task, std::string_view bytes) {
            progress->output(task, bytes);
        };
        watcher.finished = [progress](std::string_view task, const execution::ExecutionResult& result) {
            progress->note(outcome_text(task, result));
        };
    }
    auto run = context.run_with_dependencies(*context.root, reference, true, dry_run, filters, watcher);
    if (progress != nullptr && !dry_run) {
        // A run stopped by a cancellation (or a signal) ends with 128 + the signal's number.
        progress->end(!run                     ? fmt::format("{} could not run", reference)
                      : run->exit_status == 0  ? fmt::format("{} and what it needs: done", reference)
                      : run->exit_status > 128 ? fmt::format("{}: cancelled", reference)
                                               : fmt::format("{}: a task failed", reference));
    }
    if (!run) return std::unexpected(fmt::format("Execution failed: {}", run.error().message()));
    Value list = Value::array();
    for (const auto& t : run->tasks) list.push_back(task_result_json(t));
    Value doc{{"task", reference}, {"tasks", std::move(list)}, {"with_dependencies", true}};
    if (!filters.empty()) doc["filter"] = filters;
    if (dry_run) {
        doc["dry_run"] = true;
    } else {
        doc["exit_code"] = run->exit_status;
        doc["success"] = run->exit_status == 0;
    }
    TRY_ASSIGN(text, pretty(doc));
    return ToolAnswer{
        {Content::make_text(std::move(text))}, std::move(doc), !dry_run && run->exit_status != 0};
}

}  // namespace

ToolResult run_task(const Value& args, const ServerContext& context, const CallOptions& call) {
    const Value* task_arg = member(args, "task");
    if (task_arg == nullptr || !task_arg->is_string())
        return std::unexpected(ToolError::arguments("Missing 'task' parameter"));
    const std::string& task = task_arg->get_ref<const std::string&>();
    auto flag = [&](const char* name) {
        const Value* v = member(args, name);
        return v != nullptr && v->is_boolean() && v->get<bool>();
    };
    bool dry_run = flag("dry_run");
    // --filter expressions, separated by spaces (or a list of them): as on the command line.
    std::vector<std::string> filters;
    if (const Value* f = member(args, "filter"); f != nullptr) {
        auto add = [&filters](std::string_view text) {
            for (std::size_t at = 0; at < text.size();) {
                std::size_t end = text.find(' ', at);
                if (end == std::string_view::npos) end = text.size();
                if (end > at) filters.emplace_back(text.substr(at, end - at));
                at = end + 1;
            }
        };
        if (f->is_string()) {
            add(f->get_ref<const std::string&>());
        } else if (f->is_array() &&
                   std::all_of(f->begin(), f->end(), [](const Value& v) { return v.is_string(); })) {
            for (const auto& v : *f) add(v.get_ref<const std::string&>());
        } else {
            return std::unexpected(
                ToolError::arguments("Invalid 'filter' parameter: a string of --filter expressions"));
        }
    }
    auto ref = tasks::parse_task_ref(task, tasks::exists_in(context.tasks));
    if (!ref)
        return std::unexpected(
            ToolError::arguments(fmt::format("Invalid task reference: {}", tasks::display(ref.error()))));
    auto matches = tasks::match_tasks(context.tasks, *ref);
    if (matches.empty()) return std::unexpected(fmt::format("No tasks found matching '{}'", task));
    // A task that runs until stopped would hold the call (and the server) for good.
    for (const auto* match : matches) {
        if (!match->task.persistent || dry_run) continue;
        std::string text = fmt::format(
            "{} runs until stopped (a server or watcher), so a call would never end: run it from the command "
            "line (trelv {}), or run a task that needs it with with_dependencies, which starts it, waits "
            "until it is ready, runs that task and stops it",
            match->full_name, match->full_name);
        return ToolAnswer{
            {Content::make_text(text)}, Value{{"error", text}, {"task", match->full_name}}, true};
    }
    if (flag("with_dependencies") || !filters.empty())
        return run_with_dependencies(task, dry_run, filters, context, call);
    const tasks::ResolvedTask& entry = *matches.front();
    if (dry_run) {
        Value doc{{"dry_run", true}, {"script", entry.task.script}, {"task", entry.full_name}};
        return ToolAnswer{{Content::make_text(fmt::format("[dry-run] Would execute: {}\nScript: {}",
                                                          entry.full_name, entry.task.script))},
                          std::move(doc)};
    }
    return run_one(entry, context, call);
}

}  // namespace trelvanic::mcp
