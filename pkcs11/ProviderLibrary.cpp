// Library start and end, library, slot, token and mechanism information,
// token initialisation and slot events.
#include "MechanismList.h"
#include "Provider.h"
#include "ProviderProcess.h"
#include "TraceLineGroup.h"
#include "SessionList.h"

#include "DeviceConfig.h"
#include "DeviceEvents.h"
#include "KavixToken.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

using namespace p11;

namespace {

// Implements the library-level PKCS#11 entry points on top of the device service's P11_TOKEN_
// calls: start and end, information about the library, slots, tokens and mechanisms, token
// initialisation and the slot-event wait. Each entry runs inside RunEntry with a trace, and
// ErrToP11ErrConvert turns the service's codes into PKCS#11 return values. g_initialized counts
// C_Initialize calls, and only the last matching C_Finalize tears the library down. C_Initialize
// and C_WaitForSlotEvent share g_reportedSlots, a sorted snapshot of the present slots. A token
// that comes or goes without a service event therefore still shows up as a slot event.
constexpr uint32_t kEventTokenLeft = 2;
constexpr uint32_t kEventCertificatesChanged = 101;
constexpr uint32_t kEventTokenInitialised = 102;

// The present tokens as the slot-event wait last reported them: a token
// that appears or goes without an event of the service (the service itself
// started or stopped) is reported from the difference.
std::vector<CK_SLOT_ID> g_reportedSlots;

// The code the service's wait returns when no event is pending. The wait loop treats it as
// "nothing yet", not as a failure. It is also the starting value of code when the service does not
// answer.
constexpr CK_RV kNoEvent = 0xE0110062;

// The present tokens, sorted; false when the service did not list them.
bool PresentSlots(std::vector<CK_SLOT_ID>* present)
{
    // Room for at most 128 slots. count goes in as that room and comes back as the number the
    // service listed, and it is clamped again before copying.
    CK_SLOT_ID slots[128];
    CK_ULONG count = 128;
    if (P11_TOKEN_GetSlotList(CK_TRUE, slots, &count) != 0)
        return false;
    present->assign(slots, slots + std::min<CK_ULONG>(count, 128));
    // Sorted because SlotDifference uses std::set_symmetric_difference, which needs both ranges
    // sorted.
    std::sort(present->begin(), present->end());
    return true;
}

// A slot present in one list and not the other; false when they agree.
bool SlotDifference(const std::vector<CK_SLOT_ID>& a, const std::vector<CK_SLOT_ID>& b, CK_SLOT_ID* slot)
{
    std::vector<CK_SLOT_ID> changed;
    // Collects the slots that are in exactly one list. For example, a = {1, 3} and b = {3, 4} give
    // {1, 4}, and slot 1 is returned. Only the first is returned; the caller then adopts the whole
    // new list, so the other changed slots raise no event of their own.
    std::set_symmetric_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(changed));
    if (changed.empty())
        return false;
    *slot = changed.front();
    return true;
}

// Runs wait with Lock() released, so that other threads keep working (and
// C_Finalize can end the library) while this one waits.
template <typename Wait> void Unlocked(Wait&& wait)
{
    // The wait may last: the lines so far go out now.
    ZEL::CTraceLineGroup::FlushThread();
    // The lock is released for letGo's scope and taken back when it ends. The catch keeps an
    // exception from wait inside this function, so the caller goes on with whatever state wait
    // left behind, such as code still equal to kNoEvent.
    LockLetGo letGo;
    try {
        wait();
    } catch (...) {
    }
}

} // namespace

extern "C" {

CK_RV C_Initialize(CK_VOID_PTR pInitArgs)
{
    return RunEntry(__FILE__, __LINE__, "C_Initialize", [&](ZEL::CTrace& trace) -> CK_RV {
        trace("para = %p\n", pInitArgs);
        // A null pInitArgs is accepted as-is. When arguments are given, pReserved must be null.
        if (pInitArgs != nullptr) {
            const auto* args = static_cast<const CK_C_INITIALIZE_ARGS*>(pInitArgs);
            if (args->pReserved != nullptr)
                return CKR_ARGUMENTS_BAD;
            // Counts the mutex callbacks given; only none or all four pass. For example,
            // CreateMutex and LockMutex alone give 2, which is CKR_ARGUMENTS_BAD.
            const int given = (args->CreateMutex != nullptr) + (args->DestroyMutex != nullptr) +
                              (args->LockMutex != nullptr) + (args->UnlockMutex != nullptr);
            if (given != 0 && given != 4)
                return CKR_ARGUMENTS_BAD;
        }
        // Runs on every C_Initialize, including nested ones that only raise the count.
        RegisterForkHandlers();
        // Only the first call (count 0 before the increment) opens the context and takes the slot
        // snapshot. Later calls return CKR_OK at once, and each needs its own C_Finalize.
        if (g_initialized++ != 0)
            return CKR_OK;
        // Without a device service the library still starts: no slots until
        // the service answers, and then the context is opened.
        OpenContext(trace);
        // The cache clean's result is traced only; it never changes the return value.
        trace("P11_TOKEN_CleanCache rv=%08lx\n", ErrToP11ErrConvert(P11_TOKEN_CleanCache(0, 3)));
        // This is the baseline for slot events: tokens present at start are never reported as
        // arrivals. If the listing fails, the baseline stays empty, and every token present later
        // is reported once through the slot-list comparison.
        g_reportedSlots.clear();
        PresentSlots(&g_reportedSlots);
        return CKR_OK;
    });
}

CK_RV C_Finalize(CK_VOID_PTR pReserved)
{
    return RunEntry(__FILE__, __LINE__, "C_Finalize", [&](ZEL::CTrace& trace) -> CK_RV {
        P11_REQUIRE_INIT();
        P11_REQUIRE_ARG(pReserved == nullptr);
        // Only the call that brings the count to zero tears anything down. After two C_Initialize
        // calls, the first C_Finalize just returns CKR_OK. Reaching zero also makes a pending
        // C_WaitForSlotEvent return CKR_CRYPTOKI_NOT_INITIALIZED at its next ended() check.
        if (--g_initialized != 0)
            return CKR_OK;
        Sessions().Empty();
        CloseContext(trace);
        return CKR_OK;
    });
}

CK_RV C_GetInfo(CK_INFO_PTR pInfo)
{
    return RunEntry(__FILE__, __LINE__, "C_GetInfo", [&](ZEL::CTrace&) -> CK_RV {
        P11_REQUIRE_INIT();
        P11_REQUIRE_ARG(pInfo != nullptr);
        // Zeroes the whole structure, so every field not set below, including the version bytes,
        // starts at 0.
        std::memset(pInfo, 0, sizeof(*pInfo));
        pInfo->cryptokiVersion = {2, 1};
        // The texts are copied without a terminator. The padding loops below start at exactly the
        // copied lengths, 20 and 16, so changing a text means changing its loop's start as well.
        std::memcpy(pInfo->manufacturerID, "Zandoria Corporation", 20);
        std::memcpy(pInfo->libraryDescription, "Cryptoki Library", 16);
        // PKCS#11 text fields are blank-padded.
        for (size_t i = 20; i < sizeof(pInfo->manufacturerID); ++i)
            pInfo->manufacturerID[i] = ' ';
        for (size_t i = 16; i < sizeof(pInfo->libraryDescription); ++i)
            pInfo->libraryDescription[i] = ' ';
        pInfo->flags = 0;
        pInfo->libraryVersion = {2, 0};
        return CKR_OK;
    });
}

CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount)
{
    return RunEntry(__FILE__, __LINE__, "C_GetSlotList", [&](ZEL::CTrace& trace) -> CK_RV {
        P11_REQUIRE_INIT();
        P11_REQUIRE_ARG(pulCount != nullptr);
        // Passed straight to the service with the caller's buffer and count.
        const CK_RV code = P11_TOKEN_GetSlotList(tokenPresent, pSlotList, pulCount);
        // A failure while the service does not answer becomes an empty list with CKR_OK. A failure
        // while it does answer is converted and returned.
        if (code != 0 && !ServiceAnswers()) {
            // No device service (yet): no slots; they appear once it runs.
            trace("C_GetSlotList no device service\n");
            *pulCount = 0;
            return CKR_OK;
        }
        if (code == 0) {
            // A successful listing shows the service is up, so the context is opened here in case
            // C_Initialize ran before the service. The listed ids are noted only when the caller
            // passed a buffer; a count-only call carries no ids.
            OpenContext(trace);
            if (pSlotList != nullptr)
                NoteListedSlots(pSlotList, *pulCount);
        }
        const CK_RV rv = ErrToP11ErrConvert(code);
        if (rv == CKR_OK && pSlotList != nullptr)
            for (CK_ULONG i = 0; i < *pulCount; ++i)
                trace("C_GetSlotList SlotID=%ld\n", long(pSlotList[i]));
        return rv;
    });
}

CK_RV C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo)
{
    return RunEntry(__FILE__, __LINE__, "C_GetSlotInfo", [&](ZEL::CTrace& trace) -> CK_RV {
        P11_REQUIRE_INIT();
        P11_REQUIRE_ARG(pInfo != nullptr);
        trace("C_GetSlotInfo SlotID=%lu\n", slotID);
        // A slot the provider has never known is invalid. A known slot whose token is gone still
        // gets a description.
        const SlotStatus status = StatusOfSlot(slotID);
        if (status == SlotStatus::Unknown)
            return CKR_SLOT_ID_INVALID;
        // info is zeroed so that, if the service fails, its text fields become all blanks and its
        // flags 0 before the fallback below.
        CK_SLOT_INFO info;
        std::memset(&info, 0, sizeof(info));
        const CK_RV code = P11_TOKEN_GetSlotInfo(slotID, &info);
        // The service lists plugged-in tokens only; a slot listed before
        // whose token was pulled is a slot without a token (its sessions
        // are over).
        if (status == SlotStatus::TokenAbsent)
            CloseSessionsOfAbsentTokens(trace);
        const CK_RV rv = ErrToP11ErrConvert(code);
        trace("P11_TOKEN_GetSlotInfo rv=%08lx\n", rv);
        // Text fields blank-padded, as clients print them.
        for (CK_UTF8CHAR& c : info.slotDescription)
            if (c == 0)
                c = ' ';
        for (CK_UTF8CHAR& c : info.manufacturerID)
            if (c == 0)
                c = ' ';
        // On a service failure, the slot is still described as a removable hardware slot without
        // CKF_TOKEN_PRESENT. The call then answers CKR_OK, and the failure appears only in the
        // trace.
        if (rv != CKR_OK)
            info.flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;
        // The versions are fixed at 1.0, whatever the service reported.
        info.hardwareVersion = {1, 0};
        info.firmwareVersion = {1, 0};
        *pInfo = info;
        return CKR_OK;
    });
}

CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo)
{
    return RunEntry(__FILE__, __LINE__, "C_GetTokenInfo", [&](ZEL::CTrace& trace) -> CK_RV {
        P11_REQUIRE_INIT();
        P11_REQUIRE_ARG(pInfo != nullptr);
        trace("C_GetTokenInfo SlotID=%lu\n", slotID);
        P11_TOKEN_INFO_RECORD record;
        S_DEV_CONFIG device;
        std::memset(&record, 0, sizeof(record));
        std::memset(&device, 0, sizeof(device));
        const CK_RV code = P11_TOKEN_GetTokenInfo(slotID, &record, &device);
        // RequireToken decides the answer: its own error, for example for a slot without a token,
        // wins. If it finds the slot in order, the service's converted code is returned instead.
        if (code != 0) {
            // A slot whose token is gone (the service no longer lists it) has
            // no token information.
            const CK_RV slotRv = RequireToken(slotID);
            return slotRv != CKR_OK ? slotRv : ErrToP11ErrConvert(code);
        }
        CK_TOKEN_INFO info;
        std::memset(&info, 0, sizeof(info));
        // Copies exactly the CK_TOKEN_INFO field widths (32, 32, 16 and 16 bytes), so each record
        // field must hold at least that many bytes.
        std::memcpy(info.label, record.label, 32);
        std::memcpy(info.manufacturerID, record.manufacturerID, 32);
        std::memcpy(info.model, record.model, 16);
        std::memcpy(info.serialNumber, record.serialNumber, 16);
        // Every NUL becomes a blank, not only trailing ones. For example, "AB\0C" becomes "AB C".
        for (CK_UTF8CHAR* field : {info.label, info.manufacturerID})
            for (size_t i = 0; i < 32; ++i)
                if (field[i] == 0)
                    field[i] = ' ';
        for (CK_UTF8CHAR* field : {info.model, info.serialNumber})
            for (size_t i = 0; i < 16; ++i)
                if (field[i] == 0)
                    field[i] = ' ';
        info.ulMaxPinLen = record.ulMaxPinLen;
        info.ulMinPinLen = record.ulMinPinLen;
        info.ulTotalPublicMemory = record.ulTotalPublicMemory;
        info.ulFreePublicMemory = record.ulFreePublicMemory;
        info.ulTotalPrivateMemory = record.ulTotalPrivateMemory;
        info.ulFreePrivateMemory = record.ulFreePrivateMemory;
        // utcTime is copied as is, without any NUL-to-blank padding.
        std::memcpy(info.utcTime, record.utcTime, 16);
        // The provider sets no limit on sessions.
        info.ulMaxSessionCount = CK_EFFECTIVELY_INFINITE;
        info.ulMaxRwSessionCount = CK_EFFECTIVELY_INFINITE;
        // The session counts come from this process's session list, not from the service.
        info.ulSessionCount = Sessions().Count(slotID);
        info.ulRwSessionCount = Sessions().RwCount(slotID);
        info.hardwareVersion = {1, 0};
        info.firmwareVersion = {1, 0};
        // The flags are a fixed set, not taken from record.
        info.flags = CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED | CKF_SO_PIN_LOCKED;
        *pInfo = info;
        return CKR_OK;
    });
}

CK_RV C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList, CK_ULONG_PTR pulCount)
{
    return RunEntry(__FILE__, __LINE__, "C_GetMechanismList", [&](ZEL::CTrace& trace) -> CK_RV {
        P11_REQUIRE_INIT();
        P11_REQUIRE_ARG(pulCount != nullptr);
        trace("C_GetMechanismList SlotID=%lx\n", slotID);
        // The mechanism list is only given for a slot with a token. Every such slot gets the same
        // list.
        const CK_RV slotRv = RequireToken(slotID);
        if (slotRv != CKR_OK)
            return slotRv;
        size_t count = 0;
        const MechanismEntry* all = Mechanisms(&count);
        // The caller's room is read before *pulCount is overwritten with the count needed. For
        // example, room 5 with 12 mechanisms gives *pulCount = 12 and CKR_BUFFER_TOO_SMALL, with
        // nothing written. A null list is the size query.
        const CK_ULONG room = *pulCount;
        *pulCount = count;
        if (pMechanismList == nullptr)
            return CKR_OK;
        if (room < count)
            return CKR_BUFFER_TOO_SMALL;
        for (size_t i = 0; i < count; ++i)
            pMechanismList[i] = all[i].type;
        return CKR_OK;
    });
}

CK_RV C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo)
{
    return RunEntry(__FILE__, __LINE__, "C_GetMechanismInfo", [&](ZEL::CTrace&) -> CK_RV {
        P11_REQUIRE_INIT();
        P11_REQUIRE_ARG(pInfo != nullptr);
        const CK_RV slotRv = RequireToken(slotID);
        if (slotRv != CKR_OK)
            return slotRv;
        // The answer comes from the static mechanism table, so it is the same for every slot with
        // a token.
        const MechanismEntry* entry = FindMechanism(type);
        if (entry == nullptr)
            return CKR_MECHANISM_INVALID;
        pInfo->ulMinKeySize = entry->minKeySize;
        pInfo->ulMaxKeySize = entry->maxKeySize;
        pInfo->flags = entry->flags;
        return CKR_OK;
    });
}

CK_RV C_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, CK_UTF8CHAR_PTR pLabel)
{
    return RunEntry(__FILE__, __LINE__, "C_InitToken", [&](ZEL::CTrace& trace) -> CK_RV {
        P11_REQUIRE_INIT();
        // A null pPin passes only with length 0, and that length is then refused by the range
        // check below.
        P11_REQUIRE_ARG(pLabel != nullptr && (pPin != nullptr || ulPinLen == 0));
        // Any session of this process on the slot blocks initialisation.
        if (Sessions().Count(slotID) != 0)
            return CKR_SESSION_EXISTS;
        // The PIN length must be 6 to 20 inclusive. For example, 5 and 21 both give
        // CKR_PIN_LEN_RANGE.
        if (ulPinLen < 6 || ulPinLen > 20)
            return CKR_PIN_LEN_RANGE;
        trace("C_InitToken pin length=%lu\n", ulPinLen);
        S_DEV_INITINFO record;
        std::memset(&record, 0, sizeof(record));
        record.size = sizeof(record);
        record.reserved1 = 0xFFFFFFFF;
        record.reserved2 = 0xFFFFFFFF;
        record.userPinLength = uint32_t(ulPinLen);
        // The PIN given is passed to the service as the user PIN, without being copied.
        record.userPin = pPin;
        // The label is always taken as 32 bytes, the width of a PKCS#11 token label. pLabel must
        // therefore point to 32 readable bytes; nothing here pads or copies it.
        record.labelLength = 32;
        record.label = pLabel;
        return ErrToP11ErrConvert(P11_TOKEN_InitToken(slotID, &record));
    });
}

CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved)
{
    return RunEntry(__FILE__, __LINE__, "C_WaitForSlotEvent", [&](ZEL::CTrace& trace) -> CK_RV {
        P11_REQUIRE_INIT();
        P11_REQUIRE_ARG(pSlot != nullptr && pReserved == nullptr);
        trace("C_WaitForSlotEvents flags:%lx\n", flags);
        // ended() turns true once the count reaches zero or g_finalizations moves from this
        // snapshot. A C_Finalize during an unlocked wait therefore ends the call even if
        // C_Initialize ran again in the meantime.
        const unsigned generation = g_finalizations;
        const bool block = (flags & CKF_DONT_BLOCK) == 0;
        const auto ended = [&] { return g_initialized == 0 || g_finalizations != generation; };
        // The service's own wait lasts up to 2 s: a blocking wait goes on
        // until an event or C_Finalize.
        for (;;) {
            if (ended())
                return CKR_CRYPTOKI_NOT_INITIALIZED;
            // Checked on each pass, so the loop follows the service as it starts and stops.
            const bool service = ServiceAnswers();
            KAVIX_EVENT_INFO event;
            std::memset(&event, 0, sizeof(event));
            CK_RV code = kNoEvent;
            if (service) {
                OpenContext(trace);
                // Events already posted come first, before the slot list is compared.
                code = P11_TOKEN_WaitEvent(CKF_DONT_BLOCK, 0, &event);
                std::vector<CK_SLOT_ID> present;
                CK_SLOT_ID changed = 0;
                // The present list is compared only when no event is pending. For example,
                // reported {1, 2} and present {2} return slot 1, and the snapshot becomes {2}.
                if (code == kNoEvent && PresentSlots(&present) && SlotDifference(g_reportedSlots, present, &changed)) {
                    // A token that came or went with the service itself.
                    g_reportedSlots = present;
                    CloseSessionsOfAbsentTokens(trace);
                    *pSlot = changed;
                    trace("C_WaitForSlotEvents slot list changed slotID:%lx\n", changed);
                    return CKR_OK;
                }
                // Only a blocking call waits, unlocked and with the caller's flags. If that wait
                // also ends with kNoEvent, the loop starts over at once without sleeping.
                if (code == kNoEvent && block)
                    Unlocked([&] { code = P11_TOKEN_WaitEvent(flags, 0, &event); });
            } else if (!g_reportedSlots.empty()) {
                // The service stopped: its tokens are gone.
                const CK_SLOT_ID gone = g_reportedSlots.front();
                // Only the first reported slot is returned. The whole list is dropped, so the
                // other tokens raise no separate event.
                g_reportedSlots.clear();
                CloseSessionsOfAbsentTokens(trace);
                *pSlot = gone;
                return CKR_OK;
            }
            // Checked again because the lock was released during the wait, and C_Finalize may have
            // run meanwhile.
            if (ended())
                return CKR_CRYPTOKI_NOT_INITIALIZED;
            if (code == 0) {
                *pSlot = event.slotId;
                if (event.type == kEventTokenLeft) {
                    // Every session of a slot whose token left is closed before the event is
                    // returned.
                    Sessions().CloseAll(event.slotId);
                    trace("C_WaitForSlotEvents token left slotID:%lx\n", CK_ULONG(event.slotId));
                }
                // A change of certificates or a token initialisation also ends that slot's
                // sessions, so clients reopen them and see fresh objects.
                if (event.type == kEventCertificatesChanged || event.type == kEventTokenInitialised) {
                    Sessions().CloseAll(event.slotId);
                    trace("C_WaitForSlotEvents CertUpdate slotID:%lx\n", CK_ULONG(event.slotId));
                }
                std::vector<CK_SLOT_ID> now;
                // The snapshot is renewed after each service event, so the next call's comparison
                // does not report the same change a second time. If the listing fails, the old
                // snapshot stays.
                if (PresentSlots(&now))
                    g_reportedSlots = now;
                trace("C_WaitForSlotEvents rv:0 slotID:%lx\n", CK_ULONG(event.slotId));
                return CKR_OK;
            }
            // Without blocking, the poll's converted code is returned, also when no event was
            // pending or the service did not answer.
            if (!block) {
                const CK_RV rv = ErrToP11ErrConvert(code);
                trace("C_WaitForSlotEvents rv:%08lX\n", rv);
                return rv;
            }
            // No service, or it failed: look again shortly.
            if (!service || code != kNoEvent)
                Unlocked([] { std::this_thread::sleep_for(std::chrono::milliseconds(250)); });
        }
    });
}

} // extern "C"
