// Loading the device configuration record from the token.
#include "DeviceConfig.h"

#include "KavixErrors.h"
#include "KavixSocketIns.h"

#include <cstring>

namespace Kavix {

namespace {
int64_t ReadPinState(CKavixSocketIns& channel, uint8_t reference, unsigned char* out)
{
    const unsigned char command[] = {0x10, 0xF6, 0x00, reference, 0x04};
    int64_t result = channel.Run(command, sizeof(command));
    if (result != 0)
        return result;
    uint32_t size = channel.GetLength() < 4 ? channel.GetLength() : 4;
    channel.GetData(out, size);
    return 0;
}
} // namespace

int64_t Kavix_LoadFreshConfig(CKavixSocketIns& channel, _S_DEV_CONFIG* record)
{
    std::memset(record, 0, sizeof(*record));
    record->ulSize = sizeof(*record);
    return Kavix_LoadConfig(channel, record);
}

int64_t Kavix_LoadConfig(CKavixSocketIns& channel, _S_DEV_CONFIG* record)
{
    using namespace DevConfig;
    static const unsigned char infoBlock[] = {0xF0, 0xF6, 0x00, 0x00, 0x00};
    int64_t result = channel.Run(infoBlock, sizeof(infoBlock));
    if (result != 0)
        return result;
    // The record has room for 128 bytes: a longer block is not this token's.
    const uint32_t size = channel.GetLength();
    if (size > kInfoBlockMax)
        return KAVIX_ERR_INVAILDDATA;
    channel.GetData(RecordAt(record, kInfoBlock), size);

    // Serial rule: an empty second serial field means the third one is the serial.
    const unsigned char* second = RecordAt(record, kSerial2);
    if (second[0] == 0 || std::memcmp(second, "0000000000000000", 16) == 0)
        std::memmove(RecordAt(record, kSerial), RecordAt(record, kSerial3), 16);

    if ((result = ReadPinState(channel, 0x10, RecordAt(record, kUserPinState))) != 0)
        return result;
    if ((result = ReadPinState(channel, 0x11, RecordAt(record, kSoPinState))) != 0)
        return result;

    // A token without options loads with the options left zero.
    if (channel.Kavix_ReadBin(FILE_OPTIONS, 0, kOptionsSize, RecordAt(record, kOptions)) != 0)
        return 0;
    const unsigned char* version = RecordAt(record, kOptionVersion);
    if (version[0] == 0x00 && version[1] == 0x01)
        *RecordAt(record, kOptionFlags) |= OPTION_HASHED_USER_PIN | OPTION_HASHED_SO_PIN;

    if (channel.Kavix_ReadBin(FILE_TOKEN_INFO, 0, kTokenInfoSize, RecordAt(record, kTokenInfo)) != 0) {
        if (channel.SelectICFile(0, FILE_INFO_MAY_BE_ABSENT) == SW_SUCCESS)
            std::memset(RecordAt(record, kTokenInfo), 0, 2);
    }
    std::memmove(RecordAt(record, kTokenInfoSerial), RecordAt(record, kSerial), 16);
    return 0;
}

} // namespace Kavix
