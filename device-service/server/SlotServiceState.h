// What the service keeps for a slot besides the token itself, in memory only
// (lost when the token is unplugged or the service restarts): the stored PIN
// record, the PIN flags, the arrival time and the authorised process pairs.
#pragma once

#include "Bytes.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace devsvc {

class SlotServiceState {
public:
    // Index (4, big-endian), PIN length (4), encoded PIN (32), masked key (16).
    static constexpr size_t kPinRecordSize = 56;
    static constexpr size_t kMaxAuthorisations = 1024;

    SlotServiceState();

    // The token arrived (or the service started with it present): everything
    // is forgotten and the arrival time is new.
    void Arrived(uint64_t arrivalTime);
    // The token left: everything is forgotten.
    void Left();
    // 11 11 04 00: the PIN flags and the authorised pairs are forgotten; the
    // PIN record stays, so its index keeps growing.
    void DropCache();

    uint32_t PinFlags() const { return m_pinFlags; }
    void SetPinFlags(uint32_t flags) { m_pinFlags = flags; }

    const Bytes& PinRecord() const { return m_pinRecord; }
    void SavePinRecord(const Bytes& record);
    uint32_t PinIndex() const;

    uint64_t ArrivalTime() const { return m_arrivalTime; }

    // A process (parent) allows its child to use the stored PIN. The start
    // times of both processes are kept, so a reused process id does not
    // inherit the permission.
    void Authorise(uint32_t parent, uint32_t child);
    bool IsAuthorised(uint32_t parent, uint32_t child) const;

private:
    struct Pair {
        uint32_t parent;
        uint32_t child;
        uint64_t parentStart;
        uint64_t childStart;
    };
    static uint64_t StartTime(uint32_t pid);

    uint32_t m_pinFlags = 0;
    Bytes m_pinRecord;
    uint64_t m_arrivalTime = 0;
    std::vector<Pair> m_authorised;
};

} // namespace devsvc
