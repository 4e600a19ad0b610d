// The object cache without a token: handles, selections and clearing, the
// loaded-type mask, rebuilding from object-list buffers (malformed ones
// included) with the repairs that need no token, searches, and the key
// value taken from an exported public-key blob.
#include "KavixErrors.h"
#include "P11ObjectList.h"
#include "P11VendorDefs.h"
#include "ZelException.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

using namespace Kavix;
using Bytes = std::vector<unsigned char>;

namespace {

// Returns the code of a thrown ZEL exception, or 0; other exceptions propagate.
int64_t Code(const std::function<void()>& call)
{
    try {
        call();
    } catch (const ZEL::CZelException& e) {
        return e.GetCode();
    }
    return 0;
}

// Least significant byte first: 0x00020005 becomes 05 00 02 00.
void PutLe32(Bytes& out, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(uint8_t(value >> (8 * i)));
}

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A stored form built record by record.
struct Stored {
    Bytes bytes;
    // Appends one record in the layout CP11ObjectAttribute::Create parses: type, length, then the
    // raw value. The value may be empty.
    Stored& Value(CK_ATTRIBUTE_TYPE type, const Bytes& value)
    {
        PutLe32(bytes, uint32_t(type));
        PutLe32(bytes, uint32_t(value.size()));
        bytes.insert(bytes.end(), value.begin(), value.end());
        return *this;
    }
    // Integers are stored in 4 bytes, the width the encoder writes.
    Stored& Number(CK_ATTRIBUTE_TYPE type, uint32_t value)
    {
        Bytes le;
        PutLe32(le, value);
        return Value(type, le);
    }
    Stored& Byte(CK_ATTRIBUTE_TYPE type, uint8_t value) { return Value(type, Bytes{value}); }
};

// One item of an object-list buffer: the store's record header, then the body.
void AddItem(Bytes& list, uint16_t index, uint16_t storeType, const Stored& body)
{
    // The item header packs the index into the low 16 bits and the store type into the high 16;
    // index 5 in store 2 gives 0x00020005. The body length follows.
    PutLe32(list, uint32_t(index) | uint32_t(storeType) << 16);
    PutLe32(list, uint32_t(body.bytes.size()));
    list.insert(list.end(), body.bytes.begin(), body.bytes.end());
}

Stored DataObject(const std::string& label, bool isPrivate = false)
{
    Stored s;
    s.Number(CKA_CLASS, CKO_DATA).Value(CKA_LABEL, Text(label));
    if (isPrivate)
        s.Byte(CKA_PRIVATE, 1);
    return s;
}

// Templates point at these, so they must outlive every call. const_cast is needed only because
// CK_ATTRIBUTE takes a non-const pointer.
const CK_OBJECT_CLASS kData = CKO_DATA;
const CK_BBOOL kTrue = CK_TRUE;

struct ObjectList : ::testing::Test {
    CP11ObjectList list;

    // Creates a data object in the cache only. Its handle comes from the session counter, not from
    // a token index.
    CK_OBJECT_HANDLE CreateSessionData(CK_ULONG slot, CK_ULONG session, const std::string& label)
    {
        const CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, const_cast<CK_OBJECT_CLASS*>(&kData), sizeof(kData)},
                                     {CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
        CK_OBJECT_HANDLE handle = 0;
        list.CreateObject(slot, session, tmpl, 2, &handle);
        return handle;
    }
    Bytes Value(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE type)
    {
        ZEL::CBufferT<unsigned char> value;
        if (!list.GetObject(handle)->GetValue(type, value))
            return Bytes{0xDE, 0xAD}; // absent
        return Bytes(value.GetData(), value.GetData() + value.GetLength());
    }
    // Handles go into a set because their order is not part of any assertion. At most 64 are
    // collected.
    std::set<CK_OBJECT_HANDLE> All(CK_ULONG slot, const CK_ATTRIBUTE* tmpl = nullptr, CK_ULONG count = 0)
    {
        std::vector<CK_OBJECT_HANDLE> out(64);
        const CK_ULONG found = list.Find(slot, tmpl, count, out.data(), out.size());
        return std::set<CK_OBJECT_HANDLE>(out.begin(), out.begin() + long(found));
    }
    std::set<std::string> Labels(CK_ULONG slot)
    {
        std::set<std::string> labels;
        for (CK_OBJECT_HANDLE h : All(slot)) {
            const Bytes label = Value(h, CKA_LABEL);
            labels.insert(std::string(label.begin(), label.end()));
        }
        return labels;
    }
};

TEST_F(ObjectList, SessionHandlesCountFromOneAndTokenHandlesCarryTheSlot)
{
    // Session handles set bit 31 and count from 1 across all slots. The object in slot 2 gets
    // 0x80000002, not 0x80000001.
    EXPECT_EQ(CreateSessionData(1, 7, "first"), 0x80000001u);
    EXPECT_EQ(CreateSessionData(2, 7, "second"), 0x80000002u);
    // Token handles are (slot << 16) | index. The slot may use at most 15 bits (0x7FFF) and the
    // index 16 bits (0xFFFF).
    EXPECT_EQ(list.GenerateObjectHanlde(1, 5), 0x00010005u);
    EXPECT_EQ(list.GenerateObjectHanlde(0x7FFF, 0xFFFF), 0x7FFFFFFFu);
    EXPECT_EQ(Code([&] { list.GenerateObjectHanlde(0x8000, 1); }), KAVIX_ERR_INVAILDPARAM)
        << "the slot would reach the session bit";
    EXPECT_EQ(Code([&] { list.GenerateObjectHanlde(1, 0x10000); }), KAVIX_ERR_INVAILDPARAM);

    Bytes objects;
    AddItem(objects, 5, 2, DataObject("five"));
    // Rebuild takes the slot, an object-list buffer and the mask of stores that buffer holds.
    list.Rebuild(1, objects.data(), objects.size(), 2);
    EXPECT_EQ(Value(0x00010005, CKA_LABEL), Text("five"));
    list.Rebuild(1, objects.data(), objects.size(), 2);
    // Three objects are two session objects plus one token object: the second Rebuild replaced
    // index 5 instead of adding a second copy.
    EXPECT_EQ(list.GetCount(), 3u) << "a reload keeps the token object's handle";

    EXPECT_EQ(Code([&] { list.GetObject(0x00010006); }), KAVIX_ERR_P11_HANDLE_INVALID);
    EXPECT_EQ(Code([&] { list.DeleteObject(0x80000009); }), KAVIX_ERR_P11_HANDLE_INVALID);
    // Deleting a session object only removes it from the cache. Its handle is then invalid and the
    // counter keeps rising, so the next handle is 0x80000003.
    list.DeleteObject(0x80000001); // a session object never reaches the token
    EXPECT_EQ(Code([&] { list.GetSlotID(0x80000001); }), KAVIX_ERR_P11_HANDLE_INVALID);
    EXPECT_EQ(CreateSessionData(1, 7, "third"), 0x80000003u) << "session handles are not reused";
}

TEST_F(ObjectList, AttributesThroughHandles)
{
    const CK_OBJECT_HANDLE handle = CreateSessionData(1, 7, "name");
    unsigned char small[2];
    CK_ATTRIBUTE label = {CKA_LABEL, small, sizeof(small)};
    // The 4-byte label does not fit the 2-byte buffer: the call returns CKR_BUFFER_TOO_SMALL and
    // writes the needed 4 into ulValueLen. That value must be reset before the retry.
    EXPECT_EQ(list.GetAttribute(handle, &label, 1, false), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(label.ulValueLen, 4u);
    label.ulValueLen = sizeof(small);
    EXPECT_EQ(list.GetAttribute(handle, &label, 1, true), CK_RV(KAVIX_ERR_P11_HANDLE_INVALID));

    const std::string renamed = "renamed";
    const CK_ATTRIBUTE change = {CKA_LABEL, const_cast<char*>(renamed.data()), renamed.size()};
    list.SetAttribute(handle, &change, 1);
    EXPECT_EQ(Value(handle, CKA_LABEL), Text("renamed"));
    // RemoveAttribute matches by type, so the template's value is not compared. The label is then
    // absent.
    list.RemoveAttribute(handle, &change, 1);
    EXPECT_EQ(Value(handle, CKA_LABEL), (Bytes{0xDE, 0xAD}));
    CK_ULONG size = 0;
    list.GetObjectSize(handle, &size);
    EXPECT_GT(size, 0u);
    EXPECT_EQ(list.GetSlotID(handle), 1u);
}

TEST_F(ObjectList, SelectionsDropTheRightObjects)
{
    struct Case {
        const char* name;
        CK_ULONG session;
        CK_ULONG flags;
        std::set<std::string> left; // labels left in slot 1
    };
    // As the case names pair them, 0x10000 selects session objects, where session 0 means all
    // sessions. 0x20000 with 1 or 2 selects private or public token objects. Without those bits, 2
    // takes every public object, session objects included, and 3 takes everything.
    const Case cases[] = {
        {"session objects of session 7", 7, 0x10000, {"s8", "tokenPublic", "tokenPrivate"}},
        {"all session objects", 0, 0x10000, {"tokenPublic", "tokenPrivate"}},
        {"private token objects", 0, 0x20000 | 1, {"s7", "s8", "tokenPublic"}},
        {"public token objects", 0, 0x20000 | 2, {"s7", "s8", "tokenPrivate"}},
        {"every public object", 0, 2, {"tokenPrivate"}},
        {"everything", 0, 3, {}},
    };
    for (const Case& c : cases) {
        // Each case starts from the same two session objects and two token objects in slot 1, plus
        // one object in slot 2 that must never be touched.
        list.RemoveAllObject();
        CreateSessionData(1, 7, "s7");
        CreateSessionData(1, 8, "s8");
        CreateSessionData(2, 7, "other slot");
        Bytes objects;
        AddItem(objects, 1, 2, DataObject("tokenPublic"));
        // The private object is marked private and comes from store 1. Mask 3 loads both stores in
        // one buffer.
        AddItem(objects, 2, 1, DataObject("tokenPrivate", true));
        list.Rebuild(1, objects.data(), objects.size(), 3);

        list.Remove(1, c.session, c.flags);
        EXPECT_EQ(Labels(1), c.left) << c.name;
        EXPECT_EQ(Labels(2), std::set<std::string>{"other slot"}) << c.name;
    }
}

TEST_F(ObjectList, CleanCacheDropsSessionObjectsAndTheLoadedTypes)
{
    // A slot with no objects reports mask 0, so a later search will read it.
    EXPECT_EQ(list.GetLoadedTypes(1), 0u) << "a slot without objects has nothing loaded";
    Bytes objects;
    AddItem(objects, 3, 2, DataObject("token"));
    list.Rebuild(1, objects.data(), objects.size(), 2);
    list.SetLoadedTypes(1, 2);
    CreateSessionData(1, 7, "session");
    // A new session object inherits the slot's existing mask. If it did not, the slot would look
    // unloaded and be read again.
    EXPECT_EQ(list.GetLoadedTypes(1), 2u) << "a new object takes the slot's mask, so it causes no reload";
    CreateSessionData(2, 7, "elsewhere");
    list.SetLoadedTypes(2, 1);
    EXPECT_EQ(list.GetLoadedTypes(1), 2u);

    // CleanCache for slot 1 drops that slot's session objects too and zeroes its mask. Slot 2's
    // mask stays 1.
    list.CleanCache(1, 2);
    EXPECT_TRUE(All(1).empty()) << "session objects go too";
    EXPECT_EQ(list.GetLoadedTypes(1), 0u);
    EXPECT_EQ(list.GetLoadedTypes(2), 1u);

    CreateSessionData(1, 7, "again");
    // Slot 0 with both bits clears every slot, so the slot 2 object goes as well and the count
    // reaches 0.
    list.CleanCache(0, 3);
    EXPECT_EQ(list.GetCount(), 0u);
}

// Rebuild checks the whole buffer before changing anything. Every failure leaves the earlier
// "kept" object in place.
TEST_F(ObjectList, MalformedObjectListsLeaveTheCacheAsItWas)
{
    Bytes good;
    AddItem(good, 1, 2, DataObject("kept"));
    list.Rebuild(1, good.data(), good.size(), 2);

    Bytes overlong;
    AddItem(overlong, 2, 2, DataObject("x"));
    // Byte 4 is the low byte of the item's length field.
    overlong[4] += 1; // the item claims one byte more than there is
    Bytes badRecord;
    Stored truncated = DataObject("y");
    truncated.bytes.resize(truncated.bytes.size() - 1); // last record short of its value
    AddItem(badRecord, 2, 2, truncated);
    Bytes trailing;
    Stored withTail = DataObject("z");
    withTail.bytes.insert(withTail.bytes.end(), {1, 2, 3});
    AddItem(trailing, 2, 2, withTail);
    Bytes indexZero;
    AddItem(indexZero, 0, 2, DataObject("zero"));
    Bytes twice;
    AddItem(twice, 4, 2, DataObject("a"));
    AddItem(twice, 4, 2, DataObject("b"));
    Bytes noClass;
    AddItem(noClass, 2, 2, Stored().Value(CKA_LABEL, Text("classless")));

    struct Case {
        const char* name;
        Bytes buffer;
        int64_t code;
    };
    // Buffer and item structure errors give ZEL_E_INVALIDDATA, record errors inside an item give
    // KAVIX_ERR_P11_DEVICE_MEMORY, and a body without CKA_CLASS gives
    // KAVIX_ERR_P11_ATTRIBUTE_TYPE_INVALID.
    const Case cases[] = {
        {"seven bytes", Bytes(7, 0), ZEL::ZEL_E_INVALIDDATA},
        {"empty", Bytes{}, ZEL::ZEL_E_INVALIDDATA},
        {"item longer than the buffer", overlong, ZEL::ZEL_E_INVALIDDATA},
        {"index 0", indexZero, ZEL::ZEL_E_INVALIDDATA},
        {"one index twice", twice, ZEL::ZEL_E_INVALIDDATA},
        {"record past its item", badRecord, KAVIX_ERR_P11_DEVICE_MEMORY},
        {"trailing bytes", trailing, KAVIX_ERR_P11_DEVICE_MEMORY},
        {"no class", noClass, KAVIX_ERR_P11_ATTRIBUTE_TYPE_INVALID},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Code([&] { list.Rebuild(1, c.buffer.data(), c.buffer.size(), 2); }), c.code) << c.name;
        EXPECT_EQ(Labels(1), std::set<std::string>{"kept"}) << c.name;
    }
}

TEST_F(ObjectList, RebuildRepairsIdentifiersLabelsAndContainerNamesOnce)
{
    const Bytes modulus(256, 0xA5);
    const CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
    Bytes publicStore;
    AddItem(publicStore, 1, 2,
            Stored()
                .Number(CKA_CLASS, CKO_PUBLIC_KEY)
                .Byte(CKA_VENDOR_KEY_NUMBER, 2)
                .Value(CKA_ID, Text("abc"))
                .Value(CKA_MODULUS, modulus)
                .Value(CKA_VENDOR_CONTAINER_NAME, Text("box")));
    AddItem(publicStore, 2, 0x82,
            Stored()
                .Number(CKA_CLASS, CKO_CERTIFICATE)
                .Byte(CKA_VENDOR_KEY_NUMBER, 2)
                .Value(CKA_ID, Text("abc"))
                .Value(CKA_LABEL, Bytes{'c', 'e', 'r', 't', 0})
                .Value(CKA_VENDOR_CONTAINER_NAME, Text("box")));
    // Without a vendor key number the identifier gets no suffix.
    AddItem(publicStore, 3, 2,
            Stored().Number(CKA_CLASS, CKO_PUBLIC_KEY).Value(CKA_ID, Text("nokey"))); // no key number
    Bytes privateStore;
    AddItem(privateStore, 4, 1,
            Stored()
                .Number(CKA_CLASS, CKO_PRIVATE_KEY)
                .Byte(CKA_PRIVATE, 1)
                .Byte(CKA_VENDOR_KEY_NUMBER, 2)
                .Value(CKA_ID, Text("abc")));

    list.Rebuild(1, publicStore.data(), publicStore.size(), 2);
    list.Rebuild(1, privateStore.data(), privateStore.size(), 1);
    // Loading the private store a second time must not add a second suffix.
    list.Rebuild(1, privateStore.data(), privateStore.size(), 1); // a reload of one store

    // Key number 2 in slot 1 gives "#02#01". The public key, the certificate and the private key
    // all get it, each exactly once.
    EXPECT_EQ(Value(0x00010001, CKA_ID), Text("abc#02#01"));
    EXPECT_EQ(Value(0x00010002, CKA_ID), Text("abc#02#01"));
    EXPECT_EQ(Value(0x00010004, CKA_ID), Text("abc#02#01"));
    EXPECT_EQ(Value(0x00010003, CKA_ID), Text("nokey"));
    EXPECT_EQ(Value(0x00010002, CKA_LABEL), Text("box"));
    // The private record has no modulus, so the repair copies it from the public key already in
    // the cache; the public store must be loaded first.
    EXPECT_EQ(Value(0x00010004, CKA_MODULUS), modulus) << "taken from the cached public half";

    const CK_ATTRIBUTE names[] = {{CKA_CLASS, const_cast<CK_OBJECT_CLASS*>(&kData), sizeof(kData)},
                                  {CKA_VALUE, const_cast<char*>(kContainerNamesValue), 12}};
    // A single container-name object exists for "box", although the key and the certificate both
    // name it. It is a session object, so its handle is at least 0x80000001.
    const std::set<CK_OBJECT_HANDLE> nameObjects = All(1, names, 2);
    ASSERT_EQ(nameObjects.size(), 1u);
    const CK_OBJECT_HANDLE nameObject = *nameObjects.begin();
    EXPECT_GE(nameObject, 0x80000001u);
    EXPECT_EQ(Value(nameObject, CKA_VENDOR_CONTAINER_NAME), Text("box"));

    const CK_ATTRIBUTE certs[] = {{CKA_CLASS, const_cast<CK_OBJECT_CLASS*>(&certClass), sizeof(certClass)}};
    // Searching by certificate class finds only the token object; the container-name object is a
    // data object.
    EXPECT_EQ(All(1, certs, 1), std::set<CK_OBJECT_HANDLE>{0x00010002});
}

TEST_F(ObjectList, RepairsReachEveryObjectOfAFullToken)
{
    // Two full tokens of 46 objects, each with one class past 32 objects (more
    // than one search of 32 would see): slot 1 mostly certificates, slot 2
    // mostly public keys. Every object must get its repairs.
    struct Token {
        CK_ULONG slot;
        uint16_t certificates;
        uint16_t keys;
    };
    // Slot 1 holds 34 certificates and 12 keys, slot 2 holds 13 certificates and 33 keys. Each
    // slot has a class of more than 32 objects.
    const Token tokens[] = {{1, 34, 12}, {2, 13, 33}};
    for (const Token& token : tokens) {
        SCOPED_TRACE("slot " + std::to_string(token.slot));
        const uint16_t total = token.certificates + token.keys;
        auto container = [](uint16_t i) { return "c" + std::to_string(i); };
        Bytes objects;
        for (uint16_t i = 1; i <= total; ++i) {
            const bool certificate = i <= token.certificates;
            Stored body;
            body.Number(CKA_CLASS, certificate ? CKO_CERTIFICATE : CKO_PUBLIC_KEY)
                .Byte(CKA_VENDOR_KEY_NUMBER, 1)
                .Value(CKA_ID, Text("id" + std::to_string(i)))
                .Value(CKA_VENDOR_CONTAINER_NAME, Text(container(i)));
            if (certificate)
                body.Value(CKA_LABEL, Bytes{'c', 'e', 'r', 't', 0});
            else
                body.Value(CKA_MODULUS, Bytes(128, uint8_t(i)));
            AddItem(objects, i, 2, body);
        }
        list.Rebuild(token.slot, objects.data(), objects.size(), 2);

        // Key number 1 and a single-digit slot give "#01#01" or "#01#02".
        const std::string suffix = "#01#0" + std::to_string(token.slot);
        for (uint16_t i = 1; i <= total; ++i) {
            const CK_OBJECT_HANDLE handle = list.GenerateObjectHanlde(token.slot, i);
            EXPECT_EQ(Value(handle, CKA_ID), Text("id" + std::to_string(i) + suffix)) << i;
            if (i <= token.certificates) {
                EXPECT_EQ(Value(handle, CKA_LABEL), Text(container(i))) << i;
                continue;
            }
            // Each key's container has exactly one container-name object.
            const std::string name = container(i);
            const CK_ATTRIBUTE nameObject[] = {
                {CKA_CLASS, const_cast<CK_OBJECT_CLASS*>(&kData), sizeof(kData)},
                {CKA_VALUE, const_cast<char*>(kContainerNamesValue), 12},
                {CKA_VENDOR_CONTAINER_NAME, const_cast<char*>(name.data()), name.size()}};
            // Matching class, the 12-byte value and this container name must give exactly one
            // object per key.
            EXPECT_EQ(All(token.slot, nameObject, 3).size(), 1u) << i;
        }
        const CK_ATTRIBUTE names[] = {{CKA_CLASS, const_cast<CK_OBJECT_CLASS*>(&kData), sizeof(kData)}};
        // Certificates take their container name as a label but create no container-name object,
        // so the count of data objects equals the number of keys.
        EXPECT_EQ(All(token.slot, names, 1).size(), token.keys) << "one container-name object per key";
    }
}

TEST_F(ObjectList, FindStopsAtItsMaximumAndSearchesNeedABeginning)
{
    for (int i = 0; i < 3; ++i)
        CreateSessionData(1, 7, "same");
    CreateSessionData(2, 7, "same");
    const std::string same = "same";
    const CK_ATTRIBUTE byLabel = {CKA_LABEL, const_cast<char*>(same.data()), same.size()};
    CK_OBJECT_HANDLE out[3] = {};
    // Exactly as many matches as room succeeds. More matches than room throws KAVIX_ERR_OUTMEMORY
    // instead of truncating. An empty slot returns 0 even with no output, and a null template with
    // a non-zero count is refused.
    EXPECT_EQ(list.Find(1, &byLabel, 1, out, 3), 3u);
    EXPECT_EQ(Code([&] { list.Find(1, &byLabel, 1, out, 2); }), KAVIX_ERR_OUTMEMORY);
    EXPECT_EQ(list.Find(3, &byLabel, 1, nullptr, 0), 0u);
    EXPECT_EQ(Code([&] { list.Find(1, nullptr, 1, out, 3); }), KAVIX_ERR_INVAILDPARAM);

    CK_ULONG count = 99;
    // Without FindObjectsInit there is no search, so the count is set to 0 rather than left at 99.
    list.FindObejcts(out, 3, &count);
    EXPECT_EQ(count, 0u) << "no search begun";
    // An attribute whose length is CK_UNAVAILABLE_INFORMATION is refused when the search begins.
    const CK_ATTRIBUTE unavailable = {CKA_LABEL, nullptr, CK_UNAVAILABLE_INFORMATION};
    EXPECT_EQ(Code([&] { list.FindObjectsInit(1, &unavailable, 1); }), KAVIX_ERR_INVAILDPARAM);
}

TEST(KeyValueFromBlob, ModulusPointAndRefusedBlobs)
{
    // Builds a 768-byte blob: four fixed bytes at 0, the declared length little-endian at 4, and
    // the key section from byte 256.
    auto blob = [](uint32_t declared, const Bytes& section) {
        Bytes b(768, 0);
        const unsigned char magic[] = {0x4D, 0x45, 0x20, 0x33};
        std::memcpy(b.data(), magic, 4);
        for (int i = 0; i < 4; ++i)
            b[4 + i] = uint8_t(declared >> (8 * i));
        std::copy(section.begin(), section.end(), b.begin() + 256);
        return b;
    };
    Bytes modulus(256);
    for (size_t i = 0; i < modulus.size(); ++i)
        modulus[i] = uint8_t(i + 1);
    Bytes point(65);
    point[0] = 0x04;
    for (size_t i = 1; i < point.size(); ++i)
        point[i] = uint8_t(0x80 + i);

    struct Case {
        const char* name;
        Bytes blob;
        uint32_t length;
        int64_t code;
        Bytes value;
    };
    Bytes badMagic = blob(256, modulus);
    // Changing one byte of the fixed header makes the blob unrecognised.
    badMagic[3] = 0x34;
    // A declared 64 whose section begins with 04 returns 65 bytes, prefix included; without 04,
    // exactly 64. A zero length, a length beyond the section, or a blob of 11 bytes shorter than
    // its header all throw KAVIX_ERR_INVAILDDATA.
    const Case cases[] = {
        {"RSA-2048 modulus", blob(256, modulus), 768, 0, modulus},
        {"curve point with its 04", blob(64, point), 768, 0, point},
        {"64 bytes without 04", blob(64, Bytes(64, 0x11)), 768, 0, Bytes(64, 0x11)},
        {"no magic", badMagic, 768, KAVIX_ERR_INVAILDDATA, {}},
        {"length beyond its section", blob(257, modulus), 768, KAVIX_ERR_INVAILDDATA, {}},
        {"length 0", blob(0, modulus), 768, KAVIX_ERR_INVAILDDATA, {}},
        {"blob shorter than its header", blob(4, modulus), 11, KAVIX_ERR_INVAILDDATA, {}},
    };
    for (const Case& c : cases) {
        Bytes got;
        uint32_t declared = 0;
        const int64_t code = Code([&] {
            const ZEL::CBufferT<unsigned char> value = P11KeyValueFromBlob(c.blob.data(), c.length, &declared);
            got.assign(value.GetData(), value.GetData() + value.GetLength());
        });
        EXPECT_EQ(code, c.code) << c.name;
        EXPECT_EQ(got, c.value) << c.name;
    }
}

} // namespace
