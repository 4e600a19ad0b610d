// A process-wide map from slot id to a small value, guarded by a mutex:
// the token core's per-process caches (PIN cache, device status times) are
// reached from several threads of PKCS#11 hosts.
#pragma once

#include "CriticalSection.h"
#include "ZelMap.h"

#include <cstdint>

namespace Kavix {

// Every slot map of this library lets go of its values when the library is
// unloaded (dlclose), so that their heap memory does not outlive the code
// that owns it.
class CSlotMapBase {
public:
    virtual void RemoveAll() = 0;

protected:
    CSlotMapBase();
    ~CSlotMapBase() = default;
};

template <typename Value> class CSlotMap : public CSlotMapBase {
public:
    // The value of a slot, or a default value when there is none.
    Value Get(uint32_t slot)
    {
        ZEL::CCriticalSectionLock hold(m_lock);
        Value value{};
        return m_values.Lookup(slot, value) ? value : Value{};
    }
    void Set(uint32_t slot, const Value& value)
    {
        ZEL::CCriticalSectionLock hold(m_lock);
        m_values.SetAt(slot, value);
    }
    void Remove(uint32_t slot)
    {
        ZEL::CCriticalSectionLock hold(m_lock);
        m_values.RemoveKey(slot);
    }
    void RemoveAll() override
    {
        ZEL::CCriticalSectionLock hold(m_lock);
        m_values.RemoveAll();
    }

private:
    ZEL::CCriticalSection m_lock;
    ZEL::CZelMap<uint32_t, Value> m_values;
};

} // namespace Kavix
