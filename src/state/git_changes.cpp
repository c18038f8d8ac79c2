#include "state/git_changes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <future>
#include <memory>
#include <unordered_set>

#include "base/command.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "discovery/discover.hpp"
#include "model/layout.hpp"

namespace trelvanic::state {

namespace {

RunnerError git_error(std::string message) {
    return RunnerError::state(std::move(message));
}

RunnerError start_error(int error) {
    if (error == ENOENT)
        return git_error("the git command was not found; install git or use the naive provider");
    return git_error(fmt::format("cannot run git: {}", os_error_text(error)));
}

// Starts git in `root`; a failure to start it is an error.
Result<process::StartedCommand> start_git(const std::string& root, std::vector<std::string> args,
                                          std::string input = {}) {
    args.insert(args.begin(), "git");
    auto started = process::StartedCommand::start(args, root, std::move(input));
    if (!started) return std::unexpected(start_error(started.error()));
    return std::move(*started);
}

// What a started git printed and its exit status; a failure to start or wait for it
// is an error, its exit status is not.
Result<process::CommandOutput> finished(Result<process::StartedCommand> started) {
    if (!started) return std::unexpected(started.error());
    auto out = started->finish();
    if (!out) return std::unexpected(start_error(out.error()));
    return std::move(*out);
}

// Runs git in `root` (see finished()).
Result<process::CommandOutput> git(const std::string& root, std::vector<std::string> args,
                                   std::string input = {}) {
    return finished(start_git(root, std::move(args), std::move(input)));
}

std::string first_line(const std::string& text) {
    auto line = text.substr(0, text.find('\n'));
    return line.empty() ? std::string("no message") : line;
}

// What git printed, or an error naming the command when it failed.
Result<std::string> output_of(const std::vector<std::string>& args, Result<process::CommandOutput> out) {
    if (!out) return std::unexpected(out.error());
    if (out->exit_code != 0) {
        return std::unexpected(
            git_error(fmt::format("git {} failed: {}", fmt::join(args, " "), first_line(out->stderr_text))));
    }
    return std::move(out->stdout_text);
}

Result<std::string> checked(const std::string& root, std::vector<std::string> args) {
    return output_of(args, git(root, args));
}

// Git started now, its answer collected on another thread.
std::future<Result<process::CommandOutput>> launch(const std::string& root, std::vector<std::string> args) {
    return std::async(std::launch::async, finished, start_git(root, std::move(args)));
}

// The same, its output or an error naming the command when it failed (see checked()).
std::future<Result<std::string>> launch_checked(const std::string& root, std::vector<std::string> args) {
    auto started = start_git(root, args);
    return std::async(std::launch::async, [args = std::move(args), started = std::move(started)]() mutable {
        return output_of(args, finished(std::move(started)));
    });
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

const std::vector<std::string> LIST_UNTRACKED{"ls-files", "--others", "--exclude-standard", "-z"};

// The untracked files (not ignored) that a walk's listing leaves possible: its entries
// git does not track, and the directories it did not read. Every untracked file lies
// at or below one of them, so when git's ignore rules take them all, there is none;
// otherwise git lists the untracked files below those it does not ignore. Anything
// unexpected (an incomplete listing, a path in a submodule) asks git for the whole list.
Result<std::string> untracked_in(const std::string& root, const discovery::TreeListing& listing,
                                 std::future<Result<std::string>>& tracked_files) {
    if (!listing.complete) return checked(root, LIST_UNTRACKED);
    // The index: "<mode> <object> <stage>\t<path>" each; a submodule's mode is 160000.
    TRY_ASSIGN(index_text, tracked_files.get());
    std::vector<std::string_view> tracked, submodules;
    for (std::size_t start = 0, nul; (nul = index_text.find('\0', start)) != std::string::npos;
         start = nul + 1) {
        std::string_view line = std::string_view(index_text).substr(start, nul - start);
        std::size_t tab = line.find('\t');
        if (tab == std::string_view::npos) return checked(root, LIST_UNTRACKED);
        tracked.push_back(line.substr(tab + 1));
        if (line.starts_with("160000 ")) submodules.push_back(line.substr(tab + 1));
    }
    if (!std::is_sorted(tracked.begin(), tracked.end())) std::sort(tracked.begin(), tracked.end());
    std::sort(submodules.begin(), submodules.end());
    auto is_tracked = [&](const std::string& path) {
        if (std::binary_search(tracked.begin(), tracked.end(), std::string_view(path))) return true;
        // A directory holding tracked files: the first path not before "<path>/" starts so.
        std::string dir = path + "/";
        auto at = std::lower_bound(tracked.begin(), tracked.end(), std::string_view(dir));
        return at != tracked.end() && at->starts_with(dir);
    };
    auto in_submodule = [&](std::string_view path) {
        for (std::size_t slash = path.find('/'); slash != std::string_view::npos;
             slash = path.find('/', slash + 1)) {
            if (std::binary_search(submodules.begin(), submodules.end(), path.substr(0, slash))) return true;
        }
        return false;
    };
    // git never lists a ".git" entry nor looks inside a submodule; the state
    // directory's files never count.
    auto worth_asking = [&](const std::string& path) {
        std::string_view name = std::string_view(path).substr(path.rfind('/') + 1);
        return name != ".git" && !layout::in_state_dir(path) && (submodules.empty() || !in_submodule(path));
    };
    std::vector<std::string> candidates;
    for (const auto& path : listing.entries) {
        if (worth_asking(path) && !is_tracked(path)) candidates.push_back(path);
    }
    for (const auto& path : listing.unread) {
        if (worth_asking(path)) candidates.push_back(path);
    }
    if (candidates.empty()) return std::string();
    // Only the topmost: what lies below another candidate is listed with it.
    std::sort(candidates.begin(), candidates.end());
    std::vector<std::string> top;
    for (auto& path : candidates) {
        if (top.empty() || !paths::path_contains(top.back(), path)) top.push_back(std::move(path));
    }
    std::string input;
    for (const auto& path : top) {
        input += path;
        input.push_back('\0');
    }
    // (check-ignore takes no pathspec magic: a path it cannot take as it stands, such
    // as one in a submodule, fails it, and git lists everything.)
    TRY_ASSIGN(ignored_out, git(root, {"check-ignore", "--no-index", "-z", "--stdin"}, input));
    if (ignored_out.exit_code != 0 && ignored_out.exit_code != 1) return checked(root, LIST_UNTRACKED);
    std::vector<std::string> ignored;
    add_nul_separated(ignored_out.stdout_text, ignored);
    std::sort(ignored.begin(), ignored.end());
    std::erase_if(
        top, [&](const std::string& p) { return std::binary_search(ignored.begin(), ignored.end(), p); });
    if (top.empty()) return std::string();
    constexpr std::size_t MAX_PATHSPECS = 1000;
    if (top.size() > MAX_PATHSPECS) return checked(root, LIST_UNTRACKED);
    std::vector<std::string> args{"--literal-pathspecs"};
    args.insert(args.end(), LIST_UNTRACKED.begin(), LIST_UNTRACKED.end());
    args.push_back("--");
    args.insert(args.end(), top.begin(), top.end());
    TRY_ASSIGN(listed, git(root, args));
    if (listed.exit_code != 0) return checked(root, LIST_UNTRACKED);
    return std::move(listed.stdout_text);
}

}  // namespace

struct GitQuery::Running {
    std::string root;
    GitRange range;
    discovery::TreeListing listing;  // filled by the caller's walk, when `tracked` is asked
    std::future<Result<process::CommandOutput>> probe;
    // Against the working tree: the diff, and either the untracked files or the
    // tracked ones (to be held against a walk's listing).
    std::future<Result<std::string>> diff_to_tree, untracked, tracked;
};

GitQuery::GitQuery(std::string root, GitRange range, bool with_listing)
    : running_(std::make_unique<Running>()) {
    Running& r = *running_;
    r.root = std::move(root);
    r.range = std::move(range);
    // Everything is asked at once; the answers are only used once the probe has found
    // a work tree and the base (which is given after --end-of-options, never read as
    // an option).
    // Started here, on the calling thread, before it goes on to other work.
    r.probe = launch(r.root, {"rev-parse", "--is-inside-work-tree", "--verify", "--quiet", "--end-of-options",
                              r.range.base + "^{commit}"});
    if (!r.range.head) {
        r.diff_to_tree = launch_checked(r.root, {"diff", "--name-only", "-z", "--no-renames", "--relative",
                                                 "--end-of-options", r.range.base, "--"});
        if (with_listing) {
            r.tracked = launch_checked(r.root, {"ls-files", "-s", "-z"});
        } else {
            r.untracked = launch_checked(r.root, LIST_UNTRACKED);
        }
    }
}

GitQuery::GitQuery(GitQuery&&) noexcept = default;
GitQuery& GitQuery::operator=(GitQuery&&) noexcept = default;
GitQuery::~GitQuery() = default;

discovery::TreeListing* GitQuery::listing() {
    return running_->tracked.valid() ? &running_->listing : nullptr;
}

Result<std::vector<std::string>> GitQuery::changed_files() {
    Running& r = *running_;
    const std::string& root = r.root;
    // One call: inside a work tree ("true"), and the base's commit.
    TRY_ASSIGN(probe, r.probe.get());
    if (!probe.stdout_text.starts_with("true\n")) {
        if (probe.stdout_text.starts_with("false\n"))
            return std::unexpected(RunnerError::not_a_git_repository());
        TRY_ASSIGN(inside, git(root, {"rev-parse", "--is-inside-work-tree"}));
        if (inside.stdout_text != "true\n") return std::unexpected(RunnerError::not_a_git_repository());
    }
    std::string base = probe.stdout_text.size() > 5 ? probe.stdout_text.substr(5) : std::string();
    base = base.substr(0, base.find('\n'));
    if (probe.exit_code != 0 || base.empty()) {
        return std::unexpected(git_error(fmt::format("git revision '{}' does not exist", r.range.base)));
    }
    std::vector<std::string> files;
    if (r.range.head) {
        TRY_ASSIGN(head, commit_of(root, *r.range.head));
        TRY_ASSIGN(merge_base, git(root, {"merge-base", base, head}));
        if (merge_base.exit_code != 0 || merge_base.stdout_text.empty()) {
            TRY_ASSIGN(shallow, git(root, {"rev-parse", "--is-shallow-repository"}));
            if (shallow.stdout_text == "true\n") {
                return std::unexpected(
                    git_error(fmt::format("no merge base of '{}' and '{}' in this shallow clone; fetch more "
                                          "history (git fetch --deepen=N "
                                          "or git fetch --unshallow)",
                                          r.range.base, *r.range.head)));
            }
            return std::unexpected(
                git_error(fmt::format("'{}' and '{}' have no common history", r.range.base, *r.range.head)));
        }
        std::string from = merge_base.stdout_text.substr(0, merge_base.stdout_text.find('\n'));
        TRY_ASSIGN(diff, checked(root, {"diff", "--name-only", "-z", "--no-renames", "--relative", from, head,
                                        "--"}));
        add_nul_separated(diff, files);
    } else {
        TRY_ASSIGN(diff, r.diff_to_tree.get());
        add_nul_separated(diff, files);
        TRY_ASSIGN(listed,
                   r.untracked.valid() ? r.untracked.get() : untracked_in(root, r.listing, r.tracked));
        add_nul_separated(listed, files);
    }
    std::erase_if(files, [](const std::string& f) { return layout::in_state_dir(f); });
    std::sort(files.begin(), files.end());
    files.erase(std::unique(files.begin(), files.end()), files.end());
    return files;
}

Result<std::vector<std::string>> git_changed_files(const std::string& root, const GitRange& range) {
    return GitQuery(root, range, false).changed_files();
}

Result<std::vector<std::string>> git_changed_since(const std::string& root, const std::string& revision) {
    TRY_ASSIGN(commit, commit_of(root, revision));
    // Since the branch left the revision: what the revision gained since is not ours.
    TRY_ASSIGN(out, git(root, {"merge-base", "--end-of-options", commit, "HEAD"}));
    std::string base = commit;
    if (out.exit_code == 0 && !out.stdout_text.empty())
        base = out.stdout_text.substr(0, out.stdout_text.find('\n'));
    return git_changed_files(root, GitRange{base, std::nullopt});
}

Result<std::string> affected_base(const std::string& root) {
    auto names_commit = [&](const std::string& rev) -> Result<bool> {
        TRY_ASSIGN(out,
                   git(root, {"rev-parse", "--verify", "--quiet", "--end-of-options", rev + "^{commit}"}));
        return out.exit_code == 0 && !out.stdout_text.empty();
    };
    TRY_ASSIGN(inside, git(root, {"rev-parse", "--is-inside-work-tree"}));
    if (inside.exit_code != 0 || inside.stdout_text != "true\n")
        return std::unexpected(RunnerError::config(
            "--affected",
            fmt::format("it compares with git history, and {} is not in a git work tree (select "
                        "packages with --filter instead)",
                        text::decode_lossy(root))));
    auto variable = [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (v == nullptr || *v == '\0') return std::nullopt;
        return std::string(v);
    };
    std::vector<std::string> tried;
    std::optional<std::string> explicit_base = variable("TRELV_BASE");
    if (explicit_base) {
        TRY_ASSIGN(there, names_commit(*explicit_base));
        if (there) return *explicit_base;
        tried.push_back(fmt::format("TRELV_BASE '{}'", *explicit_base));
    } else {
        std::vector<std::string> candidates;
        if (auto ref = variable("GITHUB_BASE_REF")) {
            candidates = {*ref, "origin/" + *ref};
        }
        for (const char* name : {"origin/HEAD", "main", "master"}) candidates.emplace_back(name);
        for (const auto& candidate : candidates) {
            TRY_ASSIGN(there, names_commit(candidate));
            if (there) return candidate;
            tried.push_back("'" + candidate + "'");
        }
    }
    std::string list;
    for (std::size_t i = 0; i < tried.size(); ++i)
        list += (i == 0 ? "" : i + 1 == tried.size() ? " and " : ", ") + tried[i];
    RunnerError error = RunnerError::config(
        "--affected",
        fmt::format("no base to compare with: {} name{} no commit here", list, tried.size() == 1 ? "s" : ""));
    error.hints.push_back(
        "set TRELV_BASE to the branch or commit to compare with (TRELV_BASE=origin/develop trelv --affected "
        "...)");
    TRY_ASSIGN(shallow, git(root, {"rev-parse", "--is-shallow-repository"}));
    if (shallow.stdout_text == "true\n")
        error.hints.push_back(
            "this is a shallow clone: fetch the base as well (git fetch --depth=50 origin main), or clone "
            "with "
            "more history");
    return std::unexpected(std::move(error));
}

std::vector<RebuildEntry> packages_changed_in_git(const std::vector<Package>& packages,
                                                  const PackageDependencies& dependencies,
                                                  const std::vector<std::string>& files) {
    std::vector<RebuildEntry> entries;
    std::unordered_set<std::string> hit;
    for (const auto& pkg : packages) {
        std::size_t count = 0;
        for (const auto& file : files) count += paths::counts_for_package(pkg.directory(), file) ? 1U : 0U;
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
