// CBufferT: the buffer type the system passes variable-length data in.
#pragma once

#include "SimpleBuffer.h"

namespace ZEL {

template <typename T> class CBufferT : public CSimpleBufferT<T> {
public:
    CBufferT() = default;
    explicit CBufferT(IZelBufferMgr* manager) : CSimpleBufferT<T>(manager) {}
    CBufferT(const T* source, int count) : CSimpleBufferT<T>(source, count) {}
    CBufferT(const T* source, int count, IZelBufferMgr* manager) : CSimpleBufferT<T>(source, count, manager) {}
    CBufferT(const CBufferT& other) = default;
    CBufferT& operator=(const CBufferT& other) = default;

    using CSimpleBufferT<T>::Append;
    void Append(const CBufferT& other) { Append(other.GetData(), other.GetLength()); }
};

using CByteBuffer = CBufferT<unsigned char>;

} // namespace ZEL
