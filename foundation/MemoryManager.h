// Raw memory managers: the interface and the one over the C library heap.
#pragma once

#include <cstddef>

namespace ZEL {

class IZelMemMgr {
public:
    virtual ~IZelMemMgr() = default;
    virtual void* Allocate(size_t size) = 0;
    virtual void Free(void* pointer) = 0;
    virtual void* Reallocate(void* pointer, size_t size) = 0;
    virtual size_t GetSize(void* pointer) = 0;
};

class CCRTHeap : public IZelMemMgr {
public:
    void* Allocate(size_t size) override;
    void Free(void* pointer) override;
    void* Reallocate(void* pointer, size_t size) override;
    size_t GetSize(void* pointer) override;
};

// The process's default memory manager (created at load, never destroyed).
IZelMemMgr* GetDefaultMemMgr();

} // namespace ZEL
