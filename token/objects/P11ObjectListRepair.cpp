// What a rebuild of the cache adds to the objects read from the token: the
// stored form of a key that lives on the token carries no modulus or curve
// point, so they are read back from the key pair; every container name gets
// its container-name object; key identifiers get the key number and slot
// appended so that they are unique across tokens; and certificates stored
// with the placeholder label "cert" take their container's name.
#include "P11ObjectList.h"

#include "ByteOrder.h"
#include "KavixErrors.h"
#include "KavixToken.h"
#include "P11VendorDefs.h"
#include "TokenTrace.h"
#include "Trace.h"
#include "VYRException.h"

#include <cstdio>
#include <cstring>

namespace Kavix {

namespace {

// KavixT_ExportPairKey flags: the "ME 3" public-key blob; of a curve key
// (the point only: such a key has no exponent).
constexpr uint32_t kExportPublicKey = 0x20000;
constexpr uint32_t kExportCurvePoint = 0x80000;
// The token's answer when asked for the exponent of a curve key.
constexpr int64_t kNoExponent = KAVIX_ERR_TOKEN_STATUS + 0x6A81;
// The blob starts with "ME 3"; a length field at 4.
constexpr uint32_t kPublicBlobMagic = 0x3320454D;
constexpr uint32_t kBlobHeaderLen = 12;
// Values up to this length are curve points, longer ones RSA moduli.
constexpr uint32_t kLongestPoint = 99;
// The token reports a curve point as 64 bytes and stores 04 || X || Y.
constexpr uint32_t kPointCoordinatesLen = 64;
constexpr unsigned char kUncompressedPoint = 0x04;
// The label certificates are stored with until they get their container's.
constexpr unsigned char kPlaceholderLabel[5] = {'c', 'e', 'r', 't', 0};

// What the token answers when a key slot holds no key pair: reference,
// record or file not found.
bool NamesNoKey(int64_t result)
{
    return result == KAVIX_ERR_TOKEN_STATUS + 0x6A88 || result == KAVIX_ERR_TOKEN_STATUS + 0x6A83 ||
           result == KAVIX_ERR_TOKEN_STATUS + 0x6A82;
}

// Leaves a key object whose pair is gone out of searches, with a trace line.
void MarkKeyMissing(CP11ObjectNode& node, CK_BYTE keyNumber, int64_t result)
{
    node.SetKeyMissing();
    ZEL_TRACE(TokenTrace(), ZEL::TRACE_LEVEL_ERROR,
              "P11 Load: object %lX (class %lu) refers to key pair %u, which the token does not hold (%08X): "
              "left out of searches, it can still be destroyed\n",
              (unsigned long)(node.GetSlotID() << 16 | node.GetIndex()), (unsigned long)node.GetClass(),
              unsigned(keyNumber), unsigned(uint32_t(result)));
}

CK_ATTRIBUTE Attribute(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG length)
{
    return CK_ATTRIBUTE{type, const_cast<void*>(value), length};
}

} // namespace

ZEL::CBufferT<unsigned char> P11KeyValueFromBlob(const unsigned char* blob, uint32_t length, uint32_t* declaredLength)
{
    if (blob == nullptr || length < kBlobHeaderLen ||
        ZEL::Helper::LittleEndian::UInt32FromBytes(blob) != kPublicBlobMagic)
        KAVIX_THROW(KAVIX_ERR_INVAILDDATA, "KAVIX_ERR_INVAILDDATA");
    // Three equal sections; the modulus or point fills the second.
    const uint32_t section = length / 3;
    const unsigned char* value = blob + section;
    uint32_t declared = ZEL::Helper::LittleEndian::UInt32FromBytes(blob + 4);
    if (declared == 0 || declared > section)
        KAVIX_THROW(KAVIX_ERR_INVAILDDATA, "KAVIX_ERR_INVAILDDATA");
    // A curve point counts 64 bytes but is stored with its leading 04: the
    // point is all 65 bytes.
    uint32_t take = declared;
    if (declared == kPointCoordinatesLen && value[0] == kUncompressedPoint && section > kPointCoordinatesLen)
        take = kPointCoordinatesLen + 1;
    if (declaredLength != nullptr)
        *declaredLength = declared;
    return ZEL::CBufferT<unsigned char>(value, int(take));
}

void CP11ObjectList::SetKeyFromToken(CP11ObjectNode& node, CK_BYTE keyNumber)
{
    unsigned char blob[kKeyBlobRoom] = {};
    uint32_t length = sizeof(blob);
    const bool curve = node.GetValue_ULong(CKA_KEY_TYPE, CKK_RSA) == CKK_EC;
    int64_t result = KavixT_ExportPairKey(uint32_t(node.GetSlotID()), keyNumber,
                                          kExportPublicKey | (curve ? kExportCurvePoint : 0), blob, &length);
    // A curve key whose object does not say so: the point alone.
    if (result == kNoExponent && !curve) {
        length = sizeof(blob);
        result = KavixT_ExportPairKey(uint32_t(node.GetSlotID()), keyNumber, kExportPublicKey | kExportCurvePoint,
                                      blob, &length);
    }
    if (NamesNoKey(result))
        return MarkKeyMissing(node, keyNumber, result);
    if (result != 0)
        KAVIX_THROW(result, "KavixT_ExportPairKey");
    if (length > sizeof(blob))
        return MarkKeyMissing(node, keyNumber, KAVIX_ERR_INVAILDDATA);
    uint32_t declared = 0;
    ZEL::CBufferT<unsigned char> value;
    try {
        value = P11KeyValueFromBlob(blob, length, &declared);
    } catch (const CVYRException& e) {
        return MarkKeyMissing(node, keyNumber, e.GetCode());
    }
    node.SetValue(declared > kLongestPoint ? CKA_MODULUS : CKA_EC_POINT, value, true);
}

void CP11ObjectList::RecoverContainerNameObject(CK_ULONG slot)
{
    static const CK_OBJECT_CLASS dataClass = CKO_DATA;
    ZEL::CBufferT<unsigned char> name;
    std::vector<CK_OBJECT_HANDLE> matches;
    for (CK_OBJECT_HANDLE handle : HandlesOfClass(slot, CKO_PUBLIC_KEY)) {
        const NodePtr key = GetObject(handle);
        if (key->IsKeyMissing() || !key->GetValue(CKA_VENDOR_CONTAINER_NAME, name))
            continue;
        const CK_ATTRIBUTE nameObject[] = {
            Attribute(CKA_CLASS, &dataClass, sizeof(dataClass)),
            Attribute(CKA_VALUE, kContainerNamesValue, sizeof(kContainerNamesValue)),
            Attribute(CKA_VENDOR_CONTAINER_NAME, name.GetData(), CK_ULONG(name.GetLength())),
        };
        matches.resize(GetCount());
        if (Find(slot, nameObject, 3, matches.data(), matches.size()) != 0)
            continue;
        NodePtr node;
        if (ZEL::CSmartObject<CP11ObjectNode>::CreateInstance(&node) != 0)
            KAVIX_THROW(KAVIX_ERR_OUTMEMORY, "KAVIX_ERR_OUTMEMORY");
        node->CreateFromAttr(slot, 0, nameObject, 3);
        Add(node);
    }
}

void CP11ObjectList::RecoverPublicKeyModulus(CK_ULONG slot)
{
    ZEL::CBufferT<unsigned char> modulus;
    for (CK_OBJECT_HANDLE handle : HandlesOfClass(slot, CKO_PUBLIC_KEY)) {
        NodePtr node = GetObject(handle);
        const CK_BYTE keyNumber = node->GetValue_Byte(CKA_VENDOR_KEY_NUMBER, 0);
        if (keyNumber == 0 || node->GetValue(CKA_MODULUS, modulus))
            continue;
        SetKeyFromToken(*node, keyNumber);
    }
}

void CP11ObjectList::RecoverPrivateKeyModulus(CK_ULONG slot)
{
    static const CK_OBJECT_CLASS publicKeyClass = CKO_PUBLIC_KEY;
    ZEL::CBufferT<unsigned char> modulus;
    std::vector<CK_OBJECT_HANDLE> matches;
    for (CK_OBJECT_HANDLE handle : HandlesOfClass(slot, CKO_PRIVATE_KEY)) {
        NodePtr node = GetObject(handle);
        const CK_BYTE keyNumber = node->GetValue_Byte(CKA_VENDOR_KEY_NUMBER, 0);
        if (keyNumber == 0 || node->GetValue(CKA_MODULUS, modulus))
            continue;
        // The public half in the cache has the modulus already, unless the
        // pair is not a single RSA pair; then the token is asked.
        const CK_ATTRIBUTE publicHalf[] = {
            Attribute(CKA_CLASS, &publicKeyClass, sizeof(publicKeyClass)),
            Attribute(CKA_VENDOR_KEY_NUMBER, &keyNumber, 1),
        };
        matches.resize(GetCount());
        const CK_ULONG found = Find(slot, publicHalf, 2, matches.data(), matches.size());
        if (found == 1 && GetObject(matches[0])->GetValue(CKA_MODULUS, modulus))
            node->SetValue(CKA_MODULUS, modulus, true);
        else if (found == 1 && GetObject(matches[0])->GetValue(CKA_EC_POINT, modulus))
            node->SetValue(CKA_EC_POINT, modulus, true); // a curve key's point, read once per load
        else
            SetKeyFromToken(*node, keyNumber);
    }
}

void CP11ObjectList::RecoverCKAIDAndCKALabelObject(CK_ULONG slot, const std::vector<CK_OBJECT_HANDLE>& fresh)
{
    ZEL::CTrace trace(__FILE__, __LINE__, TokenTrace());
    trace.Entry(ZEL::TRACE_LEVEL_INFO, "RecoverCKAIDAndCKALabelObject");
    char label[64];

    // Identifiers of the objects this rebuild read from the token: those
    // kept from earlier loads carry their suffix already.
    static const CK_OBJECT_CLASS classes[] = {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY, CKO_CERTIFICATE};
    ZEL::CBufferT<unsigned char> id;
    for (CK_OBJECT_CLASS objectClass : classes) {
        for (CK_OBJECT_HANDLE handle : fresh) {
            NodePtr node = GetObject(handle);
            const CK_BYTE keyNumber = node->GetValue_Byte(CKA_VENDOR_KEY_NUMBER, 0);
            if (node->GetClass() != objectClass || keyNumber == 0 || !node->GetValue(CKA_ID, id))
                continue;
            std::snprintf(label, sizeof(label), "Execute objectClass:%X :", unsigned(objectClass));
            trace.WriteHex(label, &objectClass, int(sizeof(objectClass)));
            const CK_ATTRIBUTE_TYPE type = CKA_ID;
            std::snprintf(label, sizeof(label), "Execute type:%X :", unsigned(type));
            trace.WriteHex(label, &type, int(sizeof(type)));
            std::snprintf(label, sizeof(label), "Execute CKA_ID:%X :", unsigned(handle));
            trace.WriteHex(label, &handle, int(sizeof(handle)));
            std::snprintf(label, sizeof(label), "Execute CKA_ID value:%X :", unsigned(id.GetLength()));
            trace.WriteHex(label, id.GetData(), id.GetLength());

            char suffix[32];
            const int written =
                std::snprintf(suffix, sizeof(suffix), "#%02u#%02lu", unsigned(keyNumber), (unsigned long)slot);
            id.Append(reinterpret_cast<const unsigned char*>(suffix), written);
            node->SetValue(CKA_ID, id, true);
        }
    }

    // Certificates still labelled "cert" take their container's name.
    ZEL::CBufferT<unsigned char> certLabel;
    ZEL::CBufferT<unsigned char> name;
    for (CK_OBJECT_HANDLE handle : HandlesOfClass(slot, CKO_CERTIFICATE)) {
        NodePtr node = GetObject(handle);
        if (node->GetValue_Byte(CKA_VENDOR_KEY_NUMBER, 0) == 0 || !node->GetValue(CKA_LABEL, certLabel) ||
            certLabel.GetLength() < int(sizeof(kPlaceholderLabel)) ||
            std::memcmp(certLabel.GetData(), kPlaceholderLabel, sizeof(kPlaceholderLabel)) != 0 ||
            !node->GetValue(CKA_VENDOR_CONTAINER_NAME, name))
            continue;
        std::snprintf(label, sizeof(label), "Execute CKA_LABEL:%X :", unsigned(handle));
        trace.WriteHex(label, &handle, int(sizeof(handle)));
        std::snprintf(label, sizeof(label), "Execute CKA_LABEL value:%X :", unsigned(certLabel.GetLength()));
        trace.WriteHex(label, certLabel.GetData(), certLabel.GetLength());
        node->SetValue(CKA_LABEL, name, true);
    }
}

} // namespace Kavix
