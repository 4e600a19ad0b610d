// Shared inside the PKCS#11 provider: the process-wide lock and
// initialisation count, the "P11" trace, the frame every entry point runs in,
// the translation of token-core codes and small attribute helpers.
#pragma once

#include "P11TokenApi.h"
#include "P11VendorDefs.h"
#include "Trace.h"
#include "TraceCategory.h"
#include "TraceLineGroup.h"

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace p11 {

using Bytes = std::vector<unsigned char>;

// "P11": the provider's log file.
const ZEL::CTraceCategory* Trace();

// One lock for every entry point; recursive so that an entry point may call
// another one's helpers.
std::recursive_mutex& Lock();

// How many times the calling thread holds Lock().
extern thread_local unsigned t_lockDepth;

// Lets go of Lock(), as often as this thread holds it, for the life of the
// object, so that other threads keep working while this one waits for the
// token or the service; takes it back as often on leaving.
class LockLetGo {
public:
    LockLetGo() : m_depth(t_lockDepth)
    {
        t_lockDepth = 0;
        for (unsigned i = 0; i < m_depth; ++i)
            Lock().unlock();
    }
    ~LockLetGo()
    {
        for (unsigned i = 0; i < m_depth; ++i)
            Lock().lock();
        t_lockDepth = m_depth;
    }
    LockLetGo(const LockLetGo&) = delete;
    LockLetGo& operator=(const LockLetGo&) = delete;

private:
    const unsigned m_depth;
};

// Number of C_Initialize calls not yet undone by C_Finalize.
extern unsigned g_initialized;

// Token-core code → CKR_* for results of P11_TOKEN_ calls.
CK_RV ErrToP11ErrConvert(CK_RV code);
// The coarser table for the provider's direct calls into the token core.
CK_RV ErrorToP11Convert(CK_RV code);

// Closes every session of a slot whose token the device service no longer
// lists: their login and their operations belonged to the token that was
// pulled, and a token plugged in again starts logged out. Their handles
// answer CKR_SESSION_HANDLE_INVALID from then on.
void CloseSessionsOfAbsentTokens(const ZEL::CTrace& trace);

// Runs one entry point: takes the lock, writes the entry and leave lines,
// and turns anything thrown into CKR_GENERAL_ERROR.
// file and line: the entry point's, for the trace lines.
template <typename Body> CK_RV RunEntry(const char* file, int line, const char* name, Body&& body)
{
    try {
        struct Held {
            Held() { Lock().lock(); ++t_lockDepth; }
            ~Held() { --t_lockDepth; Lock().unlock(); }
        } held;
        ZEL::CTraceLineGroup lines; // the call's lines in one write, after its leave line
        ZEL::CTrace trace(file, line, Trace());
        trace.Entry(ZEL::TRACE_LEVEL_INFO, name);
        CK_RV rv = CKR_GENERAL_ERROR;
        try {
            rv = body(trace);
            // A token seen gone takes its sessions with it, as PKCS#11 has it.
            if (rv == CKR_DEVICE_REMOVED || rv == CKR_TOKEN_NOT_PRESENT)
                CloseSessionsOfAbsentTokens(trace);
        } catch (...) {
            rv = CKR_GENERAL_ERROR;
        }
        trace("%s rv=%08lx\n", name, rv);
        trace.SetErrorNo(uint32_t(rv));
        return rv;
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}

// The guard clauses, always in this order: library initialised, pointer
// arguments, session handle, operation state.
#define P11_REQUIRE_INIT()                                                                                             \
    do {                                                                                                               \
        if (p11::g_initialized == 0)                                                                                   \
            return CK_RV(CKR_CRYPTOKI_NOT_INITIALIZED);                                                                \
    } while (0)
#define P11_REQUIRE_ARG(condition)                                                                                     \
    do {                                                                                                               \
        if (!(condition))                                                                                              \
            return CK_RV(CKR_ARGUMENTS_BAD);                                                                           \
    } while (0)

// Attribute reads from the token core's cache. A missing attribute gives the
// fallback; an unknown handle gives CKR_OBJECT_HANDLE_INVALID through rv.
bool ReadAttribute(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE type, Bytes* value, CK_RV* rv = nullptr);
CK_ULONG ReadULong(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE type, CK_ULONG fallback);
bool ReadBool(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE type, bool fallback);
CK_BYTE ReadByte(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE type, CK_BYTE fallback);

// Template lookups; integers may be given in 1 to 8 bytes.
const CK_ATTRIBUTE* FindAttribute(const CK_ATTRIBUTE* attributes, CK_ULONG count, CK_ATTRIBUTE_TYPE type);
bool TemplateULong(const CK_ATTRIBUTE* attributes, CK_ULONG count, CK_ATTRIBUTE_TYPE type, CK_ULONG* value);
bool TemplateBool(const CK_ATTRIBUTE* attributes, CK_ULONG count, CK_ATTRIBUTE_TYPE type, bool fallback);
// Every entry with a length has a value.
bool TemplateWellFormed(const CK_ATTRIBUTE* attributes, CK_ULONG count);

// Writes a template's types and lengths to the trace; values only for
// attributes that can hold no secret.
void LogTemplate(const ZEL::CTrace& trace, const char* title, const CK_ATTRIBUTE* attributes, CK_ULONG count);

// Host digest of a mechanism's hash (MD5 ... SHA-512, SM3); false for
// another mechanism or a failure.
bool HostDigest(int osslHashType, const unsigned char* data, CK_ULONG length, Bytes* digest);

// The SM2 curve's object identifier, DER-encoded (CKA_EC_PARAMS of SM2 keys).
extern const unsigned char kSm2CurveOid[10];

} // namespace p11
