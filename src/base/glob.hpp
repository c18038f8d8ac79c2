#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The globs that name a task's inputs and outputs: "/"-separated, relative to a base
// directory; `*` and `?` match within one path segment (never "/"), `[abc]`, `[a-z]`
// and `[!a]` one character of a segment, and a segment `**` any number of segments
// (none included). A pattern starting with "!" excludes what it matches.
namespace trelvanic::globs {

// Why `pattern` is no glob of this kind (empty, a "." or ".." segment, an empty
// segment, `**` inside a segment, an unclosed "["), or nullopt when it is one. The
// leading "!" of an exclusion is not part of the pattern.
std::optional<std::string> glob_error(std::string_view pattern);

// Whether `path` matches the (valid) pattern.
bool glob_matches(std::string_view pattern, std::string_view path);

// Include and exclude patterns together: a path matches when an include matches it
// and no exclude does.
class GlobSet {
  public:
    // Patterns as written ("!" for exclusions); the first invalid one's error.
    static std::optional<GlobSet> make(const std::vector<std::string>& patterns, std::string* error);

    bool matches(std::string_view path) const;
    bool empty() const { return includes_.empty(); }

  private:
    std::vector<std::string> includes_;
    std::vector<std::string> excludes_;
};

}  // namespace trelvanic::globs
