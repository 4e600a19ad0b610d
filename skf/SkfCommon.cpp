// The SKF provider's shared state: its trace, its lock, the handle table,
// token-core result translation, configuration reads and the device checks.
#include "SkfCommon.h"

#include "KavixToken.h"
#include "OsslHelpers.h"
#include "SystemPaths.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <unordered_map>

namespace skf {

const char kDeviceWord[] = "Zandoria Token";
const char kAppName[] = "Zandoria App";

namespace {
constexpr uintptr_t kHandleMask = 0x71f25939;

// A handle is the record's address with a generation number in the 16 bits
// above the 48 bits of a user-space address, XORed with the mask. Closing a
// record moves its address on to the next generation, so when the heap hands
// the same address to a new record, the new handle differs from every one
// given out before. An address whose generations are used up (or one that
// does not fit in 48 bits) is never freed and so never comes back.
constexpr unsigned kGenerationShift = 48;
constexpr uint32_t kLastGeneration = 0xFFFF;

struct HandleTable {
    std::map<uintptr_t, std::unique_ptr<Record>> live;  // handle -> record
    std::unordered_map<uintptr_t, uint32_t> generation; // address -> generation of its next record
    std::vector<std::unique_ptr<Record>> retired;       // addresses that must not come back
};

HandleTable& Table()
{
    static HandleTable table;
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
    HandleTable& table = Table();
    const uintptr_t address = reinterpret_cast<uintptr_t>(record.get());
    uintptr_t generation = 0;
    if ((address >> kGenerationShift) == 0) {
        auto it = table.generation.find(address);
        generation = it == table.generation.end() ? 0 : it->second;
    }
    const uintptr_t h = (address | generation << kGenerationShift) ^ kHandleMask;
    table.live[h] = std::move(record);
    return reinterpret_cast<HANDLE>(h);
}

Record* FindHandle(HANDLE handle)
{
    const uintptr_t h = reinterpret_cast<uintptr_t>(handle);
    if (h == 0 || h == kHandleMask)
        return nullptr;
    auto it = Table().live.find(h);
    return it == Table().live.end() ? nullptr : it->second.get();
}

namespace {
// Takes the record out of the live table and frees it, or keeps it for
// good when its address may not be handed out again.
void Release(HandleTable& table, std::map<uintptr_t, std::unique_ptr<Record>>::iterator it)
{
    std::unique_ptr<Record> record = std::move(it->second);
    table.live.erase(it);
    const uintptr_t address = reinterpret_cast<uintptr_t>(record.get());
    if ((address >> kGenerationShift) != 0) {
        table.retired.push_back(std::move(record));
        return;
    }
    uint32_t& next = table.generation[address];
    if (next >= kLastGeneration) {
        table.retired.push_back(std::move(record));
        return;
    }
    ++next;
}
} // namespace

bool CloseHandleTree(HANDLE handle)
{
    HandleTable& table = Table();
    auto it = table.live.find(reinterpret_cast<uintptr_t>(handle));
    if (handle == nullptr || it == table.live.end())
        return false;
    std::vector<HANDLE> children;
    for (const auto& entry : table.live)
        if (entry.second->parent == handle)
            children.push_back(reinterpret_cast<HANDLE>(entry.first));
    for (HANDLE child : children)
        CloseHandleTree(child);
    Release(table, table.live.find(reinterpret_cast<uintptr_t>(handle)));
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
