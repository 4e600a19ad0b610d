// A memory manager for tests: counts allocations and frees, and can be told
// to fail requests above a size, so that growth and out-of-memory paths can
// be observed without touching the process heap's limits.
#pragma once

#include "MemoryManager.h"

#include <cstdlib>

namespace test {

class CountingHeap : public ZEL::IZelMemMgr {
public:
    void* Allocate(size_t size) override
    {
        if (size > failAbove)
            return nullptr;
        ++allocations;
        return std::malloc(size);
    }
    void Free(void* pointer) override
    {
        if (pointer)
            ++frees;
        std::free(pointer);
    }
    void* Reallocate(void* pointer, size_t size) override
    {
        if (size > failAbove)
            return nullptr;
        ++reallocations;
        return std::realloc(pointer, size);
    }
    size_t GetSize(void*) override { return 0; }

    int allocations = 0;
    int reallocations = 0;
    int frees = 0;
    size_t failAbove = size_t(-1);
};

} // namespace test
