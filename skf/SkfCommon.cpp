// The SKF provider's shared state: its trace, its lock, the handle table,
// token-core result translation, configuration reads and the device checks.
#include "SkfCommon.h"

#include "KavixToken.h"
#include "OsslHelpers.h"
#include "SystemPaths.h"

#include <algorithm>
#include <cstring>
#include <map>

namespace skf {

const char kDeviceWord[] = "Zandoria Token";
const char kAppName[] = "Zandoria App";

namespace {
constexpr uintptr_t kHandleMask = 0x71f25939;

std::map<uintptr_t, std::unique_ptr<Record>>& Table()
{
    static std::map<uintptr_t, std::unique_ptr<Record>> table;
    return table;
}

[[maybe_unused]] const bool g_traceCreated = (Trace(), true);
} // namespace

const ZEL::CTraceCategory* Trace()
{
    static const ZEL::CTraceCategory category(0x14, 5, "SKF", ZEL::Paths::kSkfLog);
    return &category;
}

std::recursive_mutex& Lock()
{
    static std::recursive_mutex lock;
    return lock;
}

HashRecord::~HashRecord()
{
    if (digest != nullptr)
        Ossl_DigestFinal(digest, nullptr, nullptr);
}

HANDLE AddHandle(std::unique_ptr<Record> record, HANDLE parent)
{
    record->parent = parent;
    const uintptr_t h = reinterpret_cast<uintptr_t>(record.get()) ^ kHandleMask;
    Table()[h] = std::move(record);
    return reinterpret_cast<HANDLE>(h);
}

Record* FindHandle(HANDLE handle)
{
    const uintptr_t h = reinterpret_cast<uintptr_t>(handle);
    if (h == 0 || h == kHandleMask)
        return nullptr;
    auto it = Table().find(h);
    return it == Table().end() ? nullptr : it->second.get();
}

bool CloseHandleTree(HANDLE handle)
{
    auto& table = Table();
    auto it = table.find(reinterpret_cast<uintptr_t>(handle));
    if (handle == nullptr || it == table.end())
        return false;
    std::vector<HANDLE> children;
    for (const auto& entry : table)
        if (entry.second->parent == handle)
            children.push_back(reinterpret_cast<HANDLE>(entry.first));
    for (HANDLE child : children)
        CloseHandleTree(child);
    table.erase(reinterpret_cast<uintptr_t>(handle));
    return true;
}

ULONG FailCode(int64_t core)
{
    if (core == 0)
        return SAR_OK;
    return uint32_t(core) == 0x8010002E ? ULONG(SAR_TOKEN_ABSENT) : ULONG(SAR_FAIL);
}

ULONG PinCode(int64_t core)
{
    const uint32_t c = uint32_t(core);
    if (core == 0)
        return SAR_OK;
    if (c == 0x8010002E)
        return SAR_TOKEN_ABSENT;
    if (c == 0xE011000F)
        return SAR_TIMEOUTERR;
    if (c == 0xE0110010)
        return SAR_PIN_LOCKED;
    if (c >= 0xE0110011 && c <= 0xE011001F)
        return SAR_PIN_INCORRECT;
    if (c == 0xE0110020)
        return SAR_VENDOR_TOKEN_0020;
    if (c == 0xE011F001)
        return SAR_VENDOR_PIN_CANCELLED;
    return SAR_UNKNOWNERR;
}

bool LoadConfig(uint32_t slot, _S_DEV_CONFIG* record, int64_t* core)
{
    std::memset(record, 0, sizeof(*record));
    record->ulSize = sizeof(*record);
    *core = Core([&] { return KavixT_GetDeviceInfo(slot, 0xE0000, record); });
    return *core == 0;
}

std::string ConfigSerial(const _S_DEV_CONFIG& record)
{
    const char* p = reinterpret_cast<const char*>(&record) + Kavix::DevConfig::kTokenInfoSerial;
    return std::string(p, strnlen(p, 16));
}

uint32_t ConfigWord(const _S_DEV_CONFIG& record, uint32_t offset)
{
    uint32_t v = 0;
    std::memcpy(&v, reinterpret_cast<const unsigned char*>(&record) + offset, 4);
    return v;
}

bool CheckDevice(const DeviceRecord& device)
{
    _S_DEV_CONFIG record;
    int64_t core = 0;
    return LoadConfig(device.slot, &record, &core) && ConfigSerial(record) == device.serial;
}

bool ChecklibsubName(const DeviceRecord& device)
{
    unsigned char name[256] = {};
    uint32_t length = sizeof(name);
    if (Core([&] { return KavixT_GetDevName(device.slot, name, &length); }) != 0 || length > sizeof(name))
        return false;
    return device.tokenDevName.size() >= length && std::equal(name, name + length, device.tokenDevName.begin());
}

bool DeviceChecks(const DeviceRecord& device)
{
    return CheckDevice(device) && ChecklibsubName(device);
}

int64_t X_CheckLoginStatus(uint32_t slot)
{
    int64_t rv = Core([&] { return KavixT_Login(slot, 2, nullptr, 0); });
    if (rv != 0)
        rv = Core([&] { return KavixT_LoginEx(slot); });
    return rv;
}

int64_t X_CheckLoginStatusEx(uint32_t slot)
{
    return Core([&] { return KavixT_LoginEx(slot); });
}

} // namespace skf

namespace skf {
ULONG PutOut(const unsigned char* data, size_t size, void* out, ULONG* length)
{
    const ULONG room = *length;
    *length = ULONG(size);
    if (out == nullptr)
        return SAR_OK;
    if (room < size)
        return SAR_BUFFER_TOO_SMALL;
    if (size != 0)
        std::memcpy(out, data, size);
    return SAR_OK;
}
} // namespace skf
