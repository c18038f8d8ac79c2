#include "base/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace trelvanic::parallel {

unsigned default_threads() {
    return std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
}

void for_each_index(std::size_t count, const std::function<void(std::size_t)>& work, unsigned threads,
                    std::size_t grain) {
    if (threads == 0) threads = default_threads();
    std::size_t pool = std::min<std::size_t>(threads, (count + grain - 1) / std::max<std::size_t>(grain, 1));
    if (pool <= 1) {
        for (std::size_t i = 0; i < count; ++i) work(i);
        return;
    }
    std::atomic<std::size_t> next{0};
    auto run = [&] {
        for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) work(i);
    };
    std::vector<std::thread> helpers;
    helpers.reserve(pool - 1);
    for (std::size_t t = 1; t < pool; ++t) helpers.emplace_back(run);
    run();
    for (auto& h : helpers) h.join();
}

}  // namespace trelvanic::parallel
