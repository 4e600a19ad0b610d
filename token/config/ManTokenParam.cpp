// KavixT_ManTokenParam: token settings, states kept by the service and
// maintenance actions, selected by a parameter code.
#include "ButtonConfirm.h"
#include "ByteOrder.h"
#include "DeviceStatusTime.h"
#include "ExportGuard.h"
#include "KavixSocketIns.h"
#include "KavixToken.h"
#include "KeySlots.h"
#include "Login.h"
#include "PadParam.h"
#include "PinCache.h"
#include "PinChange.h"
#include "TokenTrace.h"

#include <cstring>

using namespace Kavix;

namespace {

// Record of parameter 409 (device signature), packed without gaps.
#pragma pack(push, 1)
struct DeviceSignatureRequest {
    // With 8-byte pointers the packed layout is 3 × 8 + 3 × 4 = 36 bytes, which is what the assert
    // below requires.
    const unsigned char* data;
    uint32_t dataLength;
    uint32_t keyId;
    uint32_t algorithm;
    unsigned char* output;
    uint32_t* outputLength; // in: room of output; out: signature length
};
#pragma pack(pop)
static_assert(sizeof(DeviceSignatureRequest) == 36, "parameter 409 record layout");

// Size of the stack buffer for the signature command. CheckSignatureRequest keeps the data plus
// kSignatureHead within it.
constexpr uint32_t kCommandBufferSize = 8192;
// The short length form needs only 8 head bytes, but the check counts the 10 of the extended form.
constexpr uint32_t kSignatureHead = 7 + 3; // E0 2A C6 C0 00 Lc Lc, then 02 keyid alg

// Codes that need no data pointer.
bool AcceptsNullData(uint32_t code)
{
    // 413 and 100001 check data themselves where they use it, 414 and 417 never read it, and 416
    // passes it on as is.
    switch (code) {
    case 100102: case 100001: case 413: case 414: case 416: case 417:
        return true;
    default:
        return false;
    }
}

// Writes the confirmation setting (register 0200). The token may show the
// change and answer 9001 until its button is pressed.
int64_t WriteConfirmSetting(uint32_t slot, CKavixSocketIns& channel, uint8_t value)
{
    const unsigned char command[] = {0xF0, 0xF2, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, value};
    // Execute yields the status word, so the button-wait status can be told apart from a failure.
    const int64_t status = channel.Execute(command, sizeof(command));
    if (status == SW_SUCCESS)
        return 0;
    if (status == SW_WAIT_BUTTON)
        return _PressKeyConfirm(slot, channel, CONFIRM_KIND_PARAMETER_301, 0);
    return channel.GetErrNo();
}

// Offsets are within file A311, which sits at record offset 164. File offset 100 is record 264
// (kTokenFlags), 164 is 328 (kParam2), 168 is 332 (kParam8) and 172 is 336 (kParam3).
void UpdateTokenInfo(CKavixSocketIns& channel, uint32_t offset, uint32_t length, const unsigned char* data)
{
    channel.Kavix_UpdateBin(FILE_TOKEN_INFO, offset, length, data);
}

// F0 FD reads: copies `count` bytes from reply offset `from`; failures throw
// the foundation's exception with the error number.
void ReadSetting(CKavixSocketIns& channel, uint8_t p1, uint8_t p2, uint32_t from, uint32_t count, unsigned char* out)
{
    const unsigned char command[] = {0xF0, 0xFD, p1, p2, 0x02};
    if (channel.Run(command, sizeof(command)) != 0)
        ZEL::ZelThrow(channel.GetErrNo());
    // A reply too short for from + count bytes throws. For example, code 24 copies byte 1 of the
    // reply.
    if (!channel.GetData(out, from, count))
        ZEL::ZelThrow(KAVIX_ERR_INVAILDDATA);
}

void WriteSetting(CKavixSocketIns& channel, uint8_t p2, uint8_t value)
{
    const unsigned char command[] = {0xF0, 0xFE, 0x00, p2, 0x01, value};
    if (channel.Run(command, sizeof(command)) != 0)
        ZEL::ZelThrow(channel.GetErrNo());
}

void CheckSignatureRequest(const DeviceSignatureRequest* request)
{
    // lc = n + 3 must fit the two-byte length, and n + 10 must fit the 8192-byte buffer, which
    // limits n to 8182. Data may be null only when its length is 0.
    const bool fits = uint64_t(request->dataLength) + 3 <= 0xFFFF &&
                      uint64_t(request->dataLength) + kSignatureHead <= kCommandBufferSize;
    if (!fits || (request->data == nullptr && request->dataLength != 0) || request->output == nullptr ||
        request->outputLength == nullptr)
        KAVIX_THROW(KAVIX_ERR_INVAILDPARAM, "KAVIX_ERR_INVAILDPARAM");
}

int64_t DeviceSignature(CKavixSocketIns& channel, DeviceSignatureRequest* request)
{
    // The fixed command runs before the signature command, and its failure throws.
    static const unsigned char selectKey[] = {0xE0, 0x22, 0x41, 0xE8, 0x03, 0x1C, 0x20, 0x00};
    channel.RunOrThrow(selectKey, sizeof(selectKey), "X_GetDeviceSignature");

    const uint32_t n = request->dataLength;
    const uint32_t lc = n + 3;
    // Algorithm 6 is sent as it is. Any other value gets 0x20 added by OR, so 1 becomes 0x21.
    const uint8_t algorithm = request->algorithm == 6 ? 6 : uint8_t(request->algorithm | 0x20);
    unsigned char command[kCommandBufferSize];
    uint32_t size = 0;
    const unsigned char head[] = {0xE0, 0x2A, 0xC6, 0xC0};
    std::memcpy(command, head, 4);
    size = 4;
    // Below 252 data bytes, lc (at most 254) takes one byte. Otherwise it is 00 followed by two
    // big-endian bytes, so n = 300 gives lc 303 and the bytes 00 01 2F.
    if (n < 252) {
        command[size++] = uint8_t(lc);
    } else {
        command[size++] = 0x00;
        ZEL::Helper::BigEndian::UInt16ToBytes(uint16_t(lc), command + size);
        size += 2;
    }
    // The data field starts with 02, the low byte of the key id and the algorithm, followed by the
    // caller's data.
    command[size++] = 0x02;
    command[size++] = uint8_t(request->keyId);
    command[size++] = algorithm;
    if (n != 0)
        std::memcpy(command + size, request->data, n);
    size += n;
    channel.RunOrThrow(command, size, "X_GetDeviceSignature");

    const uint32_t needed = channel.GetLength();
    const uint32_t room = *request->outputLength;
    *request->outputLength = needed;
    // Same rule as the device name: the length is always reported, and nothing is copied when the
    // room is too small.
    if (needed > room)
        return KAVIX_ERR_OUTMEMORY;
    channel.GetData(request->output, needed);
    return 0;
}

// Order of handling: a no-op code, the null check, refusals that need no token, codes served
// without a connection, codes needing a connection but no record, then codes that need a freshly
// loaded record.
int64_t Parameter(uint32_t slot, uint32_t code, unsigned char* data)
{
    using namespace DevConfig;
    if (code == 100102)
        return 0;
    if (data == nullptr && !AcceptsNullData(code))
        ZEL::ZelThrow(KAVIX_ERR_INVAILDPARAM);

    // Refusals that need no token come before connecting.
    if (code == 16) {
        // Code 16 data is a 4-byte host-order length followed by that many bytes. More than 255
        // cannot fit the command buffer.
        uint32_t n;
        std::memcpy(&n, data, 4);
        if (n > 255)
            KAVIX_THROW(KAVIX_ERR_INVAILDPARAM, "KAVIX_ERR_INVAILDPARAM");
    }
    if (code == 409)
        CheckSignatureRequest(reinterpret_cast<const DeviceSignatureRequest*>(data));

    if (code == 417) {
        // Drops this process's cached PIN for the slot without touching the token.
        PinCache::Remove(slot);
        return 0;
    }
    if (code == 416)
        return X_InitTokenWithStoredPin(slot, reinterpret_cast<const _S_DEV_INITINFO*>(data));
    if (code == 411 || code == 415) {
        // The daemon's process runs the dialog and talks to the token; then this
        // process adopts the PIN record the change or initialisation left.
        slot &= 0xFFFF;
        const bool change = code == 411;
        int64_t result = X_PinpadPinRequest(slot,
                                            change ? Pinpad::PADPARAM_FUNC_SET_PIN_FROM_DEFAULT
                                                   : Pinpad::PADPARAM_FUNC_INIT_TOKEN,
                                            change ? 0x2 : 16, change, 0);
        if (result != 0)
            return result;
        CKavixSocketIns channel;
        CSlotAutoConnectAndLock scope(channel, slot);
        return X_UpdateLocalPinIndexFromServer(channel);
    }

    CKavixSocketIns channel;
    CSlotAutoConnectAndLock scope(channel, slot);

    if (code == 100001) {
        if (data == nullptr)
            return KAVIX_ERR_INVAILDPARAM;
        static const unsigned char command[] = {0x11, 0x11, 0x00};
        channel.RunOrThrow(command, sizeof(command), "Kavix_GetLoadType");
        unsigned char word[4];
        if (!channel.GetData(word, 4))
            KAVIX_THROW(KAVIX_ERR_INVAILDDATA, "Kavix_GetLoadType");
        // Bit 0x20000 of the big-endian word selects type 3, otherwise 2. The type goes to data as
        // 4 host-order bytes.
        uint32_t type = (ZEL::Helper::BigEndian::UInt32FromBytes(word) & 0x20000) ? 3 : 2;
        // The private store is offered only to a process in step with the service.
        if (type == 3 && !X_CompareLocalIndexAndRemoteIndex(channel))
            type = 2;
        std::memcpy(data, &type, 4);
        return 0;
    }
    if (code == 412) {
        // Runs only when this process's PIN index agrees with the service's. The record is then
        // read from the token, not from the kept copy, before the PID is appended.
        if (!X_CompareLocalIndexAndRemoteIndex(channel))
            return KAVIX_ERR_FAILED;
        _S_DEV_CONFIG record{};
        record.ulSize = sizeof(record);
        int64_t loaded = Kavix_LoadConfig(channel, &record);
        return loaded != 0 ? loaded : channel.Kavix_AppendAuthorPid(data);
    }

    if (code == 413 || code == 414) {
        uint64_t serviceTime = 0;
        bool known = DeviceStatusTime::Query(channel, &serviceTime);
        if (code == 414) {
            // Code 414 adopts the service's status time as this process's own, and accepts null
            // data.
            if (known)
                DeviceStatusTime::Set(slot, serviceTime);
            return 0;
        }
        if (data == nullptr)
            return KAVIX_ERR_INVAILDPARAM;
        *data = (!known || serviceTime != DeviceStatusTime::Get(slot)) ? 1 : 0;
        return 0;
    }

    // Every code from here on reads the record from the token, and a failed read returns its error
    // before the code is looked at.
    _S_DEV_CONFIG record{};
    record.ulSize = sizeof(record);
    int64_t loaded = Kavix_LoadConfig(channel, &record);
    if (loaded != 0)
        return loaded;

    switch (code) {
    case 1:
        UpdateTokenInfo(channel, 4, 32, data);
        return 0;
    case 2:
        UpdateTokenInfo(channel, 164, 4, data);
        return 0;
    case 3:
        UpdateTokenInfo(channel, 172, 4, data);
        return 0;
    case 4: {
        // The SO PIN state (reference 0x11) must be at least 4 bytes, or this throws.
        static const unsigned char command[] = {0x10, 0xF6, 0x00, 0x11, 0x04};
        channel.RunOrThrow(command, sizeof(command), "Kavix_GetSoPinState");
        if (!channel.GetData(data, 4))
            KAVIX_THROW(KAVIX_ERR_INVAILDDATA, "Kavix_GetSoPinState");
        return 0;
    }
    case 5: {
        static const unsigned char command[] = {0x10, 0xF6, 0x00, 0x10, 0x00};
        int64_t result = channel.Run(command, sizeof(command));
        if (result != 0)
            return result;
        // A PIN state is 4 bytes: a shorter reply is zero-filled to them, a
        // longer one is no PIN state and is not copied.
        const uint32_t size = channel.GetLength();
        if (size > 4)
            return KAVIX_ERR_INVAILDDATA;
        std::memset(data, 0, 4);
        channel.GetData(data, size);
        return 0;
    }
    case 7:
        UpdateTokenInfo(channel, 100, 4, data);
        std::memcpy(RecordAt(&record, kTokenFlags), data, 4);
        return 0;
    case 8: {
        // Only bit 0 of the word's second byte changes, and the other bits come from the token's
        // record. For example, 00 02 with data[0] = 1 becomes 00 03, which is then written back as
        // 4 bytes.
        unsigned char* word = RecordAt(&record, kParam8);
        if (data[0] != 0)
            word[1] |= 0x01;
        else
            word[1] &= 0xFE;
        UpdateTokenInfo(channel, 168, 4, word);
        return 0;
    }
    case 16: {
        uint32_t n;
        std::memcpy(&n, data, 4);
        // The command is E4 26 00 00 n followed by n bytes from data + 4. n was limited to 255
        // before connecting.
        unsigned char command[5 + 255] = {0xE4, 0x26, 0x00, 0x00, uint8_t(n)};
        std::memcpy(command + 5, data + 4, n);
        channel.RunOrThrow(command, 5 + n, "Kavix_E426");
        return 0;
    }
    case 21:
        WriteSetting(channel, 0x01, data[0]);
        return 0;
    case 22:
        WriteSetting(channel, 0x02, data[0]);
        return 0;
    case 23:
        ReadSetting(channel, 0x00, 0x00, 0, 1, data);
        return 0;
    case 24:
        ReadSetting(channel, 0x00, 0x00, 1, 1, data);
        return 0;
    case 25:
        ReadSetting(channel, 0x01, 0x01, 0, 2, data);
        return 0;
    case 26:
        ReadSetting(channel, 0x01, 0x02, 0, 2, data);
        return 0;
    case 203: {
        // data[0] is the length, with the bytes after it. The reply overwrites data in the same
        // form, so the buffer needs room for 256 bytes.
        const uint8_t lc = data[0];
        unsigned char command[5 + 255] = {0xF0, 0xF8, 0x00, 0x02, lc};
        std::memcpy(command + 5, data + 1, lc);
        channel.RunOrThrow(command, 5u + lc, "Kavix_F0F8");
        // The length byte carries at most 255: a longer reply does not fit.
        const uint32_t size = channel.GetLength();
        if (size > 255)
            return KAVIX_ERR_OUTMEMORY;
        data[0] = uint8_t(size);
        channel.GetData(data + 1, size);
        return 0;
    }
    case 302: {
        unsigned char command[13] = {0xF0, 0xF2, 0x00, 0x05, 0x08};
        std::memcpy(command + 5, data, 8);
        // When the record's translation byte is nonzero, the first data byte maps 80→41, 00→42 and
        // 40→43. Any other value is sent unchanged.
        if (*RecordAt(&record, kAlgTranslate) != 0) {
            switch (command[5]) {
            case 0x80: command[5] = 0x41; break;
            case 0x00: command[5] = 0x42; break;
            case 0x40: command[5] = 0x43; break;
            default: break;
            }
        }
        channel.RunOrThrow(command, sizeof(command), "Kavix_F0F2");
        return 0;
    }
    case 301:
        return WriteConfirmSetting(slot, channel, data[0]);
    case 303: {
        // One record byte is widened to a host-order int32 in the range 0–255.
        int32_t value = *RecordAt(&record, kParam303);
        std::memcpy(data, &value, 4);
        return 0;
    }
    case 20: {
        // Deleting a private key needs the user logged in on this connection.
        TrySilentLogin(channel, &record);
        return DeletePrivateKey(slot, channel, data[0]);
    }
    case 121:
        return X_WriteUnlockKey(channel, &record, data);
    case 122:
        return X_UnlockWithKey(channel, &record, data);
    case 409:
        return DeviceSignature(channel, reinterpret_cast<DeviceSignatureRequest*>(data));
    case 410:
        // Reads 1024 bytes of file A316 into data, so the caller's buffer must hold that many. A
        // failure throws its error number.
        if (int64_t result = channel.Kavix_ReadBin(FILE_AREA_410, 0, 1024, data); result != 0)
            ZEL::ZelThrow(result);
        return 0;
    default:
        break;
    }
    // Unknown codes reach this point only after connecting and loading the record.
    KAVIX_THROW(KAVIX_ERR_INVAILDPARAM, "KAVIX_ERR_INVAILDPARAM");
}

} // namespace

extern "C" ZEL_EXPORT int64_t KavixT_ManTokenParam(uint32_t slot, uint32_t code, void* data)
{
    // data is read in the layout of the given code, for example a DeviceSignatureRequest for 409.
    KAVIX_EXPORT_BODY("KavixT_ManTokenParam", { return Parameter(slot, code, static_cast<unsigned char*>(data)); });
}
