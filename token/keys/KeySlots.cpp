// Key slot bookkeeping and the small command helpers of the key pair functions.
#include "KeySlots.h"

#include "ButtonConfirm.h"
#include "KavixErrors.h"
#include "KavixSocketIns.h"
#include "Login.h"
#include "ObjectBlocks.h"

#include <cstring>

namespace Kavix {

uint32_t KeySlotCount(const _S_DEV_CONFIG* record)
{
    // The slot count is the raw record byte at DevConfig::kKeySlots, capped at 16 so that every
    // slot has a bit in the usage mask.
    const uint32_t count = reinterpret_cast<const unsigned char*>(record)[DevConfig::kKeySlots];
    return count < KeySlot::kMaxSlots ? count : KeySlot::kMaxSlots;
}

uint32_t FindFreeKeySlot(uint16_t mask, uint32_t count, uint32_t from)
{
    // Slot numbers start at 1, so a `from` of 0 is read as 1. Example: mask 0x0013 (slots 1, 2 and
    // 5 taken), count 8, from 1 returns 3; from 4 returns 4.
    if (from == 0)
        from = 1;
    for (uint32_t k = from; k <= count && k <= KeySlot::kMaxSlots; ++k)
        if ((mask & KeySlotBit(k)) == 0)
            return k;
    return 0;
}

int64_t SilentLogin(CKavixSocketIns& channel, const _S_DEV_CONFIG* record)
{
    return X_VerifyPin(channel, record, 2, nullptr, 0);
}

void TrySilentLogin(CKavixSocketIns& channel, const _S_DEV_CONFIG* record)
{
    // The login result is dropped on purpose; a later command that needs the PIN fails by itself.
    SilentLogin(channel, record);
}

void MarkKeySlots(CKavixSocketIns& channel, CObjectDirectory& directory, uint16_t taken)
{
    // New bits are ORed in, so bits already set stay set; the header is written back right away so
    // the next slot choice sees them.
    directory.SetKeyPairMask(uint16_t(directory.KeyPairMask() | taken));
    WriteObjectDirectory(channel, 0, directory);
}

int64_t ExportPublicPart(CKavixSocketIns& channel, uint8_t part, uint8_t keySlot, unsigned char* out, uint32_t room,
                         uint32_t* length)
{
    const unsigned char command[] = {0xE0, 0xB4, part, keySlot, 0x02, 0x20, 0x00};
    const int64_t result = channel.Run(command, sizeof(command));
    if (result != 0)
        return result;
    // An answer longer than `room` is refused before any copy, so `out` and `*length` stay
    // untouched.
    if (channel.GetLength() > room)
        return KAVIX_ERR_INVAILDDATA;
    *length = channel.GetLength();
    channel.GetData(out, *length);
    return 0;
}

int64_t DeletePrivateKey(uint32_t slot, CKavixSocketIns& channel, uint8_t keySlot)
{
    const unsigned char command[] = {0xE0, 0x44, 0x00, keySlot, 0x00};
    const int64_t status = channel.Execute(command, sizeof(command));
    if (status == SW_SUCCESS)
        return 0;
    // When the token waits for its button, the result is that of the confirmation, not the status.
    if (status == SW_WAIT_BUTTON)
        return _PressKeyConfirm(slot, channel, CONFIRM_KIND_DELETE_KEY, 6);
    return channel.GetErrNo();
}

bool StopsKeyDeletion(int64_t result)
{
    return result == KAVIX_ERR_USER_CANCEL || result == KAVIX_ERR_PINPAD_FAILED || result == KAVIX_ERR_TOKEN_ABSENT;
}

void AppendLength16(std::vector<unsigned char>& command, uint32_t length)
{
    // The high byte comes first (0x0123 gives 01 23); bits above 16 are dropped, so callers check
    // the length beforehand.
    command.push_back(uint8_t(length >> 8));
    command.push_back(uint8_t(length));
}

} // namespace Kavix
