// Fuzz target: the records the token core reads from the token or from a
// caller without talking to the service. The first byte chooses the parser:
//   0  the TLV reader (ZEL::CTLVFinder)
//   1  attribute records one after another (CP11ObjectAttribute::Create)
//   2  a stored object (CP11ObjectNode::CreateFromTLV), then its stored form
//      and its attributes read back
//   3  the object directory (CObjectDirectory) with its bitmap and entries
//   4  the PIN record the service hands back (PinRecord::FromWire, Decode)
//   5  the key value of an "ME 3" public-key blob (P11KeyValueFromBlob)
//   6  a public-key blob and a signature checked on the host (P11_TOKEN_Verify)
// Besides memory errors it checks what each parser promises about the bytes
// it accepted.
#include "ObjectDirectory.h"
#include "P11ObjectAttribute.h"
#include "P11ObjectList.h"
#include "P11ObjectNode.h"
#include "P11TokenApi.h"
#include "PinRecord.h"
#include "TlvFinder.h"
#include "VYRException.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

// An exactly sized copy, so that reading one byte past the end shows.
std::vector<unsigned char> Exact(const uint8_t* data, size_t size) { return {data, data + size}; }

void Tlv(const uint8_t* data, size_t size)
{
    std::vector<unsigned char> bytes = Exact(data, size);
    try {
        ZEL::CTLVFinder finder(bytes.data(), bytes.size());
        size_t total = 0;
        for (int i = 0; i < finder.GetCount(); ++i) {
            const ZEL::TLVITEM& item = finder[i];
            Check(item.value >= bytes.data() && item.value + item.length <= bytes.data() + bytes.size());
            total += 8 + item.length;
        }
        Check(total == bytes.size() && total != 0);
        if (finder.GetCount() > 0)
            Check(finder.Find(finder[0].tag) == &finder[0]);
    } catch (const ZEL::CZelException&) {
    }
}

void Attributes(const uint8_t* data, size_t size)
{
    std::vector<unsigned char> bytes = Exact(data, size);
    unsigned char* cursor = bytes.data();
    CK_ULONG remaining = bytes.size();
    while (remaining != 0) {
        Kavix::CP11ObjectAttribute attribute;
        const CK_ULONG before = remaining;
        unsigned char* const start = cursor;
        if (!attribute.Create(&cursor, &remaining)) {
            Check(remaining == CK_ULONG(-1));
            return;
        }
        const CK_ULONG used = before - remaining;
        Check(cursor == start + used && used >= 8 && used <= before);
        Check(attribute.GetValueLen() <= Kavix::CP11ObjectAttribute::kMaxValueLen);
        // The stored form encodes back to the same bytes, except for integer
        // values, which are widened in memory.
        if (!Kavix::CP11ObjectAttribute::IsULongValue(attribute.GetType())) {
            Check(attribute.GetValueLen() == used - 8);
            std::vector<unsigned char> again(used);
            CK_ULONG length = used;
            Check(Kavix::CP11ObjectAttribute::GetBytes(attribute, again.data(), &length));
            Check(length == used && std::memcmp(again.data(), start, used) == 0);
        }
    }
}

void StoredObject(const uint8_t* data, size_t size)
{
    std::vector<unsigned char> bytes = Exact(data, size);
    ZEL::CSmartPtr<Kavix::CP11ObjectNode> node;
    if (ZEL::CSmartObject<Kavix::CP11ObjectNode>::CreateInstance(&node) != 0)
        return;
    try {
        node->CreateFromTLV(1, 1, bytes.data(), bytes.size());
    } catch (const Kavix::CVYRException&) {
        return;
    }
    // Nothing refers to the parsed bytes any more.
    std::memset(bytes.data(), 0xA5, bytes.size());
    try {
        ZEL::CBufferT<unsigned char> stored = node->GetBytesFilter();
        ZEL::CSmartPtr<Kavix::CP11ObjectNode> again;
        if (ZEL::CSmartObject<Kavix::CP11ObjectNode>::CreateInstance(&again) == 0)
            again->CreateFromTLV(1, 1, stored.GetData(), CK_ULONG(stored.GetLength()));
    } catch (const Kavix::CVYRException&) {
    }
    static const CK_ATTRIBUTE_TYPE kTypes[] = {CKA_CLASS, CKA_LABEL, CKA_ID, CKA_VALUE, CKA_MODULUS,
                                               CKA_KEY_TYPE, CKA_SUBJECT, CKA_ISSUER, CKA_SERIAL_NUMBER,
                                               CKA_PRIVATE, CKA_EC_POINT, CKA_PUBLIC_EXPONENT};
    unsigned char values[sizeof(kTypes) / sizeof(kTypes[0])][512];
    CK_ATTRIBUTE query[sizeof(kTypes) / sizeof(kTypes[0])];
    for (size_t i = 0; i < sizeof(kTypes) / sizeof(kTypes[0]); ++i)
        query[i] = {kTypes[i], values[i], sizeof(values[i])};
    node->GetAttribute(query, sizeof(kTypes) / sizeof(kTypes[0]));
}

void Directory(const uint8_t* data, size_t size)
{
    Kavix::CObjectDirectory directory;
    std::memcpy(directory.Bytes(), data, size < Kavix::ObjDir::kSize ? size : Kavix::ObjDir::kSize);
    directory.Adopt(nullptr);
    for (bool privateRange : {false, true}) {
        const uint32_t count = directory.BlockCount(privateRange);
        Check(count <= Kavix::ObjDir::kMaxBlockNumber);
        for (uint32_t block = 0; block <= 256; ++block)
            if (directory.IsValidBlock(privateRange, block))
                (void)directory.IsBlockUsed(privateRange, block);
        std::vector<uint8_t> blocks;
        if (directory.FindFreeBlocks(privateRange, 3, &blocks) == 0) {
            Check(blocks.size() == 3);
            for (uint8_t block : blocks)
                Check(directory.IsValidBlock(privateRange, block) && !directory.IsBlockUsed(privateRange, block));
        }
    }
    for (uint32_t number = 1; number <= Kavix::ObjDir::kEntryCount; ++number) {
        const Kavix::ObjectEntry entry = directory.Entry(number);
        (void)directory.BlocksFor(entry.length);
    }
    const uint32_t free = directory.FindFreeEntry();
    Check(free <= Kavix::ObjDir::kEntryCount && (free == 0 || directory.Entry(free).IsFree()));
}

void StoredPin(const uint8_t* data, size_t size)
{
    unsigned char wire[Kavix::PinRecord::kWireSize] = {};
    std::memcpy(wire, data, size < sizeof(wire) ? size : sizeof(wire));
    Kavix::PinRecord record;
    record.FromWire(wire);
    unsigned char pin[32];
    uint32_t length = 0xFFFFFFFF;
    if (record.Decode(pin, &length))
        Check(length >= 1 && length <= Kavix::PinRecord::kMaxPin);
    unsigned char back[Kavix::PinRecord::kWireSize];
    record.ToWire(back);
    Check(std::memcmp(back, wire, sizeof(wire)) == 0);
}

void PublicBlob(const uint8_t* data, size_t size)
{
    std::vector<unsigned char> bytes = Exact(data, size);
    try {
        uint32_t declared = 0;
        ZEL::CBufferT<unsigned char> value = Kavix::P11KeyValueFromBlob(bytes.data(), uint32_t(bytes.size()), &declared);
        Check(value.GetLength() > 0 && size_t(value.GetLength()) <= bytes.size());
    } catch (const Kavix::CVYRException&) {
    }
}

void VerifyOnHost(const uint8_t* data, size_t size)
{
    // The blob is always 768 bytes (the interface takes no length); the rest
    // is the signature.
    unsigned char blob[768] = {};
    const size_t blobPart = size < sizeof(blob) ? size : sizeof(blob);
    std::memcpy(blob, data, blobPart);
    std::vector<unsigned char> signature(data + blobPart, data + size);
    unsigned char digest[32] = {};
    CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
    (void)P11_TOKEN_Verify(1, 0, blob, &mechanism, signature.data(), signature.size(), digest, sizeof(digest));
    mechanism.mechanism = CKM_RSA_PKCS;
    (void)P11_TOKEN_Verify(1, 0, blob, &mechanism, signature.data(), signature.size(), digest, sizeof(digest));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const uint8_t* rest = data + 1;
    const size_t length = size - 1;
    switch (data[0] % 7) {
    case 0: Tlv(rest, length); break;
    case 1: Attributes(rest, length); break;
    case 2: StoredObject(rest, length); break;
    case 3: Directory(rest, length); break;
    case 4: StoredPin(rest, length); break;
    case 5: PublicBlob(rest, length); break;
    default: VerifyOnHost(rest, length); break;
    }
    return 0;
}
