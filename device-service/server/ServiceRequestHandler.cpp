/*
 * Decodes a service-socket request from its 3-byte header and dispatches on the request byte. Slot
 * ids come from the token registry; event queries and appends go to the event stream.
 */
#include "ServiceRequestHandler.h"

#include "EventStream.h"
#include "Reply.h"
#include "StatusWords.h"
#include "TokenRegistry.h"

#include <ByteOrder.h>

#include <algorithm>

namespace devsvc {

Bytes ServiceRequestHandler::Handle(const Bytes& request) const
{
    // A request needs at least its 3-byte header and one of the four known request bytes.
    if (request.size() < 3 || (request[0] != 0x00 && request[0] != 0x04 && request[0] != 0x06 && request[0] != 0x07))
        return Reply::ServiceError(ServiceCode::kNotSupported);
    // Big-endian length: 01 4C gives 332.
    size_t length = static_cast<size_t>(request[1] << 8 | request[2]);
    if (request.size() != 3 + length)
        return Reply::ServiceError(ServiceCode::kInvalidParameter);
    const unsigned char* payload = request.data() + 3;
    using namespace ZEL::Helper;

    switch (request[0]) {
    case 0x00: {
        Bytes ids;
        // Each slot id takes 4 bytes, little-endian, in the order PresentSlots returns them.
        for (uint32_t slot : m_tokens.PresentSlots()) {
            unsigned char id[4];
            LittleEndian::UInt32ToBytes(slot, id);
            ids.insert(ids.end(), id, id + 4);
        }
        return Reply::WithHead(0x00, ids);
    }
    case 0x07: {
        Bytes value(4);
        // The current number is sent big-endian, unlike the number inside records.
        BigEndian::UInt32ToBytes(m_events.Current(), value.data());
        return Reply::WithHead(0x07, value);
    }
    case 0x04: {
        if (length != 9)
            return Reply::ServiceError(ServiceCode::kInvalidParameter);
        // Payload bytes 0 to 3 are not read; the flags byte is at 4 and the offset at 5 to 8.
        bool block = (payload[4] & kDoNotBlock) == 0;
        uint32_t offset = BigEndian::UInt32FromBytes(payload + 5);
        auto event = m_events.Next(offset, block);
        if (!event)
            return {kNoEvent, 0x00, 0x00, 0x90, 0x00};
        return Reply::WithHead(0x04, Bytes(event->begin(), event->end()));
    }
    case 0x06: {
        if (length != EventStream::kRecordSize)
            return Reply::ServiceError(ServiceCode::kInvalidParameter);
        EventStream::Record record;
        // Append overwrites bytes 8 to 11 with its own number, so whatever number the sender put
        // there is replaced.
        std::copy(payload, payload + EventStream::kRecordSize, record.begin());
        m_events.Append(record);
        return Reply::WithHead(0x06);
    }
    default:
        return Reply::ServiceError(ServiceCode::kNotSupported);
    }
}

} // namespace devsvc
