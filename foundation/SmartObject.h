// Reference-counted objects and their smart pointer.
//
// An interface derives from ISmartObject; the object behind it is created as
// CSmartObject<T>, which adds the count. The count changes under the
// library-wide lock, so references may be taken and dropped on any thread;
// the object itself is not made thread safe by this.
#pragma once

#include "Api.h"
#include "ZelMap.h"

#include <cstdint>
#include <memory>
#include <new>

namespace ZEL {

class ISmartObject {
public:
    virtual ~ISmartObject() = default;
    // Both return the count after the change.
    virtual int32_t AddRef() = 0;
    virtual int32_t Release() = 0;
};

// T derives from ISmartObject and is default constructible. The count starts
// at 0; CreateInstance takes the first reference.
template <typename T> class CSmartObject : public T {
public:
    CSmartObject() = default;
    CSmartObject(const CSmartObject&) = delete;
    CSmartObject& operator=(const CSmartObject&) = delete;

    // Creates an object holding one reference. Returns 0, or 1 (and stores
    // null) when out is null or there is no memory. A throwing constructor
    // of T passes its exception on.
    static int CreateInstance(T** out) { return CreateInto(out); }
    static int CreateInstance(CSmartObject** out) { return CreateInto(out); }

    int32_t AddRef() override { return API::SafeIncrement(&m_nRef); }
    int32_t Release() override
    {
        int32_t count = API::SafeDecrement(&m_nRef);
        if (count == 0)
            delete this;
        return count;
    }

private:
    template <typename P> static int CreateInto(P** out)
    {
        if (out == nullptr)
            return 1;
        auto* object = new (std::nothrow) CSmartObject;
        *out = object;
        if (object == nullptr)
            return 1;
        object->AddRef();
        return 0;
    }

    volatile int32_t m_nRef = 0;
};

// Holds one reference to a T (which has AddRef and Release).
template <typename T> class CSmartPtr {
public:
    CSmartPtr() noexcept = default;
    CSmartPtr(std::nullptr_t) noexcept {}
    CSmartPtr(T* object) : m_p(object)
    {
        if (m_p != nullptr)
            m_p->AddRef();
    }
    CSmartPtr(const CSmartPtr& other) : CSmartPtr(other.m_p) {}
    CSmartPtr(CSmartPtr&& other) noexcept : m_p(other.m_p) { other.m_p = nullptr; }
    ~CSmartPtr() { Release(); }

    // The new object gains its reference before the old one loses its own:
    // assigning a pointer to itself, or to an object only the old one keeps
    // alive, is safe.
    CSmartPtr& operator=(T* object)
    {
        if (object != nullptr)
            object->AddRef();
        T* old = m_p;
        m_p = object;
        if (old != nullptr)
            old->Release();
        return *this;
    }
    CSmartPtr& operator=(const CSmartPtr& other) { return *this = other.m_p; }
    CSmartPtr& operator=(CSmartPtr&& other) noexcept
    {
        if (this != std::addressof(other)) {
            T* old = m_p;
            m_p = other.m_p;
            other.m_p = nullptr;
            if (old != nullptr)
                old->Release();
        }
        return *this;
    }

    T* operator->() const { return m_p; }
    T& operator*() const { return *m_p; }
    operator T*() const { return m_p; }
    T* Get() const { return m_p; }

    // The address of the held pointer, for functions that return a new
    // reference through a T** (CSmartObject<T>::CreateInstance(&ptr)). The
    // reference held so far is released first; the reference written through
    // the result is taken over, not added to.
    T** operator&()
    {
        Release();
        return &m_p;
    }

    // Drops the reference (if any) and becomes null.
    void Release()
    {
        T* old = m_p;
        m_p = nullptr;
        if (old != nullptr)
            old->Release();
    }
    // Takes over a reference the caller holds, releasing the one held so far.
    void Attach(T* object)
    {
        T* old = m_p;
        m_p = object;
        if (old != nullptr)
            old->Release();
    }
    // Hands the reference to the caller and becomes null.
    T* Detach() noexcept
    {
        T* object = m_p;
        m_p = nullptr;
        return object;
    }

private:
    T* m_p = nullptr;
};

// A map whose values keep their objects alive: replacing or removing a value,
// RemoveAll and the map's destruction release the references.
template <typename K, typename T, typename KTraits = CElementTraits<K>>
class CMapToSmartPtr : public CZelMap<K, CSmartPtr<T>, KTraits> {
public:
    using CZelMap<K, CSmartPtr<T>, KTraits>::CZelMap;
};

} // namespace ZEL
