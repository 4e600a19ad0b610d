// Shared inside the SKF provider: the "SKF" trace, the process-wide lock,
// the handle table with the kind of every handle, the records behind the
// handles, calls into the token core and the device checks.
#pragma once

#include "SkfApi.h"

#include "DeviceConfig.h"
#include "Trace.h"
#include "TraceCategory.h"
#include "ZelException.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace skf {

using Bytes = std::vector<unsigned char>;

const ZEL::CTraceCategory* Trace();
std::recursive_mutex& Lock();

enum class Kind { Device, Application, Container, Hash };

struct Record {
    explicit Record(Kind k) : kind(k) {}
    virtual ~Record() = default;
    Kind kind;
    HANDLE parent = nullptr; // the handle this one was opened under
};

struct DeviceRecord : Record {
    DeviceRecord() : Record(Kind::Device) {}
    uint32_t slot = 0;
    std::string name;
    std::string serial; // 16 characters
    Bytes tokenDevName;
};

struct ApplicationRecord : Record {
    ApplicationRecord() : Record(Kind::Application) {}
    std::string name;
    DeviceRecord* device = nullptr;
};

struct ContainerRecord : Record {
    ContainerRecord() : Record(Kind::Container) {}
    std::string name;
    bool rsa = false;
    uint32_t exchangeKeyNumber = 0;
    uint32_t signKeyNumber = 0;
    Bytes signCert, exchangeCert;
    uint32_t keyBits = 0;
    Bytes signPublicKey, exchangePublicKey; // modulus or X||Y
    ApplicationRecord* application = nullptr;
    DeviceRecord* Device() const { return application->device; }
};

struct HashRecord : Record {
    HashRecord() : Record(Kind::Hash) {}
    ~HashRecord() override;
    uint32_t algorithm = 0;
    uint32_t digestLength = 0;
    unsigned char z[32] = {};
    uint32_t zLength = 0;
    ECCPUBLICKEYBLOB publicKey{};
    void* digest = nullptr; // host digest, null once finished
};

// The handle table. Handles are record addresses with a generation number,
// XORed with a mask; no value is handed out twice in the life of the process.
HANDLE AddHandle(std::unique_ptr<Record> record, HANDLE parent);
Record* FindHandle(HANDLE handle);
template <typename T> T* FindAs(HANDLE handle, Kind kind)
{
    Record* r = FindHandle(handle);
    return r != nullptr && r->kind == kind ? static_cast<T*>(r) : nullptr;
}
// Closes the handle and every handle opened under it; false when unknown.
bool CloseHandleTree(HANDLE handle);

// Runs one exported function: lock, entry and leave lines, nothing thrown.
template <typename Body> ULONG Run(const char* name, Body&& body)
{
    try {
        std::lock_guard<std::recursive_mutex> held(Lock());
        ZEL::CTrace trace("KavixSKF", __LINE__, Trace());
        trace.Entry(ZEL::TRACE_LEVEL_INFO, name);
        ULONG rv = SAR_FAIL;
        try {
            rv = body(trace);
        } catch (...) {
            rv = SAR_FAIL;
        }
        trace.SetErrorNo(rv);
        return rv;
    } catch (...) {
        return SAR_FAIL;
    }
}

// Runs a token-core call; thrown codes become results.
template <typename F> int64_t Core(F&& call)
{
    try {
        return call();
    } catch (const ZEL::CZelException& e) {
        return e.GetCode() != 0 ? e.GetCode() : int64_t(0xE011FFFF);
    } catch (...) {
        return int64_t(0xE011FFFF);
    }
}

// 0x8010002E passes, anything else is SAR_FAIL (0 stays 0).
ULONG FailCode(int64_t core);
// The PIN functions' table.
ULONG PinCode(int64_t core);

bool LoadConfig(uint32_t slot, _S_DEV_CONFIG* record, int64_t* core);
std::string ConfigSerial(const _S_DEV_CONFIG& record);
uint32_t ConfigWord(const _S_DEV_CONFIG& record, uint32_t offset);

// The token of the handle's own slot still carries the serial and the token
// device name seen at connection.
bool CheckDevice(const DeviceRecord& device);
bool ChecklibsubName(const DeviceRecord& device);
bool DeviceChecks(const DeviceRecord& device);
int64_t X_CheckLoginStatus(uint32_t slot);
int64_t X_CheckLoginStatusEx(uint32_t slot);


extern const char kDeviceWord[]; // "Zandoria Token"
extern const char kAppName[];    // "Zandoria App"

} // namespace skf

namespace skf {
// Output with a length: a null buffer asks for the size, a short one gets
// SAR_BUFFER_TOO_SMALL and the size needed; else the bytes are copied.
ULONG PutOut(const unsigned char* data, size_t size, void* out, ULONG* length);
} // namespace skf
