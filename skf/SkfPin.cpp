// The application's PIN: verification, change, tries left and logout. The
// user PIN of the token is the application's only PIN; the administrator
// PIN type is refused before the token is contacted.
#include "SkfCommon.h"

#include "KavixToken.h"

#include <cstring>

using namespace skf;

namespace {

// The control bytes and digits of the sentinel that asks for a login with
// the PIN the device service keeps (or, failing that, the PIN pad).
const unsigned char kSentinelPin[11] = {0x1B, 0x1D, '4', '7', '2', '9', '5', '8', '1', '6', 0};
// PIN lengths are accepted from 6 to 20 characters, both ends included. The kDefaultPinFlag bit in
// the token flags word is cleared after a successful change and reported back by SKF_GetPINInfo as
// the default-PIN state.
constexpr size_t kMinPin = 6, kMaxPin = 20;
constexpr uint32_t kDefaultPinFlag = 0x80000;

bool PinLengthOk(const char* pin)
{
    // strnlen stops scanning at kMaxPin + 1 characters, so a 21-character or longer string reports
    // 21 and fails without reading its whole length. For example, "12345" gives 5 and fails, and
    // "123456" gives 6 and passes.
    const size_t n = strnlen(pin, kMaxPin + 1);
    return n >= kMinPin && n <= kMaxPin;
}

// Takes the tries-left byte at offset 390 of the device config record. When retries is null or the
// record cannot be loaded, *retries keeps whatever the caller put there.
void StoreTriesLeft(uint32_t slot, ULONG* retries)
{
    _S_DEV_CONFIG record;
    int64_t core = 0;
    if (retries != nullptr && LoadConfig(slot, &record, &core))
        *retries = reinterpret_cast<const unsigned char*>(&record)[390];
}

// A handle resolves only to an application record that has a device, so every caller below can
// dereference app->device without a further check.
ApplicationRecord* Application(HAPPLICATION h)
{
    ApplicationRecord* app = FindAs<ApplicationRecord>(h, Kind::Application);
    return app != nullptr && app->device != nullptr ? app : nullptr;
}

} // namespace

extern "C" {

SKF_API SKF_VerifyPIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN, ULONG* pulRetryCount)
{
    return Run("SKF_VerifyPIN", [&](ZEL::CTrace& trace) -> ULONG {
        trace("hApplication = %p, ulPINType = %u\n", hApplication, ulPINType);
        ApplicationRecord* app = Application(hApplication);
        if (app == nullptr)
            return SAR_INVALIDHANDLEERR;
        if (ulPINType != USER_TYPE)
            return SAR_NOTSUPPORTYETERR;
        if (szPIN == nullptr)
            return SAR_INVALIDPARAMERR;
        if (!DeviceChecks(*app->device))
            return SAR_DEVICE_REMOVED;
        const uint32_t slot = app->device->slot;
        // Starts at SAR_PIN_LEN_RANGE, so a PIN that is neither the sentinel nor 6 to 20
        // characters returns that code without a login attempt. The retry count is still read for
        // it.
        ULONG rv = SAR_PIN_LEN_RANGE;
        // strnlen(…, 11) == 10 proves that 11 bytes are readable. The memcmp then covers the
        // terminator too, so only this exact 10-character string matches.
        if (strnlen(szPIN, 11) == 10 && std::memcmp(szPIN, kSentinelPin, sizeof(kSentinelPin)) == 0) {
            trace("%s\n", "magic pin");
            // The first attempt logs in with no PIN bytes. A result of 0 or one of the four listed
            // codes is final. Any other result falls back to KavixT_LoginEx on the same slot.
            int64_t core = Core([&] { return KavixT_Login(slot, 2, nullptr, 0); });
            const uint32_t c = uint32_t(core);
            if (core == 0 || c == 0xE0110010 || c == 0xE011F001 || c == 0xE011000F || c == 0x8010002E)
                rv = PinCode(core);
            else
                rv = PinCode(Core([&] { return KavixT_LoginEx(slot); }));
        } else if (PinLengthOk(szPIN)) {
            // strlen is bounded here because PinLengthOk already found the terminator within 21
            // bytes.
            const uint32_t n = uint32_t(std::strlen(szPIN));
            // The token core keeps the login (the device service holds the
            // PIN record); the provider's sessions reach the private keys
            // through its silent login, so no copy of the PIN is kept here.
            rv = PinCode(Core([&] {
                return KavixT_Login(slot, 2, reinterpret_cast<const unsigned char*>(szPIN), n);
            }));
        }
        // The tries left are read after failures as well, so a wrong PIN reports the remaining
        // count. They are skipped only when the token is absent.
        if (rv != SAR_TOKEN_ABSENT)
            StoreTriesLeft(slot, pulRetryCount);
        if (pulRetryCount != nullptr)
            trace("rv = %x, *pulRetryCount = %u\n", rv, *pulRetryCount);
        return rv;
    });
}

SKF_API SKF_ChangePIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPin, LPSTR szNewPin,
                      ULONG* pulRetryCount)
{
    return Run("SKF_ChangePIN", [&](ZEL::CTrace&) -> ULONG {
        ApplicationRecord* app = Application(hApplication);
        if (app == nullptr)
            return SAR_INVALIDHANDLEERR;
        if (ulPINType != USER_TYPE)
            return SAR_NOTSUPPORTYETERR;
        if (szOldPin == nullptr || szNewPin == nullptr)
            return SAR_INVALIDPARAMERR;
        if (!DeviceChecks(*app->device))
            return SAR_DEVICE_REMOVED;
        // Both PINs are length-checked before the token is contacted. An out-of-range old or new
        // PIN costs no try.
        if (!PinLengthOk(szOldPin) || !PinLengthOk(szNewPin))
            return SAR_PIN_LEN_RANGE;
        const uint32_t slot = app->device->slot;
        int64_t core = Core([&] {
            return KavixT_ChangePin(slot, 2, reinterpret_cast<const unsigned char*>(szOldPin),
                                    uint32_t(std::strlen(szOldPin)), reinterpret_cast<const unsigned char*>(szNewPin),
                                    uint32_t(std::strlen(szNewPin)));
        });
        ULONG rv = SAR_OK;
        // After a successful change, the default-PIN bit is cleared in the token flags so that
        // SKF_GetPINInfo stops reporting the default PIN. If the config cannot be loaded, the
        // change still returns SAR_OK. If writing the flags fails, SAR_FAIL is returned and the
        // retry count is not stored.
        if (core == 0) {
            _S_DEV_CONFIG record;
            int64_t loaded = 0;
            if (LoadConfig(slot, &record, &loaded)) {
                uint32_t flags = ConfigWord(record, Kavix::DevConfig::kTokenFlags);
                if ((flags & kDefaultPinFlag) != 0) {
                    flags &= ~kDefaultPinFlag;
                    if (Core([&] { return KavixT_ManTokenParam(slot, 7, &flags); }) != 0)
                        return SAR_FAIL;
                }
            }
        } else {
            // Here 0x8010002E becomes SAR_UNKNOWNERR, while SKF_VerifyPIN passes the same code
            // through PinCode.
            rv = uint32_t(core) == 0x8010002E ? ULONG(SAR_UNKNOWNERR) : PinCode(core);
        }
        StoreTriesLeft(slot, pulRetryCount);
        return rv;
    });
}

SKF_API SKF_GetPINInfo(HAPPLICATION hApplication, ULONG ulPINType, ULONG* pulMaxRetryCount,
                       ULONG* pulRemainRetryCount, BOOL* pbDefaultPin)
{
    return Run("SKF_GetPINInfo", [&](ZEL::CTrace& trace) -> ULONG {
        ApplicationRecord* app = Application(hApplication);
        if (app == nullptr)
            return SAR_INVALIDHANDLEERR;
        if (pulMaxRetryCount == nullptr || pulRemainRetryCount == nullptr || pbDefaultPin == nullptr)
            return SAR_INVALIDPARAMERR;
        // The administrator type is answered with the handle error before the generic
        // not-supported check that covers every other non-user type.
        if (ulPINType == ADMIN_TYPE)
            return SAR_INVALIDHANDLEERR;
        if (ulPINType != USER_TYPE)
            return SAR_NOTSUPPORTYETERR;
        _S_DEV_CONFIG record;
        int64_t core = 0;
        if (!LoadConfig(app->device->slot, &record, &core))
            return FailCode(core);
        // Bytes 389 and 390 of the config record give the maximum and remaining tries. The
        // default-PIN state comes from the token flags word.
        const unsigned char* c = reinterpret_cast<const unsigned char*>(&record);
        *pulMaxRetryCount = c[389];
        *pulRemainRetryCount = c[390];
        *pbDefaultPin = BOOL(ConfigWord(record, Kavix::DevConfig::kTokenFlags) & kDefaultPinFlag);
        trace("rv = %x, *pulMaxRetryCount = %u,*pulRemainRetryCount = %u,*pbDefaultPin = %d\n", 0u,
              *pulMaxRetryCount, *pulRemainRetryCount, *pbDefaultPin);
        return SAR_OK;
    });
}

SKF_API SKF_ClearSecureState(HAPPLICATION hApplication)
{
    return Run("SKF_ClearSecureState", [&](ZEL::CTrace&) -> ULONG {
        ApplicationRecord* app = Application(hApplication);
        if (app == nullptr)
            return SAR_INVALIDHANDLEERR;
        // A device record with an empty name fails before any logout is sent.
        if (app->device->name.empty())
            return SAR_FAIL;
        return FailCode(Core([&] { return KavixT_Logout(app->device->slot, 0); }));
    });
}

} // extern "C"
