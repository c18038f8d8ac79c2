#include "base/heap.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace trelvanic::heap {

bool prepare() {
    // mallopt answers 1 when it took the setting.
    if (mallopt(M_MMAP_THRESHOLD, 32 << 20) != 1 || mallopt(M_TRIM_THRESHOLD, 64 << 20) != 1 ||
        mallopt(M_TOP_PAD, 8 << 20) != 1)
        return false;
    // Grow the heap once (the block and the padding above it stay with the process),
    // then mark its whole 2 MiB stretches. Only when the block came from the heap
    // below the program break (not under a sanitizer's allocator, say).
    constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
    void* block = std::malloc(std::size_t{4} << 20);
    if (block == nullptr) return false;
    auto at = reinterpret_cast<std::uintptr_t>(block);
    auto brk_end = reinterpret_cast<std::uintptr_t>(sbrk(0));
    bool marked = true;
    if (at < brk_end && brk_end - at <= (std::uintptr_t{64} << 20)) {
        std::uintptr_t begin = (at + huge - 1) & ~(huge - 1);
        std::uintptr_t end = brk_end & ~(huge - 1);
        // EINVAL: a kernel without transparent huge pages; the heap works as before.
        if (end > begin) marked = madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE) == 0;
    }
    std::free(block);
    return marked;
}

}  // namespace trelvanic::heap
