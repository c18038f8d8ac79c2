#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// "Did you mean" for names typed by hand: the candidates within a small edit distance
// of a word, letter case aside.
namespace trelvanic::suggest {

// The edit distance of `a` and `b` with letter case ignored (ASCII): insertions,
// deletions, substitutions and swaps of two neighbours count one each.
std::size_t distance(std::string_view a, std::string_view b);

// Up to `limit` distinct candidates close to `word` (within a third of its length,
// at least one edit), closest first, then in byte order; never `word` itself.
std::vector<std::string> close_names(std::string_view word, const std::vector<std::string>& candidates,
                                     std::size_t limit = 3);

// Among a few fixed choices (an option's values): the one closest to `word`, within
// half its length (at least one edit), when no other is as close; empty otherwise.
std::vector<std::string> closest_choice(std::string_view word, const std::vector<std::string>& choices);

// "a", "a or b", "a, b or c", each name between `quote`s.
std::string alternatives(const std::vector<std::string>& names, std::string_view quote = "");

// "did you mean 'a'?", "did you mean 'a' or 'b'?", "did you mean 'a', 'b' or 'c'?";
// empty for no names.
std::string did_you_mean(const std::vector<std::string>& names);

}  // namespace trelvanic::suggest
