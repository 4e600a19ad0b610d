#include "SlotRequestHandler.h"

#include "CommandFramer.h"
#include "Reply.h"
#include "StatusWords.h"
#include "VirtualToken.h"

#include <ByteOrder.h>

namespace devsvc {

namespace {

Bytes Word(uint32_t value)
{
    Bytes out(4);
    ZEL::Helper::BigEndian::UInt32ToBytes(value, out.data());
    return out;
}

Bytes Time(uint64_t value)
{
    Bytes out(8);
    ZEL::Helper::BigEndian::UInt32ToBytes(static_cast<uint32_t>(value >> 32), out.data());
    ZEL::Helper::BigEndian::UInt32ToBytes(static_cast<uint32_t>(value), out.data() + 4);
    return out;
}

} // namespace

Bytes SlotRequestHandler::State(VirtualToken& token)
{
    // One answer for what a client checks before each operation: whether
    // the token is the one it knows (arrival, status time) and whether the
    // PIN record it logged in with is still the current one.
    const SlotServiceState& service = token.Service();
    Bytes answer = Time(service.ArrivalTime());
    Bytes status = Time(token.State().statusTime);
    Bytes index = Word(service.PinIndex());
    answer.insert(answer.end(), status.begin(), status.end());
    answer.insert(answer.end(), index.begin(), index.end());
    return answer;
}

Bytes SlotRequestHandler::Handle(VirtualToken& token, const Bytes& request)
{
    if (request.size() < 3)
        return Reply::ServiceError(ServiceCode::kInvalidParameter);
    unsigned char code = request[2];
    size_t length = CommandFramer::SlotRequestLength(code);
    if (length == 0)
        return Reply::ServiceError(ServiceCode::kNotSupported);
    if (request.size() != length)
        return Reply::ServiceError(ServiceCode::kInvalidParameter);
    const unsigned char* args = request.data() + 3;
    SlotServiceState& service = token.Service();
    using ZEL::Helper::BigEndian::UInt32FromBytes;

    switch (code) {
    case 0x00:
        return Reply::Status(Sw::kOk, Word(service.PinFlags() | token.State().objectLoadWord));
    case 0x01: {
        uint32_t flags = UInt32FromBytes(args);
        service.SetPinFlags(flags);
        // Flags 0 mean a log-out (or a fresh initialisation): the service
        // resets the token's security state, as it does when the token is
        // pulled, so nothing stays verified after the user logged out.
        if (flags == 0) {
            token.SetUserVerified(false);
            token.SetSoVerified(false);
        }
        return Reply::Status(Sw::kOk);
    }
    case 0x04:
        if (args[0] != 0x00)
            return Reply::ServiceError(ServiceCode::kInvalidParameter);
        service.DropCache();
        return Reply::Status(Sw::kOk);
    case 0x05: {
        const std::string& name = token.State().deviceName;
        return Reply::Status(Sw::kOk, Bytes(name.begin(), name.end()));
    }
    case 0x06:
        service.SavePinRecord(Bytes(args, args + SlotServiceState::kPinRecordSize));
        return Reply::Status(Sw::kOk);
    case 0x07:
        return Reply::Status(Sw::kOk, service.PinRecord());
    case 0x08:
        return Reply::Status(Sw::kOk, Word(service.PinIndex()));
    case 0x09:
        return Reply::Status(Sw::kOk, Time(service.ArrivalTime()));
    case 0x0A:
        return Reply::Status(Sw::kOk, Time(token.State().statusTime));
    case 0x0E:
        return Reply::Status(Sw::kOk, State(token));
    case 0x0B:
        service.Authorise(UInt32FromBytes(args), UInt32FromBytes(args + 4));
        return Reply::Status(Sw::kOk);
    case 0x0D:
        return Reply::Status(Sw::kOk, Word(service.IsAuthorised(UInt32FromBytes(args), UInt32FromBytes(args + 4)) ? 1 : 0));
    default:
        return Reply::ServiceError(ServiceCode::kNotSupported);
    }
}

} // namespace devsvc
