// The bank adapter's operations over the token core, which it loads at run
// time from the application directory: finding the one token, reading its
// serial number, verifying, changing and forgetting the PIN, initialising.
#pragma once

#include "UsbKeyToolToBank.h"

#include <cstdint>

struct _S_DEV_CONFIG;

namespace Bank {

enum : int {
    BANK_OK = 0,
    BANK_CHANGE_FAILED = 1,
    BANK_CHANGE_CANCELLED = 2,
    BANK_NO_TOKEN = -2,
    BANK_SEVERAL_TOKENS = -3,
    BANK_TOKEN_ERROR = -4,
    BANK_INIT_FAILED = -6,
    BANK_EMPTY_SERIAL = -106,
};

class MPHVXVYRTool : public UsbKeyToolToBank {
public:
    MPHVXVYRTool();

    int GetVersion(char* buffer, int* length);
    int GetKeySN(char* buffer, int* length);
    int InitKey(int mode);
    int VerifyPIN();
    int ChangePIN();
    int clearPIN(const char* serialNumber);
    int GetLastErrCode() const { return m_lastError; }
    void SetLastErrCode(int code) { m_lastError = code; }

private:
    using GetSlotListFn = int64_t (*)(int, uint32_t*, uint32_t*);
    using GetDeviceInfoFn = int64_t (*)(uint32_t, uint32_t, _S_DEV_CONFIG*);
    using ManTokenParamFn = int64_t (*)(uint32_t, uint32_t, void*);
    using LoginExFn = int64_t (*)(uint32_t);

    // The slot of the one token present, or a negative adapter code.
    int64_t FindToken();
    // The device information of the slot; false on any error.
    bool ReadDeviceInfo(uint32_t slot, _S_DEV_CONFIG* record);
    int Keep(int code) { return m_lastError = code; }

    GetSlotListFn m_getSlotList = nullptr;
    GetDeviceInfoFn m_getDeviceInfo = nullptr;
    ManTokenParamFn m_manTokenParam = nullptr;
    LoginExFn m_loginEx = nullptr;
    int m_lastError = 0;
};

} // namespace Bank
