#include "plan/shard.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "base/text.hpp"

namespace trelvanic::plan {

namespace {

constexpr unsigned MAX_SHARDS = 10'000;

}  // namespace

std::expected<ShardRequest, std::string> parse_shard(std::string_view text) {
    std::string usage =
        fmt::format("'{}' is not a shard: give K/N, job K of N with 1 <= K <= N <= {} (for example 2/4)",
                    text, MAX_SHARDS);
    auto parsed = text::parse_k_of_n(text);
    if (!parsed || parsed->second > MAX_SHARDS) return std::unexpected(usage);
    return ShardRequest{parsed->first, parsed->second, std::nullopt};
}

std::vector<unsigned> assign_shards(const std::vector<std::vector<std::size_t>>& waits,
                                    const std::vector<unsigned>& weights, const std::vector<char>& sticky,
                                    unsigned count) {
    const std::size_t n = waits.size();
    std::vector<unsigned> out(n, 1);
    if (n == 0 || count <= 1) return out;
    // Each task's parent: the dependency whose chain (its weight and what joined it
    // before) is heaviest, the earliest of equals.
    std::vector<std::uint64_t> chain(n, 0);
    std::vector<std::ptrdiff_t> parent(n, -1);
    for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t best = 0;
        bool joined_sticky = false;
        for (std::size_t w : waits[i]) {
            if (w >= i || joined_sticky) continue;  // not a dependency before it: ignored
            bool is_sticky = w < sticky.size() && sticky[w] != 0;
            if (parent[i] < 0 || chain[w] > best || is_sticky) {
                parent[i] = static_cast<std::ptrdiff_t>(w);
                best = chain[w];
                joined_sticky = is_sticky;
            }
        }
        chain[i] = weights[i] + best;
    }
    // The weight of each task with everything that joined it, directly or not.
    std::vector<std::uint64_t> tree(weights.begin(), weights.end());
    std::vector<std::vector<std::size_t>> children(n);
    std::uint64_t total = 0;
    for (std::size_t i = n; i-- > 0;) {
        total += weights[i];
        if (parent[i] >= 0) {
            auto p = static_cast<std::size_t>(parent[i]);
            tree[p] += tree[i];
            children[p].push_back(i);
        }
    }
    for (auto& c : children) std::reverse(c.begin(), c.end());
    // Pieces: trees no heavier than a job's share, split at their roots where heavier.
    const std::uint64_t share = (total + count - 1) / count;
    struct Piece {
        std::size_t root;
        std::uint64_t weight;
    };
    std::vector<Piece> pieces;
    std::vector<char> piece_root(n, 0);
    std::vector<std::size_t> pending;
    for (std::size_t i = 0; i < n; ++i) {
        if (parent[i] < 0) pending.push_back(i);
    }
    std::reverse(pending.begin(), pending.end());
    while (!pending.empty()) {
        std::size_t root = pending.back();
        pending.pop_back();
        piece_root[root] = 1;
        bool whole_tree = root < sticky.size() && sticky[root] != 0;
        if (tree[root] <= share || children[root].empty() || whole_tree) {
            pieces.push_back({root, tree[root]});
            continue;
        }
        pieces.push_back({root, weights[root]});
        for (auto it = children[root].rbegin(); it != children[root].rend(); ++it) pending.push_back(*it);
    }
    std::stable_sort(pieces.begin(), pieces.end(),
                     [](const Piece& a, const Piece& b) { return a.weight > b.weight; });
    std::vector<std::uint64_t> load(count, 0);
    std::vector<unsigned> of_root(n, 0);
    for (const auto& piece : pieces) {
        auto least = static_cast<unsigned>(std::min_element(load.begin(), load.end()) - load.begin());
        load[least] += piece.weight;
        of_root[piece.root] = least + 1;
    }
    // Every task goes with the piece whose root it is or joined.
    for (std::size_t i = 0; i < n; ++i) {
        if (piece_root[i] != 0) {
            out[i] = of_root[i];
        } else {
            out[i] = out[static_cast<std::size_t>(parent[i])];
        }
    }
    return out;
}

}  // namespace trelvanic::plan
