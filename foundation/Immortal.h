// Process-wide objects that are built on first use and never destroyed.
//
// The object lives in static storage of the library that uses it: it outlives
// every static destructor (buffers released during exit still find their
// manager), and when the library is unloaded its memory goes with the image
// instead of leaking from the heap.
#pragma once

#include <new>
#include <utility>

namespace ZEL {

// One object per type T and Tag, constructed from args on the first call.
template <typename T, typename Tag = T, typename... Args> T& Immortal(Args&&... args)
{
    alignas(T) static unsigned char storage[sizeof(T)];
    static T* object = ::new (static_cast<void*>(storage)) T(std::forward<Args>(args)...);
    return *object;
}

} // namespace ZEL
