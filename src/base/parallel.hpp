#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

// Work split over a few threads, for the loops over a repository's files and tasks.
namespace trelvanic::parallel {

// The CPUs this process may run on: those of its affinity mask, fewer when its
// cgroup's CPU quota (cgroup v2 "cpu.max", v1 "cpu.cfs_quota_us") allows less; at least 1.
unsigned available_cpus();

// The same, from what the system says: the CPUs in the affinity mask (0: unknown), and
// the cgroup's quota and period (quota 0: none).
unsigned cpus_allowed(unsigned in_mask, std::uint64_t quota, std::uint64_t period);

// Threads for work over the tree: as many as the process has CPUs (available_cpus),
// at most 8.
unsigned default_threads();

// Runs `work(i)` for every i below `count`, on up to `threads` threads (0: the
// default), the calling one among them; each thread takes at least `grain` items,
// so that small loops run on the calling thread alone. Returns when all are done.
void for_each_index(std::size_t count, const std::function<void(std::size_t)>& work, unsigned threads = 0,
                    std::size_t grain = 256);

}  // namespace trelvanic::parallel
