// The device configuration record _S_DEV_CONFIG (396 bytes) and the offsets
// other deliverables read it at, plus the configuration load.
#pragma once

#include <cstdint>

extern "C" {
typedef struct _S_DEV_CONFIG {
    uint32_t ulSize;          // 396, set by the caller
    unsigned char data[392];  // device data, addressed by record offset
} S_DEV_CONFIG;
}
static_assert(sizeof(_S_DEV_CONFIG) == 396, "_S_DEV_CONFIG is 396 bytes");

namespace Kavix {

class CKavixSocketIns;

// Record offsets (from the start of the record, size field included).
namespace DevConfig {
enum : uint32_t {
    kSize = 396,
    kInfoBlock = 4,        // the token's information block, up to 128 bytes
    kInfoBlockMax = 128,
    kSerial = 24,          // 16 bytes
    kSerial2 = 40,         // 16 bytes
    kSerial3 = 56,         // 16 bytes
    kAlgTranslate = 82,    // parameter 302 translation switch
    kParam303 = 84,
    kOptions = 132,        // first 18 bytes of A310
    kOptionsSize = 18,
    kOptionVersion = 134,  // 2 bytes; 00 01 switches hashed PINs on
    kDisplayVariant = 136, // 4 characters
    kKeySlots = 140,
    kOptionFlags = 143,
    kUnlockMacSwitch = 147,
    kTokenInfo = 164,      // file A311, 184 bytes
    kTokenInfoSize = 184,
    kTokenInfoSerial = 248,
    kTokenFlags = 264,
    kParam2 = 328,
    kParam8 = 332,
    kParam3 = 336,
    kUserPinState = 388,
    kSoPinState = 392,
};
} // namespace DevConfig

// Option flag bits (record byte 143).
enum : uint8_t {
    OPTION_EXTENDED_SIGNING = 0x04,
    OPTION_INIT_NEEDS_KEY = 0x08,
    OPTION_INIT_KEY_SELECT = 0x10,
    OPTION_HASHED_USER_PIN = 0x20,
    OPTION_HASHED_SO_PIN = 0x40,
};

// Files on the token.
enum : uint16_t {
    FILE_OPTIONS = 0xA310,
    FILE_TOKEN_INFO = 0xA311,
    FILE_DIRECTORY = 0xA312,
    FILE_PRIVATE_BLOCKS = 0xA313,
    FILE_PUBLIC_BLOCKS = 0xA314,
    FILE_AREA_410 = 0xA316,
    FILE_INFO_MAY_BE_ABSENT = 0x5031,
};

inline unsigned char* RecordAt(_S_DEV_CONFIG* record, uint32_t offset)
{
    return reinterpret_cast<unsigned char*>(record) + offset;
}

// Clears the record, sets its size and loads it (Kavix_LoadConfig); drops
// this process's kept copy of the slot's record (ConfigCache).
int64_t Kavix_LoadFreshConfig(CKavixSocketIns& channel, _S_DEV_CONFIG* record);

// Fills the record from the token of the channel's slot. Returns 0 or the
// error number; a failed SELECT of A310 or A311 throws.
int64_t Kavix_LoadConfig(CKavixSocketIns& channel, _S_DEV_CONFIG* record);

} // namespace Kavix
