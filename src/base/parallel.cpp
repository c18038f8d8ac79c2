#include "base/parallel.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace trelvanic::parallel {

namespace {

// The first two numbers of a small file ("max 100000", "200000 100000"), as text.
std::pair<std::string, std::string> two_words(const char* path) {
    std::ifstream in(path);
    std::string a, b;
    in >> a >> b;
    return {a, b};
}

std::uint64_t number_or_zero(const std::string& text) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() ? value : 0;
}

// The quota and period of this process's cgroup (quota 0: unlimited or unknown).
std::pair<std::uint64_t, std::uint64_t> cgroup_quota() {
    std::ifstream groups("/proc/self/cgroup");
    std::string line;
    std::string v2_path;
    std::string v1_path;
    while (std::getline(groups, line)) {
        // "0::/path" (v2) or "N:cpu,cpuacct:/path" (v1)
        auto first = line.find(':');
        auto second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        std::string controllers = line.substr(first + 1, second - first - 1);
        std::string path = line.substr(second + 1);
        if (controllers.empty()) v2_path = path;
        if (("," + controllers + ",").find(",cpu,") != std::string::npos) v1_path = path;
    }
    // Each level of the hierarchy may set a quota: the smallest share counts. Inside a
    // container the process's own group is usually seen as the root, "/".
    std::pair<std::uint64_t, std::uint64_t> best{0, 0};
    auto consider = [&](std::uint64_t quota, std::uint64_t period) {
        if (quota == 0 || period == 0) return;
        if (best.first == 0 || static_cast<double>(quota) / static_cast<double>(period) <
                                   static_cast<double>(best.first) / static_cast<double>(best.second))
            best = {quota, period};
    };
    for (std::string path = v2_path;; path = path.substr(0, path.rfind('/'))) {
        if (v2_path.empty()) break;
        auto [quota, period] = two_words(("/sys/fs/cgroup" + path + "/cpu.max").c_str());
        consider(number_or_zero(quota), number_or_zero(period));
        if (path.empty() || path == "/") break;
    }
    if (!v1_path.empty() || v2_path.empty()) {
        for (const char* base : {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct"}) {
            std::string dir = std::string(base) + (v1_path == "/" ? "" : v1_path);
            auto quota = two_words((dir + "/cpu.cfs_quota_us").c_str()).first;  // "-1": none
            auto period = two_words((dir + "/cpu.cfs_period_us").c_str()).first;
            consider(number_or_zero(quota), number_or_zero(period));
        }
    }
    return best;
}

}  // namespace

unsigned cpus_allowed(unsigned in_mask, std::uint64_t quota, std::uint64_t period) {
    unsigned cpus = in_mask != 0 ? in_mask : std::max(1u, std::thread::hardware_concurrency());
    if (quota != 0 && period != 0) {
        // A quota of 1.5 CPUs keeps two threads busy in turns: round up.
        std::uint64_t share = (quota + period - 1) / period;
        cpus = static_cast<unsigned>(std::min<std::uint64_t>(cpus, std::max<std::uint64_t>(share, 1)));
    }
    return std::max(cpus, 1u);
}

unsigned available_cpus() {
    static const unsigned cpus = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        unsigned in_mask =
            sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<unsigned>(CPU_COUNT(&set)) : 0;
        auto [quota, period] = cgroup_quota();
        return cpus_allowed(in_mask, quota, period);
    }();
    return cpus;
}

unsigned default_threads() {
    return std::min(available_cpus(), 8u);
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
