// The provider's shared state and helpers: the trace, the lock, the
// translation of token-core codes, attribute reads and host digests.
#include "Provider.h"

#include "OsslHelpers.h"
#include "SystemPaths.h"

#include <cstring>

namespace p11 {

// The category is a function-local static, built on the first call and shared by every caller
// after that.
const ZEL::CTraceCategory* Trace()
{
    static const ZEL::CTraceCategory category(0x14, 5, "P11", ZEL::Paths::kP11Log);
    return &category;
}

// Recursive, so a thread that already holds the lock can take it again without deadlocking.
// Function-local, so it exists from its first use.
std::recursive_mutex& Lock()
{
    static std::recursive_mutex lock;
    return lock;
}

// Nonzero while the library is initialized. C_GenerateRandom reads it again each time it retakes
// the lock after a token call.
unsigned g_initialized = 0;
// thread_local, so each thread keeps its own count.
thread_local unsigned t_lockDepth = 0;

// Compared byte for byte with a template's CKA_EC_PARAMS, and written as that attribute on
// generated and unwrapped SM2 keys.
const unsigned char kSm2CurveOid[10] = {0x06, 0x08, 0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x82, 0x2D};

namespace {
// Evaluated while this file's statics are initialized, so both trace categories are built at load
// time. The comma expression yields true only to give the variable a value.
[[maybe_unused]] const bool g_traceCreated = (Trace(), ZEL::GetGeneralTraceCategory(), true);
} // namespace

// The range checks run before the switch, so 0xE0110012 or 0xE0E063C5 becomes CKR_PIN_INCORRECT.
// Any code not listed becomes CKR_DATA_INVALID.
CK_RV ErrToP11ErrConvert(CK_RV code)
{
    const uint32_t c = uint32_t(code);
    if (c >= 0xE0110011 && c <= 0xE011001E)
        return CKR_PIN_INCORRECT;
    if (c >= 0xE0E063C1 && c <= 0xE0E063CF)
        return CKR_PIN_INCORRECT;
    switch (c) {
    case 0: return CKR_OK;
    case 0x8010002E: return CKR_DEVICE_REMOVED;
    case 0xE0110001: return CKR_ARGUMENTS_BAD;
    case 0xE0110003: return CKR_FUNCTION_NOT_SUPPORTED;
    case 0xE0110004:
    case 0xE0110060:
    case 0xE0E06B00: return CKR_DEVICE_MEMORY;
    case 0xE0110005: return CKR_PIN_INVALID;
    case 0xE011000F: return CKR_DEVICE_ERROR;
    case 0xE0110010:
    case 0xE0E06983: return CKR_PIN_LOCKED;
    // The token wants the user PIN verified (again): nobody is logged in.
    case 0xE0E06982: return CKR_USER_NOT_LOGGED_IN;
    case 0xE0110050: return CKR_MECHANISM_INVALID;
    case 0xE0110051:
    case 0xE0E06931: return CKR_SIGNATURE_INVALID;
    case 0xE0110052: return CKR_OBJECT_HANDLE_INVALID;
    case 0xE0110053: return CKR_FUNCTION_FAILED;
    case 0xE0110054: return CKR_OPERATION_NOT_INITIALIZED;
    case 0xE0110055: return CKR_BUFFER_TOO_SMALL;
    case 0xE0110056: return CKR_ENCRYPTED_DATA_INVALID;
    case 0xE0110057: return CKR_DATA_LEN_RANGE;
    case 0xE0110058: return CKR_HOST_MEMORY;
    case 0xE0110059: return CKR_ATTRIBUTE_TYPE_INVALID;
    case 0xE0110062: return CKR_NO_EVENT;
    case 0xE011F001: return CKR_FUNCTION_CANCELED;
    default: return CKR_DATA_INVALID;
    }
}

// A second mapping with a different default. Unlisted codes become CKR_DEVICE_ERROR, 0xE0110001 to
// 0xE0110003 and 0xE0E06A80 become CKR_DATA_INVALID, and 0xE0110007 is passed back unchanged.
CK_RV ErrorToP11Convert(CK_RV code)
{
    const uint32_t c = uint32_t(code);
    if (c == 0)
        return CKR_OK;
    if (c >= 0xE0110011 && c <= 0xE011001E)
        return CKR_PIN_INCORRECT;
    if ((c >= 0xE0110001 && c <= 0xE0110003) || c == 0xE0E06A80)
        return CKR_DATA_INVALID;
    switch (c) {
    case 0x8010002E: return CKR_DEVICE_REMOVED;
    case 0xE0110004:
    case 0xE0E06B00: return CKR_DEVICE_MEMORY;
    case 0xE0110005: return CKR_PIN_INVALID;
    case 0xE0110007: return code;
    case 0xE0110010: return CKR_PIN_LOCKED;
    case 0xE0E06982: return CKR_USER_NOT_LOGGED_IN;
    case 0xE011F001: return CKR_FUNCTION_CANCELED;
    case 0xE0E06931: return CKR_SIGNATURE_INVALID;
    default: return CKR_DEVICE_ERROR;
    }
}

// Reads in two calls: the first, with a null buffer, asks for the length, and the second fills a
// buffer of that size, which is then trimmed to the length the second call reports. A zero-length
// value succeeds with an empty result after one call. *rv reflects only the first call.
bool ReadAttribute(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE type, Bytes* value, CK_RV* rv)
{
    CK_ATTRIBUTE a{type, nullptr, 0};
    CK_RV r = P11_TOKEN_GetAttribute(handle, &a, 1);
    if (rv != nullptr)
        *rv = ErrToP11ErrConvert(r);
    // CK_UNAVAILABLE_INFORMATION as a length means the value cannot be read, for example a
    // sensitive attribute.
    if (r != 0 || a.ulValueLen == CK_UNAVAILABLE_INFORMATION)
        return false;
    value->assign(a.ulValueLen, 0);
    a.pValue = value->empty() ? nullptr : value->data();
    if (value->empty())
        return true;
    r = P11_TOKEN_GetAttribute(handle, &a, 1);
    if (r != 0 || a.ulValueLen > value->size())
        return false;
    value->resize(a.ulValueLen);
    return true;
}

// Copies up to sizeof(CK_ULONG) bytes into the low-order end. With an 8-byte CK_ULONG, a 4-byte
// value 00 08 00 00 reads as 2048. An empty, oversized or unreadable value gives fallback.
CK_ULONG ReadULong(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE type, CK_ULONG fallback)
{
    Bytes v;
    if (!ReadAttribute(handle, type, &v) || v.empty() || v.size() > sizeof(CK_ULONG))
        return fallback;
    CK_ULONG value = 0;
    std::memcpy(&value, v.data(), v.size()); // little-endian host
    return value;
}

// Any nonzero first byte counts as true. A missing, unreadable or empty value gives fallback.
bool ReadBool(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE type, bool fallback)
{
    Bytes v;
    if (!ReadAttribute(handle, type, &v) || v.empty())
        return fallback;
    return v[0] != 0;
}

CK_BYTE ReadByte(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE type, CK_BYTE fallback)
{
    Bytes v;
    if (!ReadAttribute(handle, type, &v) || v.empty())
        return fallback;
    return v[0];
}

// The first match wins when a type repeats, and a null array is treated as empty.
const CK_ATTRIBUTE* FindAttribute(const CK_ATTRIBUTE* attributes, CK_ULONG count, CK_ATTRIBUTE_TYPE type)
{
    for (CK_ULONG i = 0; attributes != nullptr && i < count; ++i)
        if (attributes[i].type == type)
            return &attributes[i];
    return nullptr;
}

// On false, *value is left untouched, so callers can preset a default, as C_GenerateKeyPair does
// for the modulus size.
bool TemplateULong(const CK_ATTRIBUTE* attributes, CK_ULONG count, CK_ATTRIBUTE_TYPE type, CK_ULONG* value)
{
    const CK_ATTRIBUTE* a = FindAttribute(attributes, count, type);
    if (a == nullptr || a->pValue == nullptr || a->ulValueLen == 0 || a->ulValueLen > sizeof(CK_ULONG))
        return false;
    CK_ULONG v = 0;
    std::memcpy(&v, a->pValue, a->ulValueLen);
    *value = v;
    return true;
}

bool TemplateBool(const CK_ATTRIBUTE* attributes, CK_ULONG count, CK_ATTRIBUTE_TYPE type, bool fallback)
{
    const CK_ATTRIBUTE* a = FindAttribute(attributes, count, type);
    if (a == nullptr || a->pValue == nullptr || a->ulValueLen == 0)
        return fallback;
    return *static_cast<const CK_BYTE*>(a->pValue) != 0;
}

// A null pValue is allowed only with ulValueLen 0, and a null array only with count 0. Templates
// that pass never pair a null pointer with a length.
bool TemplateWellFormed(const CK_ATTRIBUTE* attributes, CK_ULONG count)
{
    if (count != 0 && attributes == nullptr)
        return false;
    for (CK_ULONG i = 0; i < count; ++i)
        if (attributes[i].pValue == nullptr && attributes[i].ulValueLen != 0)
            return false;
    return true;
}

namespace {
// Attributes whose value may be traced: nothing that can hold key material
// or a secret.
bool Traceable(CK_ATTRIBUTE_TYPE type)
{
    switch (type) {
    case CKA_CLASS: case CKA_TOKEN: case CKA_PRIVATE: case CKA_LABEL: case CKA_KEY_TYPE: case CKA_ID:
    case CKA_SIGN: case CKA_VERIFY: case CKA_ENCRYPT: case CKA_DECRYPT: case CKA_MODULUS_BITS:
    case CKA_CERTIFICATE_TYPE: case CKA_SENSITIVE: case CKA_EXTRACTABLE:
    case CKA_VENDOR_KEY_NUMBER: case CKA_VENDOR_KEY_USAGE: case CKA_VENDOR_CONTAINER_NAME: case CKA_VENDOR_KEY_KIND:
        return true;
    default:
        return false;
    }
}
} // namespace

// Type and length are traced for every entry. The value is traced only for Traceable types, cut to
// its first 256 bytes, and never when the length is CK_UNAVAILABLE_INFORMATION.
void LogTemplate(const ZEL::CTrace& trace, const char* title, const CK_ATTRIBUTE* attributes, CK_ULONG count)
{
    for (CK_ULONG i = 0; attributes != nullptr && i < count; ++i) {
        const CK_ATTRIBUTE& a = attributes[i];
        trace("%s Template, TYPE:%08lX, DATA<%lu>\n", title, a.type, a.ulValueLen);
        if (a.pValue != nullptr && a.ulValueLen != CK_UNAVAILABLE_INFORMATION && Traceable(a.type))
            trace.WriteHex("value", a.pValue, int(a.ulValueLen > 256 ? 256 : a.ulValueLen));
    }
}

// Feeds the data to a host digest in pieces, then copies the result into *digest. It returns false
// if init, any update or the final step fails.
bool HostDigest(int osslHashType, const unsigned char* data, CK_ULONG length, Bytes* digest)
{
    void* handle = nullptr;
    if (Ossl_DigestInit(&handle, osslHashType) != 1 || handle == nullptr)
        return false;
    bool fed = true;
    for (CK_ULONG done = 0; fed && done < length;) {
        // Pieces of at most 0x40000000 bytes keep each length within unsigned. For example,
        // 0x50000000 bytes are fed as 0x40000000 and then 0x10000000.
        const unsigned piece = length - done > 0x40000000UL ? 0x40000000U : unsigned(length - done);
        fed = Ossl_DigestUpdate(handle, data + done, piece) == 1;
        done += piece;
    }
    unsigned char out[64];
    unsigned outLength = 0;
    if (!fed) {
        // Called even after a failed update, with no output, to end the digest begun above.
        Ossl_DigestFinal(handle, nullptr, nullptr);
        return false;
    }
    // out holds 64 bytes, and a reported length above that is refused.
    if (Ossl_DigestFinal(handle, out, &outLength) != 1 || outLength > sizeof(out))
        return false;
    digest->assign(out, out + outLength);
    return true;
}

} // namespace p11
