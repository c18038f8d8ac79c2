#include "cache/ignored_inputs.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <thread>

#include "base/command.hpp"
#include "base/parallel.hpp"
#include "base/sha256.hpp"
#include "fs/file.hpp"

namespace trelvanic::cache {

namespace {

// Runs git in `root` with NUL-separated `paths` on stdin; the NUL-separated paths it
// prints, or nullopt when it failed (not a work tree, git missing).
std::optional<std::vector<std::string>> git_paths(const std::string& root,
                                                  const std::vector<std::string>& args,
                                                  const std::vector<std::string>& paths, bool none_is_ok,
                                                  const std::vector<std::string>& environment = {}) {
    std::string input;
    for (const auto& p : paths) {
        input += p;
        input.push_back('\0');
    }
    std::vector<std::string> argv = {"git"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto started = process::StartedCommand::start(argv, root, std::move(input), environment);
    if (!started) return std::nullopt;
    auto out = started->finish();
    if (!out || (out->exit_code != 0 && !(none_is_ok && out->exit_code == 1))) return std::nullopt;
    std::vector<std::string> listed;
    std::string_view rest = out->stdout_text;
    while (!rest.empty()) {
        std::size_t end = rest.find('\0');
        listed.emplace_back(rest.substr(0, end));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return listed;
}

// Which of `paths` git's ignore rules match, tracked or not; nullopt when git failed.
std::optional<std::vector<std::string>> rule_matches(const std::string& root,
                                                     const std::vector<std::string>& paths) {
    if (paths.empty()) return std::vector<std::string>{};
    // Matching the ignore rules alone is fast; asking about the index path by path is
    // not (git scans it for each). Many paths are split into runs of neighbours (git
    // keeps the rules of the last directory it looked in) for several gits at once.
    constexpr std::size_t AT_LEAST = 2048;  // paths per git
    std::size_t parts = std::clamp<std::size_t>(paths.size() / AT_LEAST, 1, parallel::default_threads());
    std::vector<std::future<std::optional<std::vector<std::string>>>> asked;
    std::size_t from = 0;
    for (std::size_t part = 0; part < parts; ++part) {
        std::size_t to = paths.size() * (part + 1) / parts;
        std::vector<std::string> some(paths.begin() + static_cast<std::ptrdiff_t>(from),
                                      paths.begin() + static_cast<std::ptrdiff_t>(to));
        from = to;
        asked.push_back(std::async(
            part + 1 == parts ? std::launch::deferred : std::launch::async, [&root, some = std::move(some)] {
                return git_paths(root, {"check-ignore", "--no-index", "-z", "--stdin"}, some, true);
            }));
    }
    std::vector<std::string> matched;
    bool failed = false;
    for (auto& part : asked) {
        auto found = part.get();
        if (!found) {
            failed = true;
            continue;
        }
        matched.insert(matched.end(), std::make_move_iterator(found->begin()),
                       std::make_move_iterator(found->end()));
    }
    if (failed) return std::nullopt;
    return matched;
}

// `matched` less the paths git tracks (a tracked file is never ignored); nullopt when
// git failed.
std::optional<std::unordered_set<std::string>> untracked(const std::string& root,
                                                         const std::vector<std::string>& matched) {
    std::unordered_set<std::string> ignored(matched.begin(), matched.end());
    constexpr std::size_t BATCH = 512;  // paths per command line
    for (std::size_t from = 0; from < matched.size(); from += BATCH) {
        std::vector<std::string> args = {"ls-files", "-z", "--cached", "--"};
        args.insert(args.end(), matched.begin() + static_cast<std::ptrdiff_t>(from),
                    matched.begin() + static_cast<std::ptrdiff_t>(std::min(from + BATCH, matched.size())));
        // Names are paths, not patterns.
        auto tracked = git_paths(root, args, {}, false, {"GIT_LITERAL_PATHSPECS=1"});
        if (!tracked) return std::nullopt;
        for (const auto& t : *tracked) ignored.erase(t);
    }
    return ignored;
}

// Adds a file's path and content (or that it cannot be read) to the rules' text.
void add_source(std::string& text, const std::string& path) {
    text += path;
    text.push_back('\0');
    if (auto content = fs::read_file(path)) {
        text += "+" + std::to_string(content->size()) + ":";
        text += *content;
    } else {
        text += "-";
    }
    text.push_back('\0');
}

std::string env_or_empty(const char* name) {
    const char* v = std::getenv(name);
    return v == nullptr ? std::string() : std::string(v);
}

// The excludes file git reads: core.excludesFile (its "~/" expanded), else
// $XDG_CONFIG_HOME/git/ignore, else ~/.config/git/ignore.
std::string excludes_file(std::string_view config, const std::string& top) {
    // -z output: "key\nvalue\0" per setting; the last one wins.
    std::string value;
    bool set = false;
    while (!config.empty()) {
        std::size_t end = config.find('\0');
        std::string_view item = config.substr(0, end);
        std::size_t nl = item.find('\n');
        std::string key(item.substr(0, nl));
        std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
        if (key == "core.excludesfile" && nl != std::string_view::npos) {
            value = std::string(item.substr(nl + 1));
            set = true;
        }
        if (end == std::string_view::npos) break;
        config.remove_prefix(end + 1);
    }
    std::string home = env_or_empty("HOME");
    if (!set) {
        std::string xdg = env_or_empty("XDG_CONFIG_HOME");
        if (!xdg.empty()) return xdg + "/git/ignore";
        return home.empty() ? std::string() : home + "/.config/git/ignore";
    }
    if (value.starts_with("~/")) return home + value.substr(1);
    if (!value.empty() && !value.starts_with('/')) return fs::join(top, value);
    return value;
}

}  // namespace

std::unordered_set<std::string> git_ignored(const std::string& root, const std::vector<std::string>& paths) {
    if (paths.empty()) return {};
    // Which paths the rules match (exit 1: none), then which of those few git tracks.
    auto matched = rule_matches(root, paths);
    if (!matched || matched->empty()) return {};
    return untracked(root, *matched).value_or(std::unordered_set<std::string>{});
}

IgnoreRules ignore_rules(const std::string& root, const std::vector<std::string>& ignore_files) {
    // Both questions at once: where the work tree and its exclude file are, and the
    // settings that change matching.
    auto where = process::StartedCommand::start(
        {"git", "rev-parse", "--show-toplevel", "--git-path", "info/exclude", "--git-path", "index"}, root);
    auto settings = process::StartedCommand::start(
        {"git", "config", "-z", "--get-regexp", "^core\\.(excludesfile|ignorecase)$"}, root);
    if (!where || !settings) return {};
    auto located = where->finish();
    auto configured = settings->finish();
    // git config exits with 1 when nothing is set.
    if (!located || located->exit_code != 0 || !configured ||
        (configured->exit_code != 0 && configured->exit_code != 1))
        return {};
    std::string_view lines = located->stdout_text;
    std::size_t nl = lines.find('\n');
    if (nl == std::string_view::npos) return {};
    std::string top(lines.substr(0, nl));
    std::string_view rest_lines = lines.substr(nl + 1);
    std::size_t nl2 = rest_lines.find('\n');
    if (nl2 == std::string_view::npos) return {};
    std::string exclude(rest_lines.substr(0, nl2));
    std::string index(rest_lines.substr(nl2 + 1));
    while (!index.empty() && index.back() == '\n') index.pop_back();
    if (top.empty() || exclude.empty() || index.empty()) return {};
    if (!exclude.starts_with('/')) exclude = fs::join(root, exclude);
    if (!index.starts_with('/')) index = fs::join(root, index);

    std::string text = "trelv-ignore-rules 1\n" + top + "\n" + exclude + "\n";
    text.push_back('\0');
    text += configured->stdout_text;
    text.push_back('\0');
    add_source(text, exclude);
    add_source(text, excludes_file(configured->stdout_text, top));
    // The .gitignore files of the directories from the top of the work tree down to
    // the root's parent, then those below the root.
    if (root.size() > top.size() && root.starts_with(top) && root[top.size()] == '/') {
        std::string dir = top;
        std::string_view rest = std::string_view(root).substr(top.size() + 1);
        add_source(text, fs::join(dir, ".gitignore"));
        while (true) {
            std::size_t slash = rest.find('/');
            if (slash == std::string_view::npos) break;
            dir = fs::join(dir, std::string(rest.substr(0, slash)));
            add_source(text, fs::join(dir, ".gitignore"));
            rest.remove_prefix(slash + 1);
        }
    }
    for (const auto& rel : ignore_files) add_source(text, fs::join(root, rel));
    IgnoreRules rules;
    rules.work_tree = true;
    rules.index_path = std::move(index);
    rules.digest = sha256::hex_of(text).value_or("");
    if (rules.digest.empty()) return {};
    return rules;
}

IgnoredInputs::IgnoredInputs(const std::string& root, IgnoreRules rules,
                             const std::vector<std::string>& paths, const std::vector<char>& asked,
                             const DigestIndex& index)
    : root_(root), rules_(std::move(rules)), paths_(paths), asked_(asked) {
    if (!rules_.work_tree) return;
    held_ = index.ignore_rules() == rules_.digest;
    if (held_) return;
    std::vector<std::string> all;
    for (std::size_t k = 0; k < paths.size(); ++k)
        if (asked[k]) all.push_back(paths[k]);
    matched_ =
        std::async(std::launch::async, [this, all = std::move(all)] { return rule_matches(root_, all); });
}

IgnoredInputs::~IgnoredInputs() {
    if (matched_.valid()) matched_.wait();
}

std::vector<char> IgnoredInputs::answer(const std::vector<std::optional<FileDigest>>& digests,
                                        DigestIndex& index) {
    std::vector<char> ignored(paths_.size(), 0);
    if (!rules_.work_tree) return ignored;
    // Verdicts handed out before the index learnt of other rules do not hold.
    held_ = held_ && index.ignore_rules() == rules_.digest;
    std::optional<std::vector<std::string>> found;
    std::vector<std::string> matched, unknown;
    if (matched_.valid()) {
        found = matched_.get();
        if (!found) return ignored;
        for (std::size_t k = 0; k < paths_.size(); ++k)
            if (asked_[k]) unknown.push_back(paths_[k]);
    } else {
        for (std::size_t k = 0; k < paths_.size(); ++k) {
            if (!asked_[k]) continue;
            std::optional<bool> verdict = held_ && digests[k] ? digests[k]->ignore_match : std::nullopt;
            if (!verdict)
                unknown.push_back(paths_[k]);
            else if (*verdict)
                matched.push_back(paths_[k]);
        }
        if (!unknown.empty()) {
            found = rule_matches(root_, unknown);
            if (!found) return ignored;
        }
    }
    index.use_ignore_rules(rules_.digest);
    if (found) {
        std::unordered_set<std::string> hits(found->begin(), found->end());
        for (const auto& p : unknown) index.set_ignore_verdict(p, hits.contains(p));
        matched.insert(matched.end(), found->begin(), found->end());
    }
    if (matched.empty()) return ignored;
    auto untracked_paths = untracked(root_, matched);
    if (!untracked_paths) return ignored;
    for (std::size_t k = 0; k < paths_.size(); ++k)
        ignored[k] = asked_[k] && untracked_paths->contains(paths_[k]);
    return ignored;
}

}  // namespace trelvanic::cache
