// P11_TOKEN_ slot, token and mechanism information, and the token parameter
// pass-through.
#include "P11TokenApi.h"

#include "KavixToken.h"
#include "P11MechanismTable.h"
#include "P11TokenGuard.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

using namespace Kavix;

namespace {

constexpr char kSlotDescription[] = "Zandoria MPHVX P11";
constexpr char kManufacturer[] = "Zandoria Corporation";
// The most slots the token core lists in one answer.
constexpr uint32_t kSlotRoom = 128;
// Where the token information block lies in the device information record.
constexpr size_t kTokenInfoOffset = 168;
// ORed into every token information block returned, whatever flags the device block carries.
constexpr CK_FLAGS kTokenFlagsAdded = CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED | CKF_LOGIN_REQUIRED;

// These checks hold the memcpy in P11_TOKEN_GetTokenInfo to the layout it assumes: a 160-byte
// block at offset 168 ends at byte 328, which must lie inside _S_DEV_CONFIG.
static_assert(sizeof(P11_TOKEN_INFO_RECORD) == 160, "the token information block is 160 bytes");
static_assert(offsetof(P11_TOKEN_INFO_RECORD, flags) == 96 && offsetof(P11_TOKEN_INFO_RECORD, utcTime) == 144,
              "token information block layout");
static_assert(kTokenInfoOffset + sizeof(P11_TOKEN_INFO_RECORD) <= sizeof(_S_DEV_CONFIG), "block inside the record");

// Copies text into a fixed field and zero-fills the rest.
template <size_t N> void FillField(CK_UTF8CHAR (&field)[N], const char* text)
{
    // Zeroes first, then copies at most N bytes with no terminator, so a text of N bytes or more
    // fills the field and is cut off; e.g. a 20-character text in a 32-byte field leaves 12 zero
    // bytes.
    std::memset(field, 0, N);
    std::memcpy(field, text, std::min(N, std::strlen(text)));
}

} // namespace

extern "C" {

// A null list makes this a size query that only sets *count. With a list, a count smaller than the
// slots found gets the needed count and KAVIX_ERR_P11_BUFFER_TOO_SMALL; e.g. 3 slots and *count 2
// leave *count 3 and the list untouched.
ZEL_EXPORT CK_RV P11_TOKEN_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR list, CK_ULONG_PTR count)
{
    return P11Guard("P11_TOKEN_GetSlotList", "P11_TOKEN_GetSlotList", P11_GUARD_LOG_SUCCESS, __LINE__,
                    [&]() -> int64_t {
                        P11_REQUIRE(count);
                        uint32_t slots[kSlotRoom] = {};
                        uint32_t n = kSlotRoom;
                        const int64_t result = KavixT_GetSlotList(tokenPresent, slots, &n);
                        if (result != 0)
                            return result;
                        // Caps n at the local array, so an answer claiming more than 128 slots
                        // reports and copies only 128.
                        n = std::min(n, kSlotRoom);
                        if (list != nullptr) {
                            if (*count < n) {
                                *count = n;
                                return KAVIX_ERR_P11_BUFFER_TOO_SMALL;
                            }
                            for (uint32_t i = 0; i < n; ++i)
                                list[i] = slots[i];
                        }
                        *count = n;
                        return 0;
                    });
}

ZEL_EXPORT CK_RV P11_TOKEN_GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info)
{
    // The device query's line names the slot list; unknown failures are
    // logged as the global event handler's.
    return P11Guard("P11_TOKEN_GetSlotList", "DoGlobalEvent", P11_GUARD_LOG_SUCCESS, __LINE__, [&]() -> int64_t {
        P11_REQUIRE(info);
        FillField(info->slotDescription, kSlotDescription);
        FillField(info->manufacturerID, kManufacturer);
        info->hardwareVersion = CK_VERSION{0, 0};
        info->firmwareVersion = CK_VERSION{0, 0};
        // The presence flag is added only when the device query succeeds, and the query's failure
        // code becomes the call's result, so an unanswered query is reported as an error rather
        // than as an empty slot.
        info->flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT; // until the token answers
        _S_DEV_CONFIG record{};
        record.ulSize = sizeof(record);
        const int64_t result = KavixT_GetDeviceInfo(P11Narrow(slot), 0xE0000, &record);
        if (result == 0)
            info->flags |= CKF_TOKEN_PRESENT;
        return result;
    });
}

ZEL_EXPORT CK_RV P11_TOKEN_GetTokenInfo(CK_SLOT_ID slot, P11_TOKEN_INFO_RECORD* tokenInfo, _S_DEV_CONFIG* device)
{
    P11_TOKEN_GUARD("P11_TOKEN_GetTokenInfo", {
        P11_REQUIRE(device);
        device->ulSize = sizeof(_S_DEV_CONFIG);
        int64_t result = 0;
        try {
            // A thrown code of 0 becomes KAVIX_ERR_FAILED, so a query that threw never returns
            // success.
            result = KavixT_GetDeviceInfo(P11Narrow(slot), 0xE0000, device);
        } catch (const ZEL::CZelException& e) {
            // The block is copied whatever the query answered.
            result = e.GetCode() != 0 ? e.GetCode() : int64_t(KAVIX_ERR_FAILED);
        }
        if (tokenInfo != nullptr) {
            // Takes the 160 bytes at offset 168 of whatever the device record holds after the
            // query, even when it failed; tokenInfo is optional, device is required.
            std::memcpy(tokenInfo, reinterpret_cast<const unsigned char*>(device) + kTokenInfoOffset,
                        sizeof(*tokenInfo));
            tokenInfo->flags |= uint32_t(kTokenFlagsAdded);
        }
        return result;
    });
}

ZEL_EXPORT CK_RV P11_TOKEN_GetMechanismList(CK_SLOT_ID, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count)
{
    // *count is saved before it is overwritten with the table size. A null list is a size query,
    // and a short list gets KAVIX_ERR_OUTMEMORY with *count already telling the size needed.
    P11_TOKEN_GUARD("P11_TOKEN_GetMechanismList", {
        P11_REQUIRE(count);
        const CK_ULONG room = *count;
        *count = kP11MechanismCount;
        if (list == nullptr)
            return 0;
        if (room < kP11MechanismCount)
            return KAVIX_ERR_OUTMEMORY;
        const P11MechanismEntry* table = P11Mechanisms();
        for (size_t i = 0; i < kP11MechanismCount; ++i)
            list[i] = table[i].type;
        return 0;
    });
}

// Only mechanisms in the shared table are known, and the slot is ignored, so every slot reports
// the same sizes and flags.
ZEL_EXPORT CK_RV P11_TOKEN_GetMechanismInfo(CK_SLOT_ID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info)
{
    P11_TOKEN_GUARD("P11_TOKEN_GetMechanismInfo", {
        P11_REQUIRE(info);
        const P11MechanismEntry* entry = FindP11Mechanism(type);
        if (entry == nullptr)
            return KAVIX_ERR_P11_MECHANISM_INVALID;
        info->ulMinKeySize = entry->minKeySize;
        info->ulMaxKeySize = entry->maxKeySize;
        info->flags = entry->flags;
        return 0;
    });
}

// The code and value go to the token unchanged; value is not checked for null here.
ZEL_EXPORT CK_RV P11_TOKEN_ManTokenParam(CK_SLOT_ID slot, CK_ULONG code, void* value)
{
    P11_TOKEN_GUARD("P11_TOKEN_ManTokenParam", {
        return KavixT_ManTokenParam(P11Narrow(slot), P11Narrow(code), value);
    });
}

} // extern "C"
