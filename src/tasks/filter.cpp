#include "tasks/filter.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "base/glob.hpp"
#include "base/suggest.hpp"
#include "tasks/resolve.hpp"

namespace trelvanic::tasks {

namespace {

// A name glob: "*" any run of characters ("/" too, as in "@acme/*"), "?" one.
bool name_matches(std::string_view pattern, std::string_view name) {
    std::size_t p = 0, n = 0, star = std::string_view::npos, resume = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = n;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

// A scoped name without its scope ("core" of "@acme/core"); empty for others.
std::string_view unscoped(std::string_view name) {
    if (!name.starts_with('@')) return {};
    std::size_t slash = name.find('/');
    return slash == std::string_view::npos ? std::string_view() : name.substr(slash + 1);
}

// Whether the filter's pattern names the package.
bool pattern_matches(const std::string& pattern, const Package& pkg) {
    if (pattern.starts_with("./") || pattern == ".") {
        std::string_view glob = std::string_view(pattern).substr(pattern == "." ? 1 : 2);
        while (glob.ends_with('/')) glob.remove_suffix(1);
        const std::string& dir = pkg.directory();
        if (glob.empty()) return dir.empty();
        return globs::glob_matches(glob, dir);
    }
    return name_matches(pattern, pkg.effective_name());
}

// The package that owns each changed file: the one whose directory holds it most
// closely (the root's package holds what no other does).
std::unordered_set<std::size_t> owners(const std::vector<Package>& packages,
                                       const std::vector<std::string>& files) {
    std::unordered_map<std::string_view, std::size_t> by_dir;
    for (std::size_t i = 0; i < packages.size(); ++i) by_dir.emplace(packages[i].directory(), i);
    std::unordered_set<std::size_t> out;
    for (const auto& file : files) {
        std::string_view dir = file;
        while (true) {
            std::size_t slash = dir.rfind('/');
            dir = slash == std::string_view::npos ? std::string_view() : dir.substr(0, slash);
            if (auto it = by_dir.find(dir); it != by_dir.end()) {
                out.insert(it->second);
                break;
            }
            if (dir.empty()) break;
        }
    }
    return out;
}

// `start` and everything reachable from it along `edges`.
void reach(std::unordered_set<std::size_t>& set, const std::vector<std::vector<std::size_t>>& edges) {
    std::vector<std::size_t> pending(set.begin(), set.end());
    while (!pending.empty()) {
        std::size_t at = pending.back();
        pending.pop_back();
        for (std::size_t next : edges[at])
            if (set.insert(next).second) pending.push_back(next);
    }
}

// The packages a filter's pattern (and directory) names. A plain name that names no
// package may stand for the one scoped package of that name; a pattern that matches
// nothing is an error, with the close names.
Result<std::unordered_set<std::size_t>> matched(const PackageFilter& f,
                                                const std::vector<Package>& packages) {
    std::unordered_set<std::size_t> set;
    auto in_directory = [&](const Package& pkg) {
        return !f.directory || pattern_matches(*f.directory, pkg);
    };
    for (std::size_t i = 0; i < packages.size(); ++i)
        if ((f.pattern.empty() || pattern_matches(f.pattern, packages[i])) && in_directory(packages[i]))
            set.insert(i);
    if (f.pattern.empty() || !set.empty()) return set;
    bool plain = !f.pattern.starts_with('.') && f.pattern.find_first_of("*?") == std::string::npos;
    if (plain && f.pattern.find('/') == std::string::npos) {
        std::vector<std::size_t> scoped;
        for (std::size_t i = 0; i < packages.size(); ++i)
            if (unscoped(packages[i].effective_name()) == f.pattern && in_directory(packages[i]))
                scoped.push_back(i);
        if (scoped.size() == 1) return std::unordered_set<std::size_t>{scoped[0]};
    }
    RunnerError error =
        RunnerError::config("--filter", fmt::format("'{}': no package is named so or lies there", f.written));
    if (plain) {
        std::vector<std::string> names;
        for (const auto& pkg : packages) names.push_back(pkg.effective_name());
        auto near = suggest::close_names(f.pattern, names);
        if (near.empty()) {
            for (const auto& pkg : packages)
                if (unscoped(pkg.effective_name()) == f.pattern) near.push_back(pkg.effective_name());
            if (!near.empty())
                error.hints.push_back(fmt::format("several scoped packages are named so: {}",
                                                  suggest::alternatives(near, "'")));
        } else {
            error.hints.push_back(suggest::did_you_mean(near));
        }
    }
    return std::unexpected(std::move(error));
}

// What `text` ends with between `open` and `close` ("[main]", "{apps/*}"), taken off
// it; nothing when it does not end with `close`, an error for a `close` without `open`.
std::optional<std::optional<std::string_view>> bracketed_suffix(std::string_view& text, char open,
                                                                char close) {
    if (!text.ends_with(close)) return std::optional<std::string_view>();
    std::size_t at = text.rfind(open);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view inside = text.substr(at + 1, text.size() - at - 2);
    text = text.substr(0, at);
    return std::optional<std::string_view>(inside);
}

}  // namespace

Result<PackageFilter> parse_filter(std::string_view text) {
    PackageFilter f;
    f.written = std::string(text);
    auto invalid = [&](std::string_view why) {
        return std::unexpected(RunnerError::config("--filter", fmt::format("'{}': {}", f.written, why)));
    };
    if (text.starts_with('!')) {
        f.exclude = true;
        text.remove_prefix(1);
    }
    if (text.starts_with("...")) {
        f.dependents = true;
        text.remove_prefix(3);
    }
    if (text.ends_with("...")) {
        f.dependencies = true;
        text.remove_suffix(3);
    }
    auto rev = bracketed_suffix(text, '[', ']');
    if (!rev) return invalid("a ']' without its '['");
    if (*rev) {
        if ((*rev)->empty()) return invalid("'[]' names no revision");
        f.since = std::string(**rev);
    }
    if (text.find_first_of("[]") != std::string_view::npos) return invalid("'[REV]' must come last");
    if (f.dependencies && text.ends_with('^')) {
        f.without_matched = true;
        text.remove_suffix(1);
    }
    if (f.dependents && text.starts_with('^')) {
        f.without_matched = true;
        text.remove_prefix(1);
    }
    auto braced = bracketed_suffix(text, '{', '}');
    if (!braced) return invalid("a '}' without its '{'");
    if (*braced) {
        std::string_view dir = **braced;
        while (dir.starts_with("./")) dir.remove_prefix(2);
        while (dir.ends_with('/')) dir.remove_suffix(1);
        if (dir.empty() || dir == ".") {
            f.directory = ".";
        } else {
            if (auto why = globs::glob_error(dir)) return invalid(*why);
            f.directory = "./" + std::string(dir);
        }
        if (text.empty()) {
            f.pattern = std::move(*f.directory);
            f.directory.reset();
        }
    }
    if (text.find_first_of("{}") != std::string_view::npos) return invalid("'{dir}' must come last");
    if (!f.pattern.empty()) return f;
    f.pattern = std::string(text);
    if (f.pattern.empty() && !f.since) return invalid("it names no package, directory or revision");
    if (f.pattern.starts_with("./") || f.pattern == ".") {
        std::string_view glob = std::string_view(f.pattern).substr(f.pattern == "." ? 1 : 2);
        while (glob.ends_with('/')) glob.remove_suffix(1);
        if (!glob.empty())
            if (auto why = globs::glob_error(glob)) return invalid(*why);
    }
    return f;
}

std::vector<std::vector<std::size_t>> package_graph(const std::vector<Package>& packages) {
    PackageLookup lookup(packages);
    std::unordered_map<std::string_view, std::size_t> position;
    for (std::size_t i = 0; i < packages.size(); ++i) position.emplace(packages[i].effective_name(), i);
    std::vector<std::vector<std::size_t>> graph(packages.size());
    for (std::size_t i = 0; i < packages.size(); ++i) {
        const Package& pkg = packages[i];
        auto add = [&](std::string_view name) {
            auto it = position.find(name);
            if (it != position.end() && it->second != i) graph[i].push_back(it->second);
        };
        for (const auto& name : pkg.depends_on) add(name);
        for (const auto& task : pkg.tasks) {
            for (const auto& entry : task.deps) {
                auto full = resolve_dep(entry, pkg.effective_name(), lookup);
                if (!full) continue;  // reported where the run resolves it
                add(std::string_view(*full).substr(0, full->rfind(':')));
            }
        }
        std::sort(graph[i].begin(), graph[i].end());
        graph[i].erase(std::unique(graph[i].begin(), graph[i].end()), graph[i].end());
    }
    return graph;
}

Result<std::unordered_set<std::string>> filter_packages(const std::vector<PackageFilter>& filters,
                                                        const std::vector<Package>& packages,
                                                        const ChangedFiles& changed) {
    auto depends_on = package_graph(packages);
    std::vector<std::vector<std::size_t>> depended_by(packages.size());
    for (std::size_t i = 0; i < packages.size(); ++i)
        for (std::size_t d : depends_on[i]) depended_by[d].push_back(i);

    std::unordered_set<std::size_t> chosen, dropped;
    bool any_positive = false;
    for (const auto& f : filters) {
        TRY_ASSIGN(set, matched(f, packages));
        if (f.since) {
            TRY_ASSIGN(files, changed(*f.since));
            auto hit = owners(packages, files);
            std::erase_if(set, [&](std::size_t i) { return !hit.contains(i); });
        }
        auto named = set;
        if (f.dependencies) reach(set, depends_on);
        if (f.dependents) reach(set, depended_by);
        if (f.without_matched) {
            // What the named packages reach, less themselves (unless one reaches another).
            std::unordered_set<std::size_t> reached;
            for (std::size_t i : named) {
                std::unordered_set<std::size_t> from{i};
                if (f.dependencies) reach(from, depends_on);
                if (f.dependents) reach(from, depended_by);
                from.erase(i);
                reached.insert(from.begin(), from.end());
            }
            set = std::move(reached);
        }
        (f.exclude ? dropped : chosen).insert(set.begin(), set.end());
        any_positive = any_positive || !f.exclude;
    }
    if (!any_positive)
        for (std::size_t i = 0; i < packages.size(); ++i) chosen.insert(i);
    std::unordered_set<std::string> out;
    for (std::size_t i : chosen)
        if (!dropped.contains(i)) out.insert(packages[i].effective_name());
    return out;
}

}  // namespace trelvanic::tasks
