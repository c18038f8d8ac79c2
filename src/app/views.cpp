/*
 * Prints packages and their tasks to the console through a Reporter, and finished documents
 * straight to standard output. Both package views walk the list in the order given and share one
 * filter: an empty `only` lets each package through, otherwise the effective name has to be equal.
 */
#include "app/views.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "base/text.hpp"

namespace trelvanic::views {

namespace {

// A persistent task "build" of package "web" that depends on "lint" and "gen" gives "web:build
// [persistent] (deps: lint, gen)".
std::string list_item_text(const Package& pkg, const Task& task) {
    std::string text = fmt::format("{}:{}", pkg.effective_name(), task.name);
    if (task.always_run) text += " [always]";
    if (task.persistent) text += " [persistent]";
    if (!task.deps.empty()) text += fmt::format(" (deps: {})", fmt::join(task.deps, ", "));
    return text;
}

}  // namespace

void print_list(const Reporter& reporter, const std::vector<Package>& packages,
                const std::optional<std::string>& only) {
    reporter.section("Available tasks");
    for (const auto& pkg : packages) {
        // A name that no package has leaves just the section title; no error is raised here.
        if (only && *only != pkg.effective_name()) continue;
        reporter.package(pkg.effective_name());
        if (pkg.tasks.empty()) reporter.line("  (no tasks)");
        for (const auto& task : pkg.tasks) reporter.item(list_item_text(pkg, task));
    }
}

void print_inspect(const Reporter& reporter, const std::vector<Package>& packages,
                   const std::optional<std::string>& only) {
    reporter.section("Package details");
    for (const auto& pkg : packages) {
        if (only && *only != pkg.effective_name()) continue;
        reporter.package(pkg.effective_name());
        reporter.line(fmt::format("  Path: {}", pkg.effective_path()));
        reporter.line(fmt::format("  Tasks: {}", pkg.tasks.size()));
        reporter.line(fmt::format("  Files: {}", pkg.files.size()));
        if (pkg.tasks.empty()) continue;
        reporter.line("  Task scripts:");
        for (const auto& task : pkg.tasks) {
            reporter.line(fmt::format("    {}:", task.name));
            // Split so that every line of a script gets the indent, not just the first.
            for (auto line : text::split_lines(task.script)) reporter.line(fmt::format("      {}", line));
        }
    }
}

void print_document(const std::string& document) {
    std::string out = document + "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}

}  // namespace trelvanic::views
