#include "base/glob.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace trelvanic::globs {

namespace {

// Empty pieces are kept, and glob_error() relies on that: "a//b" gives "a", "" and "b". The views
// point into the text behind `path`, which has to outlive them.
std::vector<std::string_view> segments(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        std::size_t slash = path.find('/', start);
        out.push_back(
            path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) return out;
        start = slash + 1;
    }
}

// `[...]` at the front of `pattern` against `c`; advances past the class when it
// matches. An unclosed "[" (which glob_error rejects) stands for itself.
bool class_matches(std::string_view& pattern, char c) {
    std::size_t i = 1;
    bool negated = i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^');
    if (negated) ++i;
    bool matched = false;
    bool first = true;
    // `first` lets a "]" right after the opening stand for itself, so "[]a]" matches "]" or "a".
    for (; i < pattern.size() && (first || pattern[i] != ']'); first = false) {
        char lo = pattern[i];
        char hi = lo;
        // A "-" just before the closing "]" is a plain character: "[a-]" matches "a" or "-".
        if (i + 2 < pattern.size() && pattern[i + 1] == '-' && pattern[i + 2] != ']') {
            hi = pattern[i + 2];
            i += 3;
        } else {
            ++i;
        }
        if (lo <= c && c <= hi) matched = true;
    }
    if (i >= pattern.size()) {
        // Not closed: a plain "[".
        if (c != '[') return false;
        pattern.remove_prefix(1);
        return true;
    }
    pattern.remove_prefix(i + 1);
    return matched != negated;
}

// One segment against one segment pattern (`*`, `?`, classes), backtracking on `*`.
bool segment_matches(std::string_view pattern, std::string_view name) {
    // The pattern position after the latest `*` and the name position it is being tried from; npos
    // means no `*` so far.
    std::size_t star_p = std::string_view::npos, star_n = 0;
    std::string_view p = pattern;
    std::size_t n = 0;
    while (n < name.size()) {
        if (!p.empty() && p.front() == '*') {
            p.remove_prefix(1);
            star_p = pattern.size() - p.size();
            star_n = n;
            continue;
        }
        if (!p.empty() && p.front() == '?') {
            p.remove_prefix(1);
            ++n;
            continue;
        }
        if (!p.empty() && p.front() == '[') {
            // A copy, as class_matches() may advance its pattern even when the character does not
            // match.
            std::string_view rest = p;
            if (class_matches(rest, name[n])) {
                p = rest;
                ++n;
                continue;
            }
        } else if (!p.empty() && p.front() == name[n]) {
            p.remove_prefix(1);
            ++n;
            continue;
        }
        if (star_p == std::string_view::npos) return false;
        // Let the latest `*` take one more character and try again. With "*.js" on "a.b.js" it
        // first settles on "a", fails at "b" and ends up with "a.b".
        p = pattern.substr(star_p);
        n = ++star_n;
    }
    while (!p.empty() && p.front() == '*') p.remove_prefix(1);
    return p.empty();
}

// The path's segments against the pattern's, as a set of the pattern positions reached
// so far (the pattern read as an automaton): one pass over the path, each segment
// compared with each pattern segment at most once, so that no run of "**" can make it
// backtrack without end.
bool segments_match(const std::vector<std::string_view>& pattern, const std::vector<std::string_view>& path) {
    std::size_t size = pattern.size();
    std::vector<char> at(size + 1, 0), next(size + 1, 0);
    // "**" may match no segment: whatever reaches it reaches past it too.
    auto close = [&](std::vector<char>& reached) {
        for (std::size_t pi = 0; pi < size; ++pi)
            if (reached[pi] && pattern[pi] == "**") reached[pi + 1] = 1;
    };
    at[0] = 1;
    close(at);
    for (std::string_view segment : path) {
        std::fill(next.begin(), next.end(), 0);
        bool any = false;
        for (std::size_t pi = 0; pi < size; ++pi) {
            if (!at[pi]) continue;
            if (pattern[pi] == "**") {
                next[pi] = 1;  // takes this segment and may take more
                any = true;
            } else if (segment_matches(pattern[pi], segment)) {
                next[pi + 1] = 1;
                any = true;
            }
        }
        if (!any) return false;
        close(next);
        at.swap(next);
    }
    return at[size] != 0;
}

}  // namespace

std::optional<std::string> glob_error(std::string_view pattern) {
    if (pattern.empty()) return std::string("an empty pattern");
    for (auto segment : segments(pattern)) {
        // This also rejects a leading or trailing "/", as in "/a" and "a/".
        if (segment.empty()) return fmt::format("'{}' has an empty path segment", pattern);
        if (segment == "." || segment == "..") return fmt::format("'{}' may not hold '.' or '..'", pattern);
        if (segment != "**" && segment.find("**") != std::string_view::npos)
            return fmt::format("'{}': '**' must be a whole path segment", pattern);
        for (std::size_t i = 0; i < segment.size(); ++i) {
            if (segment[i] != '[') continue;
            std::size_t close = segment.find(']', i + 2);
            if (close == std::string_view::npos) return fmt::format("'{}' has an unclosed '['", pattern);
            i = close;
        }
    }
    return std::nullopt;
}

bool glob_matches(std::string_view pattern, std::string_view path) {
    // A leading literal segment that differs from the path's rejects it at once: most
    // paths a task's globs are asked about fail there (outputs under "dist/").
    std::string_view first = pattern.substr(0, pattern.find('/'));
    if (first != "**" && first.find_first_of("*?[") == std::string_view::npos &&
        first != path.substr(0, path.find('/')))
        return false;
    auto parts = segments(pattern);
    // Runs of "**" are one.
    parts.erase(std::unique(parts.begin(), parts.end(),
                            [](std::string_view a, std::string_view b) { return a == "**" && b == "**"; }),
                parts.end());
    return segments_match(parts, segments(path));
}

std::optional<GlobSet> GlobSet::make(const std::vector<std::string>& patterns, std::string* error) {
    GlobSet set;
    for (const auto& written : patterns) {
        bool exclude = written.starts_with('!');
        std::string pattern = exclude ? written.substr(1) : written;
        if (auto why = glob_error(pattern)) {
            if (error != nullptr) *error = *why;
            return std::nullopt;
        }
        (exclude ? set.excludes_ : set.includes_).push_back(std::move(pattern));
    }
    return set;
}

bool GlobSet::matches(std::string_view path) const {
    auto any = [&](const std::vector<std::string>& list) {
        for (const auto& p : list) {
            if (glob_matches(p, path)) return true;
        }
        return false;
    };
    // Order does not matter: an exclude wins over an include written after it, and a set of
    // excludes alone matches nothing.
    return any(includes_) && !any(excludes_);
}

}  // namespace trelvanic::globs
