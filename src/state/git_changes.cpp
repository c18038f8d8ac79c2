#include "state/git_changes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <unordered_set>

#include "discovery/discover.hpp"
#include "execution/command.hpp"

namespace trelvanic::state {

namespace {

RunnerError git_error(std::string message) {
    return RunnerError::state(std::move(message));
}

// Runs git in `root`; a failure to start it is an error, its exit status is not.
Result<execution::CommandOutput> git(const std::string& root, std::vector<std::string> args) {
    args.insert(args.begin(), "git");
    auto out = execution::run_command(args, root);
    if (!out) {
        if (out.error() == ENOENT) {
            return std::unexpected(
                git_error("the git command was not found; install git or use the naive provider"));
        }
        return std::unexpected(git_error(fmt::format("cannot run git: {}", os_error_text(out.error()))));
    }
    return *out;
}

std::string first_line(const std::string& text) {
    auto line = text.substr(0, text.find('\n'));
    return line.empty() ? std::string("no message") : line;
}

Result<std::string> checked(const std::string& root, std::vector<std::string> args) {
    std::string shown = fmt::format("git {}", fmt::join(args, " "));
    TRY_ASSIGN(out, git(root, std::move(args)));
    if (out.exit_code != 0)
        return std::unexpected(git_error(fmt::format("{} failed: {}", shown, first_line(out.stderr_text))));
    return std::move(out.stdout_text);
}

// The commit a revision names, or an error naming the revision. The revision is
// passed after --end-of-options, so that it is never read as an option.
Result<std::string> commit_of(const std::string& root, const std::string& rev) {
    TRY_ASSIGN(out, git(root, {"rev-parse", "--verify", "--quiet", "--end-of-options", rev + "^{commit}"}));
    if (out.exit_code != 0 || out.stdout_text.empty()) {
        return std::unexpected(git_error(fmt::format("git revision '{}' does not exist", rev)));
    }
    return out.stdout_text.substr(0, out.stdout_text.find('\n'));
}

void add_nul_separated(const std::string& text, std::vector<std::string>& out) {
    std::size_t start = 0;
    for (std::size_t nul; (nul = text.find('\0', start)) != std::string::npos; start = nul + 1) {
        if (nul > start) out.push_back(text.substr(start, nul - start));
    }
}

}  // namespace

Result<std::vector<std::string>> git_changed_files(const std::string& root, const GitRange& range) {
    // Against the working tree, the diff and the untracked files are asked while the
    // probe below runs; their answers are only used once it has found a work tree and
    // the base (which is given after --end-of-options, never read as an option).
    std::future<Result<std::string>> diff_to_tree, untracked;
    if (!range.head) {
        diff_to_tree =
            std::async(std::launch::async, checked, root,
                       std::vector<std::string>{"diff", "--name-only", "-z", "--no-renames", "--relative",
                                                "--end-of-options", range.base, "--"});
        untracked = std::async(std::launch::async, checked, root,
                               std::vector<std::string>{"ls-files", "--others", "--exclude-standard", "-z"});
    }
    // One call: inside a work tree ("true"), and the base's commit.
    TRY_ASSIGN(probe, git(root, {"rev-parse", "--is-inside-work-tree", "--verify", "--quiet",
                                 "--end-of-options", range.base + "^{commit}"}));
    if (!probe.stdout_text.starts_with("true\n")) {
        if (probe.stdout_text.starts_with("false\n")) return std::unexpected(git_error(NOT_A_GIT_REPOSITORY));
        TRY_ASSIGN(inside, git(root, {"rev-parse", "--is-inside-work-tree"}));
        if (inside.stdout_text != "true\n") return std::unexpected(git_error(NOT_A_GIT_REPOSITORY));
    }
    std::string base = probe.stdout_text.size() > 5 ? probe.stdout_text.substr(5) : std::string();
    base = base.substr(0, base.find('\n'));
    if (probe.exit_code != 0 || base.empty()) {
        return std::unexpected(git_error(fmt::format("git revision '{}' does not exist", range.base)));
    }
    std::vector<std::string> files;
    if (range.head) {
        TRY_ASSIGN(head, commit_of(root, *range.head));
        TRY_ASSIGN(merge_base, git(root, {"merge-base", base, head}));
        if (merge_base.exit_code != 0 || merge_base.stdout_text.empty()) {
            TRY_ASSIGN(shallow, git(root, {"rev-parse", "--is-shallow-repository"}));
            if (shallow.stdout_text == "true\n") {
                return std::unexpected(
                    git_error(fmt::format("no merge base of '{}' and '{}' in this shallow clone; fetch more "
                                          "history (git fetch --deepen=N "
                                          "or git fetch --unshallow)",
                                          range.base, *range.head)));
            }
            return std::unexpected(
                git_error(fmt::format("'{}' and '{}' have no common history", range.base, *range.head)));
        }
        std::string from = merge_base.stdout_text.substr(0, merge_base.stdout_text.find('\n'));
        TRY_ASSIGN(diff, checked(root, {"diff", "--name-only", "-z", "--no-renames", "--relative", from, head,
                                        "--"}));
        add_nul_separated(diff, files);
    } else {
        TRY_ASSIGN(diff, diff_to_tree.get());
        add_nul_separated(diff, files);
        TRY_ASSIGN(listed, untracked.get());
        add_nul_separated(listed, files);
    }
    std::erase_if(files, [](const std::string& f) { return discovery::in_state_dir(f); });
    std::sort(files.begin(), files.end());
    files.erase(std::unique(files.begin(), files.end()), files.end());
    return files;
}

std::vector<RebuildEntry> packages_changed_in_git(const std::vector<Package>& packages,
                                                  const PackageDependencies& dependencies,
                                                  const std::vector<std::string>& files) {
    std::vector<RebuildEntry> entries;
    std::unordered_set<std::string> hit;
    for (const auto& pkg : packages) {
        std::size_t count = 0;
        for (const auto& file : files) {
            std::string_view name = std::string_view(file).substr(file.rfind('/') + 1);
            if (!name.starts_with('.') && path_contains(pkg.directory(), file)) ++count;
        }
        if (count > 0 && hit.insert(pkg.effective_name()).second) {
            entries.push_back(RebuildEntry{&pkg, BuildReason::ChangedInGit, count});
        }
    }
    for (const Package* pkg : mark_dependents(packages, dependencies, hit)) {
        entries.push_back(RebuildEntry{pkg, BuildReason::DependencyDirty, 0});
    }
    return entries;
}

}  // namespace trelvanic::state
