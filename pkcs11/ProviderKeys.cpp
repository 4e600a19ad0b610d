// Key generation on the token (key pairs) and from token randomness (secret
// keys), unwrapping of key pairs by the token, random numbers.
#include "MechanismList.h"
#include "ObjectSearch.h"
#include "Provider.h"
#include "SessionList.h"

#include <algorithm>
#include <cstring>

using namespace p11;

namespace {

// Only these two sizes are accepted, not the range between them: a request for 1536 bits gets
// CKR_KEY_SIZE_RANGE.
constexpr CK_ULONG kRsaMinBits = 1024;
constexpr CK_ULONG kRsaMaxBits = 2048;
// Every SM2 pair has this size. For EC, the template's CKA_MODULUS_BITS is read but never passed
// to the token.
constexpr CK_ULONG kSm2Bits = 256;
// The length of X || Y as the token returns it, without the leading 04.
constexpr CK_ULONG kSm2PointLength = 64;
// Size of the buffer the token core fills when it exports a key pair.
constexpr CK_ULONG kExportBlobLength = 2304;
// Random bytes asked for in one go while the provider's lock is let go:
// 512 token commands, a few tens of milliseconds.
constexpr CK_ULONG kRandomPiece = 4096;
// Export selector that TokenExponent passes to P11_TOKEN_ExportPairKey.
constexpr CK_ULONG kExportPublic = 0x20000;

// The only public exponent the token makes: 65537.
const unsigned char kTokenExponent[] = {0x01, 0x00, 0x01};

// A big-endian integer without its leading zero bytes.
Bytes WithoutLeadingZeros(Bytes value)
{
    // An all-zero input becomes empty. For example, 00 01 00 01 becomes 01 00 01, and 00 00
    // becomes nothing.
    const auto first = std::find_if(value.begin(), value.end(), [](unsigned char b) { return b != 0; });
    value.erase(value.begin(), first);
    return value;
}

// The public exponent of a key pair on the token, as the token exports it.
CK_RV TokenExponent(CK_SLOT_ID slot, CK_BYTE keyNumber, Bytes* exponent)
{
    // length goes in as the buffer size and comes back as the blob size.
    Bytes blob(kExportBlobLength);
    CK_ULONG length = blob.size();
    const CK_RV code = P11_TOKEN_ExportPairKey(slot, keyNumber, kExportPublic, blob.data(), &length);
    if (code != 0)
        return ErrToP11ErrConvert(code);
    // "ME 3", modulus and exponent lengths at 4 and 8; the exponent starts
    // at two thirds of the blob.
    if (length < 12 || length > blob.size() || std::memcmp(blob.data(), "ME 3", 4) != 0)
        return CKR_DEVICE_ERROR;
    // n, the exponent length, is read in host byte order from offset 8. With a 2304-byte blob the
    // exponent starts at 1536. An n of 0, over 256, or running past the blob is refused.
    uint32_t n = 0;
    std::memcpy(&n, blob.data() + 8, 4);
    const CK_ULONG start = length / 3 * 2;
    if (n == 0 || n > 256 || start + n > length)
        return CKR_DEVICE_ERROR;
    exponent->assign(blob.begin() + long(start), blob.begin() + long(start + n));
    *exponent = WithoutLeadingZeros(*exponent);
    return exponent->empty() ? CK_RV(CKR_DEVICE_ERROR) : CK_RV(CKR_OK);
}

Bytes ValueOf(const CK_ATTRIBUTE* a)
{
    // A missing attribute or a null pValue gives an empty result, so callers cannot tell an empty
    // value from an absent one.
    if (a == nullptr || a->pValue == nullptr)
        return {};
    const auto* p = static_cast<const unsigned char*>(a->pValue);
    return Bytes(p, p + a->ulValueLen);
}

// The caller's template with class and key type put first when it lacks them.
std::vector<CK_ATTRIBUTE> WithClass(const CK_ATTRIBUTE* t, CK_ULONG n, CK_OBJECT_CLASS* objectClass, CK_KEY_TYPE* type)
{
    // The added entries point at *objectClass and *type, and the copied ones at the caller's
    // values, so the result is valid only while both stay alive. A class or key type the caller
    // gave wins, since nothing is added for it then.
    std::vector<CK_ATTRIBUTE> out;
    if (FindAttribute(t, n, CKA_CLASS) == nullptr)
        out.push_back({CKA_CLASS, objectClass, sizeof(*objectClass)});
    if (type != nullptr && FindAttribute(t, n, CKA_KEY_TYPE) == nullptr)
        out.push_back({CKA_KEY_TYPE, type, sizeof(*type)});
    out.insert(out.end(), t, t + n);
    return out;
}

CK_RV Set(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG length)
{
    CK_ATTRIBUTE a{type, const_cast<void*>(value), length};
    // Sets one attribute and returns the token core's code in PKCS#11 terms.
    return ErrToP11ErrConvert(P11_TOKEN_SetAttribute(handle, &a, 1));
}

// Key kind from the last character of the identifier (before a final zero).
CK_BYTE KindFromId(const Bytes& id)
{
    // An empty identifier gives 0, which C_GenerateKeyPair never asks for, since it calls this
    // only with a kind of 0.
    if (id.empty())
        return 0;
    // One final zero byte is skipped, so "key3" followed by 0 reads its '3' and gives 4. A lone
    // zero byte stays at index 0 and gives 5.
    size_t at = id.size() - 1;
    if (id[at] == 0 && at > 0)
        --at;
    switch (id[at]) {
    case '2': case '4': return 6;
    case '3': return 4;
    default: return 5;
    }
}

} // namespace

extern "C" {

CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pPublicKeyTemplate,
                        CK_ULONG ulPublicKeyAttributeCount, CK_ATTRIBUTE_PTR pPrivateKeyTemplate,
                        CK_ULONG ulPrivateKeyAttributeCount, CK_OBJECT_HANDLE_PTR phPublicKey,
                        CK_OBJECT_HANDLE_PTR phPrivateKey)
{
    return RunEntry(__FILE__, __LINE__, "C_GenerateKeyPair", [&](ZEL::CTrace& trace) -> CK_RV {
        P11_REQUIRE_INIT();
        P11_REQUIRE_ARG(pMechanism != nullptr && phPublicKey != nullptr && phPrivateKey != nullptr &&
                        TemplateWellFormed(pPublicKeyTemplate, ulPublicKeyAttributeCount) &&
                        TemplateWellFormed(pPrivateKeyTemplate, ulPrivateKeyAttributeCount));
        Session* s = Sessions().Find(hSession);
        if (s == nullptr)
            return CKR_SESSION_HANDLE_INVALID;
        trace(" Mechanism:%08lX\n", pMechanism->mechanism);
        LogTemplate(trace, "Pub ", pPublicKeyTemplate, ulPublicKeyAttributeCount);
        LogTemplate(trace, "Pri ", pPrivateKeyTemplate, ulPrivateKeyAttributeCount);
        if (!MechanismAllows(pMechanism->mechanism, CKF_GENERATE_KEY_PAIR))
            return CKR_MECHANISM_INVALID;
        // Needed because the private key is always written to the token.
        if (!s->ReadWrite())
            return CKR_SESSION_READ_ONLY;
        // The private key is a private object of the token: the user logs in
        // first. The system's own programs, in their shared session, rely on
        // the login the token core keeps through the device service instead.
        if (!s->UserLoggedIn() && (s->flags & CKF_VENDOR_SHARED_SESSION) == 0)
            return CKR_USER_NOT_LOGGED_IN;
        const CK_ATTRIBUTE* pub = pPublicKeyTemplate;
        const CK_ULONG pubCount = ulPublicKeyAttributeCount;
        // The type follows the mechanism unless the public template names one. The check below
        // refuses an EC type with an RSA mechanism and any non-EC type with the EC mechanism.
        CK_KEY_TYPE keyType = pMechanism->mechanism == CKM_EC_KEY_PAIR_GEN ? CKK_EC : CKK_RSA;
        CK_ULONG given = 0;
        if (TemplateULong(pub, pubCount, CKA_KEY_TYPE, &given))
            keyType = given;
        if ((keyType == CKK_EC) != (pMechanism->mechanism == CKM_EC_KEY_PAIR_GEN))
            return CKR_TEMPLATE_INCONSISTENT;
        const bool rsa = keyType == CKK_RSA;
        // Preset so that a missing or malformed CKA_MODULUS_BITS keeps 2048 for RSA. For SM2 the
        // value is read but unused.
        CK_ULONG bits = rsa ? 2048 : kSm2Bits;
        TemplateULong(pub, pubCount, CKA_MODULUS_BITS, &bits);
        Bytes exponent = ValueOf(FindAttribute(pub, pubCount, CKA_PUBLIC_EXPONENT));
        // RSA needs an explicit exponent, and an empty CKA_PUBLIC_EXPONENT counts as missing. For
        // example, 00 01 00 01 passes the check below and 03 is refused.
        if (rsa && exponent.empty())
            return CKR_TEMPLATE_INCONSISTENT;
        if (rsa && bits != kRsaMinBits && bits != kRsaMaxBits)
            return CKR_KEY_SIZE_RANGE;
        // The token makes 65537 whatever it is asked for: another exponent
        // would be reported and never used.
        if (rsa && WithoutLeadingZeros(exponent) != Bytes(kTokenExponent, kTokenExponent + 3))
            return CKR_TEMPLATE_INCONSISTENT;
        // The token's curve is SM2: any other named curve is refused.
        const CK_ATTRIBUTE* params = FindAttribute(pub, pubCount, CKA_EC_PARAMS);
        // The length is checked first, so memcmp never reads past a shorter value. With no
        // CKA_EC_PARAMS the SM2 curve is assumed and written later.
        if (!rsa && params != nullptr &&
            (params->ulValueLen != sizeof(kSm2CurveOid) || std::memcmp(params->pValue, kSm2CurveOid, 10) != 0))
            return CKR_CURVE_NOT_SUPPORTED;
        const Bytes id = ValueOf(FindAttribute(pub, pubCount, CKA_ID));
        CK_BYTE kind = 0;
        // The first byte of the vendor kind wins when present. A missing kind or a zero byte falls
        // back to KindFromId.
        if (const CK_ATTRIBUTE* k = FindAttribute(pub, pubCount, CKA_VENDOR_KEY_KIND); k && k->ulValueLen > 0)
            kind = *static_cast<CK_BYTE*>(k->pValue);
        if (kind == 0)
            kind = KindFromId(id);
        // Looked up only for whether it is there. When the template has it, neither a default
        // usage nor a container name is set below.
        const CK_ATTRIBUTE* usageAttr = FindAttribute(pub, pubCount, CKA_VENDOR_KEY_USAGE);

        CK_BYTE keyNumber = 0;
        // 256 bytes hold a 2048-bit modulus. The token writes the modulus (RSA) or X || Y (SM2)
        // and updates publicLength.
        Bytes publicValue(256);
        CK_ULONG publicLength = publicValue.size();
        // RSA passes the template's exponent, already checked to be 65537, and SM2 passes none.
        CK_RV code = P11_TOKEN_GeneratePairKey(s->slot, rsa ? bits : kSm2Bits,
                                               rsa ? const_cast<CK_BYTE*>(exponent.data()) : nullptr,
                                               rsa ? CK_ULONG(exponent.size()) : 0, &keyNumber, publicValue.data(),
                                               &publicLength);
        if (code != 0)
            return ErrToP11ErrConvert(code);
        // A reported length larger than the buffer is clipped rather than trusted.
        publicValue.resize(std::min<CK_ULONG>(publicLength, publicValue.size()));
        if (!rsa && publicValue.size() < kSm2PointLength)
            return CKR_DEVICE_ERROR;
        // Both objects carry the exponent the token made.
        if (rsa) {
            // Replaces the template's exponent, for example 00 01 00 01, with the token's minimal
            // 01 00 01.
            const CK_RV exported = TokenExponent(s->slot, keyNumber, &exponent);
            if (exported != CKR_OK)
                return exported;
        }
        // An SM2 point as the token holds it and as the objects of every
        // later process carry it: 04 || X || Y.
        Bytes point;
        if (!rsa) {
            // 65 bytes in all: 04 followed by the first 64 bytes of the token's output.
            point.push_back(0x04);
            point.insert(point.end(), publicValue.begin(), publicValue.begin() + long(kSm2PointLength));
        }
        const CK_BBOOL local = CK_TRUE;
        const CK_MECHANISM_TYPE generatedBy = pMechanism->mechanism;

        // Container: the given name, the label, or the name a certificate of
        // this public key will get.
        Bytes name = ValueOf(FindAttribute(pub, pubCount, CKA_VENDOR_CONTAINER_NAME));
        if (name.empty())
            name = ValueOf(FindAttribute(pub, pubCount, CKA_LABEL));
        if (name.empty())
            ContainerNameOfPublicValue(publicValue.data(), rsa ? publicValue.size() : kSm2PointLength, &name);
        const CK_BYTE keyUsage = 1;
        const CK_BBOOL yes = CK_TRUE;

        // Private key: always a token object.
        CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY, publicClass = CKO_PUBLIC_KEY;
        // privateClass and keyType must stay in scope until P11_TOKEN_CreateObjcet has read pri.
        std::vector<CK_ATTRIBUTE> pri =
            WithClass(pPrivateKeyTemplate, ulPrivateKeyAttributeCount, &privateClass, &keyType);
        CK_OBJECT_HANDLE priHandle = 0, pubHandle = 0;
        CK_RV rv = ErrToP11ErrConvert(
            P11_TOKEN_CreateObjcet(s->slot, hSession, pri.data(), CK_ULONG(pri.size()), &priHandle));
        // Each step runs only if all earlier ones succeeded, so rv holds the first failure. This
        // step overrides any CKA_TOKEN false in the template.
        if (rv == CKR_OK)
            rv = Set(priHandle, CKA_TOKEN, &yes, 1);
        if (rv == CKR_OK && rsa)
            rv = Set(priHandle, CKA_MODULUS, publicValue.data(), CK_ULONG(publicValue.size()));
        if (rv == CKR_OK && rsa)
            rv = Set(priHandle, CKA_PUBLIC_EXPONENT, exponent.data(), CK_ULONG(exponent.size()));
        if (rv == CKR_OK && !rsa)
            rv = Set(priHandle, CKA_EC_PARAMS, kSm2CurveOid, sizeof(kSm2CurveOid));
        // The private key keeps the point too, as it does when loaded from the
        // token: an SM2 signature hashes it into Z.
        if (rv == CKR_OK && !rsa)
            rv = Set(priHandle, CKA_EC_POINT, point.data(), CK_ULONG(point.size()));
        if (rv == CKR_OK)
            rv = Set(priHandle, CKA_LOCAL, &local, 1);
        if (rv == CKR_OK)
            rv = Set(priHandle, CKA_KEY_GEN_MECHANISM, &generatedBy, sizeof(generatedBy));
        if (rv == CKR_OK)
            rv = Set(priHandle, CKA_VENDOR_KEY_KIND, &kind, 1);
        if (rv == CKR_OK)
            rv = Set(priHandle, CKA_VENDOR_KEY_NUMBER, &keyNumber, 1);
        // Usage and container name are set together, and only when the template gave no usage. A
        // template with its own usage keeps whatever container name it carried.
        if (rv == CKR_OK && usageAttr == nullptr) {
            rv = Set(priHandle, CKA_VENDOR_KEY_USAGE, &keyUsage, 1);
            if (rv == CKR_OK)
                rv = Set(priHandle, CKA_VENDOR_CONTAINER_NAME, name.data(), CK_ULONG(name.size()));
        }
        // priHandle is passed by address, and whatever the core leaves in it is the handle
        // returned to the caller.
        if (rv == CKR_OK)
            rv = ErrToP11ErrConvert(P11_TOKEN_WriteTokenObjectAndSetIndex(s->slot, &priHandle));
        if (rv != CKR_OK) {
            // Deleting the object on any failure leaves no half-built private key object. The key
            // pair generated on the token is not removed here.
            if (priHandle != 0)
                P11_TOKEN_DeleteObject(priHandle);
            return rv;
        }

        // Gets the same class and key-type defaults as the private template. The public object is
        // not forced onto the token.
        std::vector<CK_ATTRIBUTE> pubT = WithClass(pub, pubCount, &publicClass, &keyType);
        rv = ErrToP11ErrConvert(
            P11_TOKEN_CreateObjcet(s->slot, hSession, pubT.data(), CK_ULONG(pubT.size()), &pubHandle));
        if (rv == CKR_OK && rsa)
            rv = Set(pubHandle, CKA_MODULUS, publicValue.data(), CK_ULONG(publicValue.size()));
        if (rv == CKR_OK && rsa)
            rv = Set(pubHandle, CKA_PUBLIC_EXPONENT, exponent.data(), CK_ULONG(exponent.size()));
        if (rv == CKR_OK)
            rv = Set(pubHandle, CKA_LOCAL, &local, 1);
        if (rv == CKR_OK)
            rv = Set(pubHandle, CKA_KEY_GEN_MECHANISM, &generatedBy, sizeof(generatedBy));
        if (rv == CKR_OK && !rsa) {
            rv = Set(pubHandle, CKA_EC_POINT, point.data(), CK_ULONG(point.size()));
            // When the template gave CKA_EC_PARAMS, they were already checked to equal the SM2
            // curve, so they are not written again.
            if (rv == CKR_OK && params == nullptr)
                rv = Set(pubHandle, CKA_EC_PARAMS, kSm2CurveOid, sizeof(kSm2CurveOid));
        }
        if (rv == CKR_OK)
            rv = Set(pubHandle, CKA_VENDOR_KEY_KIND, &kind, 1);
        if (rv == CKR_OK)
            rv = Set(pubHandle, CKA_VENDOR_KEY_NUMBER, &keyNumber, 1);
        if (rv == CKR_OK && usageAttr == nullptr) {
            rv = Set(pubHandle, CKA_VENDOR_KEY_USAGE, &keyUsage, 1);
            if (rv == CKR_OK)
                rv = Set(pubHandle, CKA_VENDOR_CONTAINER_NAME, name.data(), CK_ULONG(name.size()));
        }
        // Written to the token only when the object reads CKA_TOKEN as true. An unreadable value
        // counts as false, which leaves a session object.
        if (rv == CKR_OK && ReadBool(pubHandle, CKA_TOKEN, false))
            rv = ErrToP11ErrConvert(P11_TOKEN_WriteTokenObjectAndSetIndex(s->slot, &pubHandle));
        // Runs after both keys exist, with the same name they carry.
        if (rv == CKR_OK)
            rv = EnsureContainerObject(s->slot, hSession, name);
        if (rv != CKR_OK) {
            // The private key and its pair stay usable on the token.
            if (pubHandle != 0 && (pubHandle & 0x80000000UL) != 0)
                P11_TOKEN_DeleteObject(pubHandle);
            trace("public key failed rv=%08lx, private key %08lX kept\n", rv, priHandle);
            return rv;
        }
        *phPublicKey = pubHandle;
        *phPrivateKey = priHandle;
        // Session objects are recorded on the session; token objects are not.
        if ((pubHandle & 0x80000000UL) != 0)
            s->objects.push_back(pubHandle); // a session object
        trace("end, KID=%d, PubKey=%08lX, PribKey=%08lX\n", int(keyNumber), pubHandle, priHandle);
        return CKR_OK;
    });
}

CK_RV C_GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pTemplate,
                    CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey)
{
    return RunEntry(__FILE__, __LINE__, "C_GenerateKey", [&](ZEL::CTrace& trace) -> CK_RV {
        P11_REQUIRE_INIT();
        P11_REQUIRE_ARG(pMechanism != nullptr && phKey != nullptr && TemplateWellFormed(pTemplate, ulCount));
        Session* s = Sessions().Find(hSession);
        if (s == nullptr)
            return CKR_SESSION_HANDLE_INVALID;
        trace(" Mechanism:%08lX\n", pMechanism->mechanism);
        LogTemplate(trace, "C_GenerateKey", pTemplate, ulCount);
        // Both default to false when absent or empty. A bare template therefore makes a session
        // object that needs neither a login nor a read/write session.
        const bool isPrivate = TemplateBool(pTemplate, ulCount, CKA_PRIVATE, false);
        const bool token = TemplateBool(pTemplate, ulCount, CKA_TOKEN, false);
        if (isPrivate && !s->UserLoggedIn())
            return CKR_USER_NOT_LOGGED_IN;
        if (token && !s->ReadWrite())
            return CKR_SESSION_READ_ONLY;
        // No listed mechanism uses a secret key of the token's kinds (DES,
        // triple DES, the vendor ciphers): none is made.
        if (!MechanismAllows(pMechanism->mechanism, CKF_GENERATE))
            return CKR_MECHANISM_INVALID;
        CK_MECHANISM_INFO info;
        // A mechanism the token core does not know fails here. Otherwise its minimum key size sets
        // the value length.
        if (P11_TOKEN_GetMechanismInfo(s->slot, pMechanism->mechanism, &info) != 0)
            return CKR_MECHANISM_INVALID;
        CK_KEY_TYPE keyType = CKK_GENERIC_SECRET;
        // Generic secrets and DES keys take their length from ulMinKeySize as it stands.
        CK_ULONG length = info.ulMinKeySize;
        if (pMechanism->mechanism == CKM_DES_KEY_GEN)
            keyType = CKK_DES;
        if (pMechanism->mechanism == CKM_DES3_KEY_GEN) {
            keyType = CKK_DES3;
            length = 24; // the table gives bits here
        }
        Bytes value(length);
        // The whole value comes from one token call, unlike C_GenerateRandom, which splits large
        // requests and lets the lock go.
        CK_RV rv = ErrToP11ErrConvert(P11_TOKEN_GenerateRandom(s->slot, nullptr, 0, value.data(), length));
        if (rv != CKR_OK)
            return rv;
        CK_OBJECT_CLASS secretClass = CKO_SECRET_KEY;
        std::vector<CK_ATTRIBUTE> t = WithClass(pTemplate, ulCount, &secretClass, &keyType);
        // The generated value replaces any the caller gave.
        for (auto it = t.begin(); it != t.end();)
            it = it->type == CKA_VALUE ? t.erase(it) : it + 1;
        // Every CKA_VALUE is removed first, so a duplicate in the caller's template cannot shadow
        // the generated one. The new entry points into value.
        t.push_back({CKA_VALUE, value.data(), length});
        CK_OBJECT_HANDLE handle = 0;
        rv = ErrToP11ErrConvert(P11_TOKEN_CreateObjcet(s->slot, hSession, t.data(), CK_ULONG(t.size()), &handle));
        // Wiped after creation whether or not it succeeded. It cannot be wiped earlier, because t
        // points into it.
        std::fill(value.begin(), value.end(), 0);
        if (rv == CKR_OK)
            *phKey = handle;
        return rv;
    });
}

CK_RV C_WrapKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR)
{
    // Returns CKR_FUNCTION_NOT_SUPPORTED for any arguments.
    return RunEntry(__FILE__, __LINE__, "C_WrapKey", [&](ZEL::CTrace&) -> CK_RV { return CKR_FUNCTION_NOT_SUPPORTED; });
}

CK_RV C_UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hUnwrappingKey,
                  CK_BYTE_PTR pWrappedKey, CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount,
                  CK_OBJECT_HANDLE_PTR phKey)
{
    return RunEntry(__FILE__, __LINE__, "C_UnwrapKey", [&](ZEL::CTrace& trace) -> CK_RV {
        P11_REQUIRE_INIT();
        P11_REQUIRE_ARG(pMechanism != nullptr && pWrappedKey != nullptr && phKey != nullptr &&
                        TemplateWellFormed(pTemplate, ulAttributeCount));
        Session* s = Sessions().Find(hSession);
        if (s == nullptr)
            return CKR_SESSION_HANDLE_INVALID;
        trace(" hUnwrappingKey  =%lX\n", hUnwrappingKey);
        // Preset to CK_UNAVAILABLE_INFORMATION, so a template without CKA_KEY_TYPE fails the EC
        // check below.
        CK_ULONG keyType = CK_UNAVAILABLE_INFORMATION;
        TemplateULong(pTemplate, ulAttributeCount, CKA_KEY_TYPE, &keyType);
        // The token unwraps SM2 key pairs only.
        if (keyType != CKK_EC)
            return CKR_TEMPLATE_INCONSISTENT;
        // The container name chooses the unwrapping key, the private EC key searched for below.
        // hUnwrappingKey is only traced.
        const Bytes name = ValueOf(FindAttribute(pTemplate, ulAttributeCount, CKA_VENDOR_CONTAINER_NAME));
        if (name.empty())
            return CKR_TEMPLATE_INCOMPLETE;
        CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
        CK_KEY_TYPE type = keyType;
        CK_ATTRIBUTE search[] = {{CKA_CLASS, &privateClass, sizeof(privateClass)},
                                 {CKA_KEY_TYPE, &type, sizeof(type)},
                                 {CKA_VENDOR_CONTAINER_NAME, const_cast<unsigned char*>(name.data()),
                                  CK_ULONG(name.size())}};
        std::vector<CK_OBJECT_HANDLE> found;
        CK_RV rv = SearchObjects(s->slot, search, 3, &found);
        if (rv != CKR_OK)
            return rv;
        // The first match's key number is used. No match, or a number of 0, counts as no
        // unwrapping key.
        const CK_BYTE unwrappingNumber = found.empty() ? 0 : ReadByte(found.front(), CKA_VENDOR_KEY_NUMBER, 0);
        if (unwrappingNumber == 0)
            return CKR_UNWRAPPING_KEY_HANDLE_INVALID;
        CK_OBJECT_CLASS objectClass = CKO_PRIVATE_KEY;
        // No key type is added, since the template already has CKK_EC.
        std::vector<CK_ATTRIBUTE> t = WithClass(pTemplate, ulAttributeCount, &objectClass, nullptr);
        CK_OBJECT_HANDLE handle = 0;
        // Created before the import. Every failure up to the token write deletes it again.
        rv = ErrToP11ErrConvert(P11_TOKEN_CreateObjcet(s->slot, hSession, t.data(), CK_ULONG(t.size()), &handle));
        if (rv != CKR_OK)
            return rv;
        // The unwrapping key's number goes in the second byte, so number 3 gives 0x300. The core
        // returns the new key's number in the low byte, which is read back below.
        CK_ULONG reference = CK_ULONG(unwrappingNumber) * 256;
        rv = ErrToP11ErrConvert(P11_TOKEN_ImportCipherKey(s->slot, &reference, 0x10000 | 16, pWrappedKey,
                                                          ulWrappedKeyLen));
        const CK_BYTE number = CK_BYTE(reference & 0xFF);
        if (rv == CKR_OK)
            rv = Set(handle, CKA_VENDOR_KEY_NUMBER, &number, 1);
        const CK_BYTE defaultUsage = 1;
        if (rv == CKR_OK && FindAttribute(pTemplate, ulAttributeCount, CKA_VENDOR_KEY_USAGE) == nullptr)
            rv = Set(handle, CKA_VENDOR_KEY_USAGE, &defaultUsage, 1);
        if (rv == CKR_OK)
            rv = ErrToP11ErrConvert(P11_TOKEN_WriteTokenObjectAndSetIndex(s->slot, &handle));
        if (rv != CKR_OK) {
            P11_TOKEN_DeleteObject(handle);
            return rv;
        }
        // The new pair's public half.
        Bytes blob(kExportBlobLength);
        CK_ULONG blobLength = blob.size();
        rv = ErrToP11ErrConvert(P11_TOKEN_ExportPairKey(s->slot, number, 0xA0000, blob.data(), &blobLength));
        if (rv == CKR_OK) {
            uint32_t pointLength = 0;
            // Read in host order from offset 4. A length over 256 becomes 0, which gives an empty
            // point.
            std::memcpy(&pointLength, blob.data() + 4, 4);
            if (pointLength > 256)
                pointLength = 0;
            // The token counts the point as 64 bytes and stores it with its
            // leading 04: the object keeps 04 || X || Y, as a generated pair's
            // and a loaded one's do.
            const unsigned char* point = blob.data() + 256;
            // For example, a reported 64 with point[0] equal to 04 takes 65 bytes from offset 256.
            // Any other length is kept as reported.
            if ((pointLength == kSm2PointLength || pointLength == kSm2PointLength + 1) && point[0] == 0x04)
                pointLength = kSm2PointLength + 1;
            // The pair's key usage: the template's, else the
            // private key's, else the one a generated pair gets.
            CK_BYTE keyUsage = 1;
            if (const CK_ATTRIBUTE* given = FindAttribute(pTemplate, ulAttributeCount, CKA_VENDOR_KEY_USAGE);
                given != nullptr && given->pValue != nullptr && given->ulValueLen == 1)
                keyUsage = *static_cast<const CK_BYTE*>(given->pValue);
            else
                keyUsage = ReadByte(handle, CKA_VENDOR_KEY_USAGE, 1);
            CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY;
            const CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
            // static, so the pointer stays valid. sizeof counts the terminating zero, so CKA_LABEL
            // is 7 bytes.
            static const char kLabel[] = "pubkey";
            std::vector<CK_ATTRIBUTE> pt = {
                {CKA_CLASS, &publicClass, sizeof(publicClass)},
                {CKA_TOKEN, const_cast<CK_BBOOL*>(&yes), 1},
                {CKA_PRIVATE, const_cast<CK_BBOOL*>(&no), 1},
                {CKA_LABEL, const_cast<char*>(kLabel), sizeof(kLabel)},
                {CKA_KEY_TYPE, &type, sizeof(type)},
                {CKA_EC_POINT, const_cast<unsigned char*>(point), pointLength},
                {CKA_EC_PARAMS, const_cast<unsigned char*>(kSm2CurveOid), sizeof(kSm2CurveOid)},
                {CKA_VENDOR_CONTAINER_NAME, const_cast<unsigned char*>(name.data()), CK_ULONG(name.size())},
                {CKA_VENDOR_KEY_NUMBER, const_cast<CK_BYTE*>(&number), 1},
                {CKA_VENDOR_KEY_USAGE, &keyUsage, 1},
            };
            // The template's CKA_ID is copied as it is, with its value still pointing at the
            // caller's memory.
            if (const CK_ATTRIBUTE* id = FindAttribute(pTemplate, ulAttributeCount, CKA_ID))
                pt.push_back(*id);
            CK_OBJECT_HANDLE pubHandle = 0;
            rv = ErrToP11ErrConvert(
                P11_TOKEN_CreateObjcet(s->slot, hSession, pt.data(), CK_ULONG(pt.size()), &pubHandle));
            if (rv == CKR_OK)
                rv = ErrToP11ErrConvert(P11_TOKEN_WriteTokenObjectAndSetIndex(s->slot, &pubHandle));
        }
        // A failed export, public object or container step leaves the private key on the token.
        // *phKey is set and rv returned either way.
        if (rv == CKR_OK)
            rv = EnsureContainerObject(s->slot, hSession, name);
        *phKey = handle;
        return rv;
    });
}

CK_RV C_DeriveKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG,
                  CK_OBJECT_HANDLE_PTR)
{
    // Returns CKR_FUNCTION_NOT_SUPPORTED for any arguments.
    return RunEntry(__FILE__, __LINE__, "C_DeriveKey", [&](ZEL::CTrace&) -> CK_RV { return CKR_FUNCTION_NOT_SUPPORTED; });
}

CK_RV C_SeedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen)
{
    return RunEntry(__FILE__, __LINE__, "C_SeedRandom", [&](ZEL::CTrace&) -> CK_RV {
        P11_REQUIRE_INIT();
        // A null seed is accepted only with length 0.
        P11_REQUIRE_ARG(pSeed != nullptr || ulSeedLen == 0);
        Session* s = Sessions().Find(hSession);
        if (s == nullptr)
            return CKR_SESSION_HANDLE_INVALID;
        // The token's generator takes no seed; the seed is never traced.
        return ErrToP11ErrConvert(P11_TOKEN_GenerateRandom(s->slot, pSeed, ulSeedLen, nullptr, 0));
    });
}

CK_RV C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pRandomData, CK_ULONG ulRandomLen)
{
    return RunEntry(__FILE__, __LINE__, "C_GenerateRandom", [&](ZEL::CTrace&) -> CK_RV {
        P11_REQUIRE_INIT();
        P11_REQUIRE_ARG(pRandomData != nullptr || ulRandomLen == 0);
        Session* s = Sessions().Find(hSession);
        if (s == nullptr)
            return CKR_SESSION_HANDLE_INVALID;
        // A zero-length request succeeds without touching the token or the buffer.
        if (ulRandomLen == 0)
            return CKR_OK;
        // The token gives 8 bytes a command, so a large request takes
        // seconds: the provider's lock is let go while the token works, and
        // taken again between pieces to see whether the session or the
        // library went away meanwhile. Nothing the token core does for
        // random bytes touches the provider's state.
        const CK_SLOT_ID slot = s->slot;
        // slot is copied before the loop because s may be gone once the lock is let go. For
        // example, 10000 bytes are taken as 4096, 4096 and 1808.
        for (CK_ULONG done = 0; done < ulRandomLen;) {
            const CK_ULONG piece = std::min<CK_ULONG>(ulRandomLen - done, kRandomPiece);
            CK_RV code;
            {
                LockLetGo unlocked;
                code = P11_TOKEN_GenerateRandom(slot, nullptr, 0, pRandomData + done, piece);
            }
            // Checked before code, so a finalize or session close during the unlocked call wins
            // over the token's status. Bytes already written stay in the buffer.
            if (g_initialized == 0)
                return CKR_CRYPTOKI_NOT_INITIALIZED;
            if (Sessions().Find(hSession) == nullptr)
                return CKR_SESSION_HANDLE_INVALID;
            if (code != 0)
                return ErrToP11ErrConvert(code);
            done += piece;
        }
        return CKR_OK;
    });
}

CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE)
{
    // Returns CKR_FUNCTION_NOT_SUPPORTED for any session handle.
    return RunEntry(__FILE__, __LINE__, "C_GetFunctionStatus", [&](ZEL::CTrace&) -> CK_RV { return CKR_FUNCTION_NOT_SUPPORTED; });
}

CK_RV C_CancelFunction(CK_SESSION_HANDLE)
{
    // Returns CKR_FUNCTION_NOT_SUPPORTED for any session handle.
    return RunEntry(__FILE__, __LINE__, "C_CancelFunction", [&](ZEL::CTrace&) -> CK_RV { return CKR_FUNCTION_NOT_SUPPORTED; });
}

} // extern "C"
