#pragma once

#include <cstddef>
#include <functional>

// Work split over a few threads, for the loops over a repository's files and tasks.
namespace trelvanic::parallel {

// Threads for work over the tree: as many as the machine has cores, at least 2, at most 8.
unsigned default_threads();

// Runs `work(i)` for every i below `count`, on up to `threads` threads (0: the
// default), the calling one among them; each thread takes at least `grain` items,
// so that small loops run on the calling thread alone. Returns when all are done.
void for_each_index(std::size_t count, const std::function<void(std::size_t)>& work, unsigned threads = 0,
                    std::size_t grain = 256);

}  // namespace trelvanic::parallel
