// Trimming gives the allocator's free pages back to the system: freed
// blocks below a block still in use stay in the heap until the trim.
#include "platform/process/WorkingSet.h"

#include <cstddef>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>
#include <vector>

// glibc's own allocator, under any sanitizer's: the trim works on its heap.
extern "C" void* __libc_malloc(std::size_t size);
extern "C" void __libc_free(void* block);

namespace {

long ResidentBytes()
{
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
}

TEST(WorkingSet, TrimGivesFreedHeapPagesBack)
{
    // 64 MiB of small blocks (below the mmap threshold, so in the heap),
    // touched, then all freed but the last, which keeps the heap's top in
    // place: free() alone cannot shrink it.
    constexpr std::size_t kBlock = 4000, kCount = 16384;
    std::vector<void*> blocks;
    for (std::size_t i = 0; i < kCount; ++i) {
        void* block = __libc_malloc(kBlock);
        ASSERT_NE(nullptr, block);
        std::memset(block, 0x5a, kBlock);
        blocks.push_back(block);
    }
    for (std::size_t i = 0; i + 1 < kCount; ++i)
        __libc_free(blocks[i]);
    const long before = ResidentBytes();
    EXPECT_TRUE(Platform::TrimWorkingSet());
    const long after = ResidentBytes();
    EXPECT_LT(after, before - 32L * 1024 * 1024) << before << " -> " << after;
    __libc_free(blocks.back());
}

} // namespace
