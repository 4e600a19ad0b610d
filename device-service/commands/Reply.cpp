#include "Reply.h"

#include "StatusWords.h"

namespace devsvc {

Bytes Reply::Status(uint16_t sw, const Bytes& data)
{
    if (data.size() > kMaxData)
        return Status(Sw::kUnknownError);
    Bytes reply(data);
    reply.push_back(static_cast<unsigned char>(sw >> 8));
    reply.push_back(static_cast<unsigned char>(sw));
    return reply;
}

Bytes Reply::ServiceError(uint32_t code)
{
    return {static_cast<unsigned char>(code >> 24), static_cast<unsigned char>(code >> 16),
            static_cast<unsigned char>(code >> 8), static_cast<unsigned char>(code), 0xFF, 0xFF};
}

Bytes Reply::WithHead(unsigned char type, const Bytes& payload)
{
    if (payload.size() + 5 > kMaxLength)
        return ServiceError(ServiceCode::kNotSupported);
    Bytes reply{type, static_cast<unsigned char>(payload.size() >> 8), static_cast<unsigned char>(payload.size())};
    reply.insert(reply.end(), payload.begin(), payload.end());
    reply.push_back(0x90);
    reply.push_back(0x00);
    return reply;
}

uint16_t Reply::StatusOf(const Bytes& reply)
{
    if (reply.size() < 2)
        return 0;
    return static_cast<uint16_t>(reply[reply.size() - 2] << 8 | reply[reply.size() - 1]);
}

} // namespace devsvc
