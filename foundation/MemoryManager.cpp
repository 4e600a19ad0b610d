#include "MemoryManager.h"

#include "Immortal.h"

#include <cstdlib>
#include <malloc.h>

namespace ZEL {

void* CCRTHeap::Allocate(size_t size) { return std::malloc(size); }

void CCRTHeap::Free(void* pointer) { std::free(pointer); }

void* CCRTHeap::Reallocate(void* pointer, size_t size) { return std::realloc(pointer, size); }

size_t CCRTHeap::GetSize(void* pointer) { return pointer ? malloc_usable_size(pointer) : 0; }

IZelMemMgr* GetDefaultMemMgr() { return &Immortal<CCRTHeap>(); }

} // namespace ZEL
