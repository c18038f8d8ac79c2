#include "base/suggest.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>
#include <utility>

namespace trelvanic::suggest {

namespace {

char fold(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::size_t distance(std::string_view a, std::string_view b) {
    // Optimal string alignment over three rows.
    std::vector<std::size_t> before(b.size() + 1), previous(b.size() + 1), current(b.size() + 1);
    std::iota(previous.begin(), previous.end(), std::size_t{0});
    for (std::size_t i = 1; i <= a.size(); ++i) {
        current[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            std::size_t cost = fold(a[i - 1]) == fold(b[j - 1]) ? 0 : 1;
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + cost});
            if (i > 1 && j > 1 && fold(a[i - 1]) == fold(b[j - 2]) && fold(a[i - 2]) == fold(b[j - 1]))
                current[j] = std::min(current[j], before[j - 2] + 1);
        }
        std::swap(before, previous);
        std::swap(previous, current);
    }
    return previous[b.size()];
}

std::vector<std::string> close_names(std::string_view word, const std::vector<std::string>& candidates,
                                     std::size_t limit) {
    std::size_t most = std::max<std::size_t>(1, word.size() / 3);
    std::vector<std::pair<std::size_t, std::string_view>> near;
    for (const auto& c : candidates) {
        if (c == word) continue;
        // Lengths further apart than the bound cannot be within it.
        std::size_t gap = c.size() > word.size() ? c.size() - word.size() : word.size() - c.size();
        if (gap > most) continue;
        if (std::size_t d = distance(word, c); d <= most) near.emplace_back(d, c);
    }
    std::sort(near.begin(), near.end());
    near.erase(std::unique(near.begin(), near.end(),
                           [](const auto& x, const auto& y) { return x.second == y.second; }),
               near.end());
    std::vector<std::string> out;
    for (const auto& [d, name] : near) {
        if (out.size() == limit) break;
        if (std::find(out.begin(), out.end(), name) == out.end()) out.emplace_back(name);
    }
    return out;
}

std::vector<std::string> closest_choice(std::string_view word, const std::vector<std::string>& choices) {
    std::size_t most = std::max<std::size_t>(1, word.size() / 2);
    std::size_t best = most + 1, ties = 0;
    const std::string* chosen = nullptr;
    for (const auto& c : choices) {
        std::size_t d = distance(word, c);
        if (d == 0) return {};
        if (d < best) {
            best = d;
            chosen = &c;
            ties = 1;
        } else if (d == best) {
            ++ties;
        }
    }
    if (chosen == nullptr || ties > 1) return {};
    return {*chosen};
}

std::string alternatives(const std::vector<std::string>& names, std::string_view quote) {
    std::string list;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) list += i + 1 == names.size() ? " or " : ", ";
        list += fmt::format("{}{}{}", quote, names[i], quote);
    }
    return list;
}

std::string did_you_mean(const std::vector<std::string>& names) {
    if (names.empty()) return {};
    return fmt::format("did you mean {}?", alternatives(names, "'"));
}

}  // namespace trelvanic::suggest
