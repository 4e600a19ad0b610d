// SKF devices, the application and handles: listing and connecting tokens,
// device information, the one application, closing handles and random bytes.
#include "SkfCommon.h"

#include "KavixToken.h"

#include <cstdio>
#include <cstring>

using namespace skf;

namespace {

// Each buffer that takes a %553s word in SKF_ConnectDev is this plus one byte, so the length check
// before sscanf keeps every scanned word inside its buffer.
constexpr size_t kMaxDeviceName = 553;
// SKF_OpenApplication only checks the application name against this length; it never compares the
// name with kAppName.
constexpr size_t kMaxAppName = 263;

// "Zandoria Token <slot> <serial>" for every present token, each ended by a
// zero, with one more zero at the end (nothing at all without a token).
ULONG PresentList(Bytes* list)
{
    // Cleared first, so every early return leaves an empty list: a core failure or zero slots
    // gives SAR_OK with no bytes at all, not even the final zero.
    list->clear();
    uint32_t slots[128] = {};
    // In-out: the capacity of slots going in, the number of slots the core reports coming out.
    uint32_t count = 128;
    int64_t core = Core([&] { return KavixT_GetSlotList(1, slots, &count); });
    // Only this one core code is reported as an absent token; any other core failure is treated as
    // "no present token" and returns SAR_OK.
    if (uint32_t(core) == 0x8010002E)
        return SAR_TOKEN_ABSENT;
    if (core != 0 || count == 0)
        return SAR_OK;
    // The core may report more slots than the array holds; only the first 128 are listed.
    if (count > 128)
        count = 128;
    for (uint32_t i = 0; i < count; ++i) {
        _S_DEV_CONFIG record;
        // One unreadable slot configuration aborts the whole list with the core's code, as mapped
        // by FailCode.
        if (!LoadConfig(slots[i], &record, &core))
            return FailCode(core);
        char name[64];
        // snprintf cuts the name to 63 characters. For example, slot 3 with serial "ABC" gives
        // kDeviceWord, " 3 ABC".
        std::snprintf(name, sizeof(name), "%s %u %s", kDeviceWord, slots[i], ConfigSerial(record).c_str());
        // strlen + 1 copies the terminating zero too, which builds the zero-separated
        // multi-string.
        list->insert(list->end(), name, name + std::strlen(name) + 1);
    }
    list->push_back(0);
    return SAR_OK;
}

} // namespace

extern "C" {

SKF_API SKF_EnumDev(BOOL bPresent, LPSTR szNameList, ULONG* pulSize)
{
    return Run("SKF_EnumDev", [&](ZEL::CTrace& trace) -> ULONG {
        if (pulSize == nullptr)
            return SAR_INVALIDPARAMERR;
        Bytes list;
        // With bPresent zero, all 128 slot names are listed without asking the core. These names
        // carry no serial.
        if (bPresent == 0) {
            for (int slot = 0; slot < 128; ++slot) {
                char name[32];
                std::snprintf(name, sizeof(name), "%s %d", kDeviceWord, slot);
                list.insert(list.end(), name, name + std::strlen(name) + 1);
            }
            list.push_back(0);
        } else {
            ULONG rv = PresentList(&list);
            if (rv != SAR_OK)
                return rv;
        }
        trace("bPresent = %d, size = %u\n", bPresent, unsigned(list.size()));
        return PutOut(list.data(), list.size(), szNameList, pulSize);
    });
}

SKF_API SKF_ConnectDev(LPSTR szName, DEVHANDLE* phDev)
{
    return Run("SKF_ConnectDev", [&](ZEL::CTrace& trace) -> ULONG {
        if (szName == nullptr || phDev == nullptr)
            return SAR_INVALIDPARAMERR;
        *phDev = nullptr;
        // Overlong names are rejected before sscanf, so no scanned word can outgrow its 554-byte
        // buffer.
        if (strnlen(szName, kMaxDeviceName + 1) > kMaxDeviceName)
            return SAR_INVALIDPARAMERR;
        char word1[kMaxDeviceName + 1] = {}, word2[kMaxDeviceName + 1] = {}, serial[kMaxDeviceName + 1] = {};
        int slotInName = 0;
        // All four fields must parse, otherwise the result is SAR_FAIL. The device is then found
        // by serial, as shown below.
        if (std::sscanf(szName, "%553s %553s %d %553s", word1, word2, &slotInName, serial) != 4)
            return SAR_FAIL;
        // Only the first 16 characters of the serial are compared. For example,
        // "0123456789ABCDEFXY" is matched as "0123456789ABCDEF".
        const std::string wanted(serial, strnlen(serial, 16));
        trace("szName = %s\n", szName);
        uint32_t slots[128] = {};
        uint32_t count = 128;
        int64_t core = Core([&] { return KavixT_GetSlotList(1, slots, &count); });
        // Unlike PresentList, any core failure here, including an absent token, is returned
        // through FailCode.
        if (core != 0)
            return FailCode(core);
        for (uint32_t i = 0; i < count && i < 128; ++i) {
            _S_DEV_CONFIG record;
            if (!LoadConfig(slots[i], &record, &core))
                return FailCode(core);
            // The first slot whose configured serial matches wins. If none matches, the loop ends
            // in SAR_FAIL.
            if (ConfigSerial(record) != wanted)
                continue;
            unsigned char devName[266] = {};
            // The core is offered 256 bytes of the 266-byte buffer, and the copy below also clamps
            // to 256.
            uint32_t length = 256;
            core = Core([&] { return KavixT_GetDevName(slots[i], devName, &length); });
            if (core != 0)
                return FailCode(core);
            // The handle belongs to the slot where the serial was found.
            auto device = std::make_unique<DeviceRecord>();
            device->slot = slots[i];
            device->name = szName;
            device->serial = wanted;
            device->tokenDevName.assign(devName, devName + std::min<uint32_t>(length, 256));
            *phDev = AddHandle(std::move(device), nullptr);
            trace("slot = %u\n", slots[i]);
            return SAR_OK;
        }
        return SAR_FAIL;
    });
}

SKF_API SKF_DisConnectDev(DEVHANDLE hDev)
{
    return Run("SKF_DisConnectDev", [&](ZEL::CTrace&) -> ULONG {
        // Only device handles are accepted here, whereas SKF_CloseHandle takes any kind of handle.
        if (FindAs<DeviceRecord>(hDev, Kind::Device) == nullptr)
            return SAR_INVALIDHANDLEERR;
        // Whether or not the token is still there, the caller is done with it.
        CloseHandleTree(hDev);
        return SAR_OK;
    });
}

SKF_API SKF_GetDevState(LPSTR szDevName, ULONG* pulDevState)
{
    return Run("SKF_GetDevState", [&](ZEL::CTrace&) -> ULONG {
        if (szDevName == nullptr || pulDevState == nullptr)
            return SAR_INVALIDPARAMERR;
        *pulDevState = 0;
        Bytes list;
        ULONG rv = PresentList(&list);
        if (rv != SAR_OK)
            return rv;
        // Walks the zero-separated names and stops at the empty name that ends the list. With no
        // token the list is empty, so the state stays 0.
        for (size_t at = 0; at < list.size() && list[at] != 0;) {
            const char* name = reinterpret_cast<const char*>(list.data() + at);
            // The name must match byte for byte, slot number and serial included.
            if (std::strcmp(name, szDevName) == 0)
                *pulDevState = 1;
            at += std::strlen(name) + 1;
        }
        return SAR_OK;
    });
}

SKF_API SKF_GetDevInfo(DEVHANDLE hDev, DEVINFO* pDevInfo)
{
    return Run("SKF_GetDevInfo", [&](ZEL::CTrace&) -> ULONG {
        DeviceRecord* device = FindAs<DeviceRecord>(hDev, Kind::Device);
        if (device == nullptr)
            return SAR_INVALIDHANDLEERR;
        if (pDevInfo == nullptr)
            return SAR_INVALIDPARAMERR;
        // A failed device check gives SAR_FAIL here, where the container checks give
        // SAR_DEVICE_REMOVED.
        if (!DeviceChecks(*device))
            return SAR_FAIL;
        _S_DEV_CONFIG record;
        int64_t core = 0;
        if (!LoadConfig(device->slot, &record, &core))
            return FailCode(core);
        // The label, serial and hardware version are copied from fixed byte offsets of the raw
        // configuration record.
        const unsigned char* c = reinterpret_cast<const unsigned char*>(&record);
        DEVINFO info;
        std::memset(&info, 0, sizeof(info));
        info.Version.major = 1;
        info.Version.minor = 0;
        std::memcpy(info.Manufacturer, "VYR", 3);
        std::memcpy(info.Issuer, "VYR", 3);
        // At most 31 bytes are copied, so the zeroed last byte of the label stays a terminator.
        std::memcpy(info.Label, c + 168, 31);
        std::memcpy(info.SerialNumber, c + 248, 16);
        std::memcpy(&info.HWVersion, c + 308, 4);
        info.AlgSymCap = 0;
        info.AlgAsymCap = 0x00010000;
        info.AlgHashCap = 6;
        info.DevAuthAlgId = 0x00000802;
        // Each value is the sum of two configuration words divided by 1024, rounding down. For
        // example, 600000 + 448576 = 1048576 gives 1024.
        info.TotalSpace = (ConfigWord(record, 300) + ConfigWord(record, 292)) / 1024;
        info.FreeSpace = (ConfigWord(record, 304) + ConfigWord(record, 296)) / 1024;
        std::memcpy(pDevInfo, &info, sizeof(info));
        return SAR_OK;
    });
}

SKF_API SKF_EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG* pulSize)
{
    return Run("SKF_EnumApplication", [&](ZEL::CTrace& trace) -> ULONG {
        DeviceRecord* device = FindAs<DeviceRecord>(hDev, Kind::Device);
        if (device == nullptr)
            return SAR_INVALIDHANDLEERR;
        if (pulSize == nullptr)
            return SAR_INVALIDPARAMERR;
        // Only this call rejects slot 0 outright.
        if (device->slot == 0 || !DeviceChecks(*device))
            return SAR_FAIL;
        // The 12 name bytes are followed by two zeros: one ends the name, the other ends the list.
        unsigned char list[14] = {};
        std::memcpy(list, kAppName, 12);
        ULONG rv = PutOut(list, sizeof(list), szAppName, pulSize);
        trace("rv = %X,szAppName=%s,*pulSize = %d\n", rv, kAppName, int(*pulSize));
        return rv;
    });
}

SKF_API SKF_OpenApplication(DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION* phApplication)
{
    return Run("SKF_OpenApplication", [&](ZEL::CTrace& trace) -> ULONG {
        if (szAppName == nullptr || phApplication == nullptr)
            return SAR_INVALIDPARAMERR;
        *phApplication = nullptr;
        DeviceRecord* device = FindAs<DeviceRecord>(hDev, Kind::Device);
        if (device == nullptr)
            return SAR_INVALIDHANDLEERR;
        if (strnlen(szAppName, kMaxAppName + 1) > kMaxAppName)
            return SAR_INVALIDPARAMERR;
        if (!DeviceChecks(*device))
            return SAR_FAIL;
        auto app = std::make_unique<ApplicationRecord>();
        app->name = szAppName;
        app->device = device;
        *phApplication = AddHandle(std::move(app), hDev);
        trace("*phApplication:%p\n", *phApplication);
        return SAR_OK;
    });
}

SKF_API SKF_CloseApplication(HAPPLICATION hApplication)
{
    return Run("SKF_CloseApplication", [&](ZEL::CTrace&) -> ULONG {
        if (FindAs<ApplicationRecord>(hApplication, Kind::Application) == nullptr)
            return SAR_INVALIDHANDLEERR;
        CloseHandleTree(hApplication);
        return SAR_OK;
    });
}

SKF_API SKF_CloseHandle(HANDLE hHandle)
{
    return Run("SKF_CloseHandle", [&](ZEL::CTrace&) -> ULONG {
        // Any kind of handle is accepted; an unknown handle gives SAR_INVALIDHANDLEERR.
        return CloseHandleTree(hHandle) ? SAR_OK : SAR_INVALIDHANDLEERR;
    });
}

SKF_API SKF_GenRandom(DEVHANDLE hDev, BYTE* pbRandom, ULONG ulRandomLen)
{
    return Run("SKF_GenRandom", [&](ZEL::CTrace&) -> ULONG {
        DeviceRecord* device = FindAs<DeviceRecord>(hDev, Kind::Device);
        if (device == nullptr)
            return SAR_INVALIDHANDLEERR;
        if (pbRandom == nullptr)
            return SAR_INVALIDPARAMERR;
        // Every core failure becomes SAR_FAIL; the core's code is not passed through FailCode.
        int64_t core = Core([&] { return KavixT_GetRandBytes(device->slot, pbRandom, ulRandomLen); });
        return core == 0 ? ULONG(SAR_OK) : ULONG(SAR_FAIL);
    });
}

} // extern "C"
