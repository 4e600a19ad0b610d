#include "SlotServiceState.h"

#include <ByteOrder.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace devsvc {

SlotServiceState::SlotServiceState() : m_pinRecord(kPinRecordSize, 0) {}

void SlotServiceState::Arrived(uint64_t arrivalTime)
{
    Left();
    m_arrivalTime = arrivalTime;
}

void SlotServiceState::Left()
{
    m_pinFlags = 0;
    m_pinRecord.assign(kPinRecordSize, 0);
    m_authorised.clear();
}

void SlotServiceState::DropCache()
{
    m_pinFlags = 0;
    m_authorised.clear();
}

void SlotServiceState::SavePinRecord(const Bytes& record)
{
    m_pinRecord = record;
    m_pinRecord.resize(kPinRecordSize, 0);
}

uint32_t SlotServiceState::PinIndex() const
{
    return ZEL::Helper::BigEndian::UInt32FromBytes(m_pinRecord.data());
}

uint64_t SlotServiceState::StartTime(uint32_t pid)
{
    // Field 22 of /proc/<pid>/stat; the command name (field 2) may hold
    // blanks and parentheses, so counting starts after its last ')'.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    for (int index = 3; fields >> field; ++index)
        if (index == 22)
            return std::strtoull(field.c_str(), nullptr, 10);
    return 0;
}

void SlotServiceState::Authorise(uint32_t parent, uint32_t child)
{
    Pair pair{parent, child, StartTime(parent), StartTime(child)};
    for (Pair& existing : m_authorised) {
        if (existing.parent == parent && existing.child == child) {
            existing = pair;
            return;
        }
    }
    if (m_authorised.size() >= kMaxAuthorisations)
        m_authorised.erase(m_authorised.begin());
    m_authorised.push_back(pair);
}

bool SlotServiceState::IsAuthorised(uint32_t parent, uint32_t child) const
{
    for (const Pair& pair : m_authorised) {
        if (pair.parent != parent || pair.child != child)
            continue;
        // A process that is gone, or whose id now names another process, no
        // longer counts (a start time of 0 means it could not be read).
        uint64_t parentNow = StartTime(parent);
        uint64_t childNow = StartTime(child);
        return (pair.parentStart == 0 || pair.parentStart == parentNow) &&
               (pair.childStart == 0 || pair.childStart == childNow);
    }
    return false;
}

} // namespace devsvc
