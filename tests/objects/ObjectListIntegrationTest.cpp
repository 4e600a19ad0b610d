// The object cache against the real device service and a virtual token:
// objects written to the token's stores are loaded by the first search, key
// values come back from the key pairs (RSA modulus, the whole SM2 point),
// identifiers get their suffix once however the stores are loaded,
// placeholder certificate labels and container-name objects are repaired,
// an empty slot is read at every search, and deletion keeps an object the
// token could not delete.
#include "AttributeTemplate.h"
#include "DeviceServiceProcess.h"
#include "KavixErrors.h"
#include "KavixToken.h"
#include "P11ObjectList.h"
#include "P11VendorDefs.h"
#include "SystemPaths.h"
#include "ZelException.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace Kavix;
using test::DeviceServiceProcess;
using Bytes = std::vector<unsigned char>;

namespace {

const std::string kUserPin = "60913520"; // the virtual token's factory PIN

// Runs call and returns the code of a thrown ZEL exception, or 0 when it returns normally. Other
// exception types pass through.
int64_t Code(const std::function<void()>& call)
{
    try {
        call();
    } catch (const ZEL::CZelException& e) {
        return e.GetCode();
    }
    return 0;
}

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

using Template = test::AttributeTemplate;

// Builds the attributes every test key shares: class, key type, token flag, vendor key number and
// identifier. Private keys are additionally marked private.
Template Key(CK_OBJECT_CLASS objectClass, CK_KEY_TYPE keyType, uint8_t keyNumber, const std::string& id)
{
    Template t;
    t.ULong(CKA_CLASS, objectClass).ULong(CKA_KEY_TYPE, keyType).Byte(CKA_TOKEN, 1);
    t.Byte(CKA_VENDOR_KEY_NUMBER, keyNumber).Raw(CKA_ID, Text(id));
    if (objectClass == CKO_PRIVATE_KEY)
        t.Byte(CKA_PRIVATE, 1);
    return t;
}

// Each test starts a fresh service with one provisioned slot and logs in. list is the cache under
// test; it sees objects written through Write only when a search loads the token.
struct ObjectListOnToken : ::testing::Test {
    DeviceServiceProcess service;
    uint32_t slot = 0;
    CP11ObjectList list;

    void SetUp() override
    {
        slot = service.Provision();
        Login();
    }
    void Login()
    {
        ASSERT_EQ(KavixT_Login(slot, 2, reinterpret_cast<const unsigned char*>(kUserPin.data()),
                               uint32_t(kUserPin.size())),
                  0);
    }
    uint32_t GenerateKey(uint32_t bits)
    {
        uint32_t keySlot = 0;
        // Returns the key slot the token assigned. Tests assert these are numbered from 1 in the
        // order keys are generated.
        EXPECT_EQ(KavixT_GeneratePairKey(slot, &keySlot, bits, nullptr, 0), 0);
        return keySlot;
    }
    // The key value as the token exports it: the modulus, or 04 || X || Y.
    Bytes TokenKey(uint32_t keySlot, size_t length)
    {
        Bytes blob(768);
        uint32_t size = uint32_t(blob.size());
        // The key section starts at byte 256 of the exported blob. A requested length of 65
        // selects the curve flag, so a 256-bit curve key yields bytes 256..320 and an RSA-2048 key
        // bytes 256..511.
        const uint32_t curve = length == 65 ? 0x80000 : 0;
        EXPECT_EQ(KavixT_ExportPairKey(slot, keySlot, 0x20000 | curve, blob.data(), &size), 0);
        return Bytes(blob.begin() + 256, blob.begin() + 256 + long(length));
    }
    // Writes an object to the token's store the way its creator does,
    // without going through the cache under test.
    uint32_t Write(const Template& t)
    {
        // Writes through a node straight to the token store, bypassing list. The returned index
        // combines with the slot in Handle.
        ZEL::CSmartPtr<CP11ObjectNode> node;
        EXPECT_EQ(ZEL::CSmartObject<CP11ObjectNode>::CreateInstance(&node), 0);
        const std::vector<CK_ATTRIBUTE> attributes = t.Get();
        node->CreateFromAttr(slot, 0, attributes.data(), attributes.size());
        node->WriteToToken();
        return uint32_t(node->GetIndex());
    }
    // Runs a full Init, Find, Final cycle for up to 64 handles, trimmed to the count found. The
    // default empty template matches every object.
    std::vector<CK_OBJECT_HANDLE> Search(const Template& t = Template())
    {
        const std::vector<CK_ATTRIBUTE> attributes = t.Get();
        list.FindObjectsInit(slot, attributes.data(), attributes.size());
        std::vector<CK_OBJECT_HANDLE> out(64);
        CK_ULONG count = 0;
        list.FindObejcts(out.data(), out.size(), &count);
        list.FindObjectsFinal();
        out.resize(count);
        return out;
    }
    // Token handles put the slot in bits 16 and up: slot 1, index 3 gives 0x00010003.
    CK_OBJECT_HANDLE Handle(uint32_t index) const { return index | (CK_OBJECT_HANDLE(slot) << 16); }
    Bytes Value(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE type)
    {
        ZEL::CBufferT<unsigned char> value;
        // An absent attribute becomes the text "(absent)", so comparisons against a missing value
        // fail readably.
        if (!list.GetObject(handle)->GetValue(type, value))
            return Text("(absent)");
        return Bytes(value.GetData(), value.GetData() + value.GetLength());
    }
    Bytes Suffixed(const std::string& id, unsigned keyNumber)
    {
        char suffix[32];
        // Example: id "abc", key number 1, slot 1 gives "abc#01#01". %02u pads each number to two
        // digits.
        std::snprintf(suffix, sizeof(suffix), "#%02u#%02u", keyNumber, unsigned(slot));
        return Text(id + suffix);
    }
};

TEST_F(ObjectListOnToken, FirstSearchLoadsAndRepairsFromTheKeyPairs)
{
    ASSERT_EQ(GenerateKey(2048), 1u);
    ASSERT_EQ(GenerateKey(256), 2u);
    const uint32_t rsaPublic = Write(Key(CKO_PUBLIC_KEY, CKK_RSA, 1, "abc")
                                         .Raw(CKA_MODULUS, Bytes(256, 0x11)) // not stored: the key pair has it
                                         .Raw(CKA_VENDOR_CONTAINER_NAME, Text("rsa box")));
    const uint32_t rsaPrivate = Write(Key(CKO_PRIVATE_KEY, CKK_RSA, 1, "abc"));
    const uint32_t sm2Public =
        Write(Key(CKO_PUBLIC_KEY, CKK_EC, 2, "sm2").Raw(CKA_VENDOR_CONTAINER_NAME, Text("sm2 box")));
    // Without its key type: the token tells that it is a curve key.
    const uint32_t sm2Private = Write(Template()
                                          .ULong(CKA_CLASS, CKO_PRIVATE_KEY)
                                          .Byte(CKA_TOKEN, 1)
                                          .Byte(CKA_PRIVATE, 1)
                                          .Byte(CKA_VENDOR_KEY_NUMBER, 2)
                                          .Raw(CKA_ID, Text("sm2")));
    const uint32_t cert = Write(Template()
                                    .ULong(CKA_CLASS, CKO_CERTIFICATE)
                                    .Byte(CKA_TOKEN, 1)
                                    .Byte(CKA_VENDOR_KEY_NUMBER, 1)
                                    .Raw(CKA_ID, Text("abc"))
                                    .Raw(CKA_LABEL, Bytes{'c', 'e', 'r', 't', 0})
                                    .Raw(CKA_VENDOR_CONTAINER_NAME, Text("rsa box")));
    const uint32_t data = Write(Template().ULong(CKA_CLASS, CKO_DATA).Byte(CKA_TOKEN, 1).Raw(CKA_LABEL, Text("plain")));

    const std::vector<CK_OBJECT_HANDLE> all = Search();
    // Eight handles: the six written objects plus one container-name object for each distinct
    // container name. The certificate shares "rsa box", so it adds none.
    EXPECT_EQ(all.size(), 8u) << "six objects and two container-name objects";
    // Mask 3 covers both store bits (1 private, 2 public) after a single search. The log lines
    // below show the load going from 0 to 3 in one pass.
    EXPECT_EQ(list.GetLoadedTypes(slot), 3u);

    const Bytes modulus = TokenKey(1, 256);
    const Bytes point = TokenKey(2, 65);
    // The token exports a curve point with its 04 prefix, so the expected value is 65 bytes.
    ASSERT_EQ(point[0], 0x04);
    EXPECT_EQ(Value(Handle(rsaPublic), CKA_MODULUS), modulus);
    EXPECT_EQ(Value(Handle(rsaPrivate), CKA_MODULUS), modulus);
    EXPECT_EQ(Value(Handle(sm2Public), CKA_EC_POINT), point) << "the whole point, last byte of Y included";
    EXPECT_EQ(Value(Handle(sm2Private), CKA_EC_POINT), point);
    EXPECT_EQ(Value(Handle(sm2Public), CKA_MODULUS), Text("(absent)"));

    // The suffix is appended once to every object of key number 1, certificate included, and it
    // uses the stored key number.
    for (uint32_t index : {rsaPublic, rsaPrivate, cert})
        EXPECT_EQ(Value(Handle(index), CKA_ID), Suffixed("abc", 1)) << index;
    EXPECT_EQ(Value(Handle(sm2Private), CKA_ID), Suffixed("sm2", 2));
    // The certificate's placeholder label "cert\0" is replaced by its container name; the data
    // object's own label is kept.
    EXPECT_EQ(Value(Handle(cert), CKA_LABEL), Text("rsa box"));
    EXPECT_EQ(Value(Handle(data), CKA_LABEL), Text("plain"));

    std::set<Bytes> containers;
    // Twelve bytes take the eleven characters plus the string's terminating zero, matching the
    // stored value.
    for (CK_OBJECT_HANDLE h : Search(Template().ULong(CKA_CLASS, CKO_DATA).Raw(CKA_VALUE, Text(std::string("kavix-names", 12)))))
        containers.insert(Value(h, CKA_VENDOR_CONTAINER_NAME));
    EXPECT_EQ(containers, (std::set<Bytes>{Text("rsa box"), Text("sm2 box")}));

    // Later searches use the cache: the same nodes, the suffix still once.
    CP11ObjectNode* before = list.GetObject(Handle(rsaPublic)).Get();
    EXPECT_EQ(Search(Template().ULong(CKA_CLASS, CKO_PUBLIC_KEY)).size(), 2u);
    EXPECT_EQ(list.GetObject(Handle(rsaPublic)).Get(), before);
    EXPECT_EQ(Value(Handle(rsaPublic), CKA_ID), Suffixed("abc", 1));

    std::ifstream log(ZEL::Paths::kTokenLog);
    std::stringstream text;
    text << log.rdbuf();
    EXPECT_NE(text.str().find("P11 Load: Ready Loaded Type 0x00000000 Need to Load 0x00000003"), std::string::npos);
    EXPECT_NE(text.str().find("P11 Load: Ready Loaded Type 0x00000003 Need to Load 0x00000000"), std::string::npos);
}

TEST_F(ObjectListOnToken, PrivateStoreLoadedAfterLoginKeepsOneSuffix)
{
    ASSERT_EQ(GenerateKey(1024), 1u);
    const uint32_t publicKey = Write(Key(CKO_PUBLIC_KEY, CKK_RSA, 1, "abc"));
    const uint32_t privateKey = Write(Key(CKO_PRIVATE_KEY, CKK_RSA, 1, "abc"));
    // After logout only the public store can be read, so the first search loads mask 2 only.
    ASSERT_EQ(KavixT_Logout(slot, 2), 0);

    EXPECT_EQ(Search(), std::vector<CK_OBJECT_HANDLE>{Handle(publicKey)}) << "only the public store is offered";
    EXPECT_EQ(list.GetLoadedTypes(slot), 2u);
    // 128 bytes is the modulus of the 1024-bit key, filled from the key pair even before the
    // private store is loaded.
    EXPECT_EQ(Value(Handle(publicKey), CKA_MODULUS).size(), 128u);

    Login();
    // After login the private store is loaded too (mask 3). The public key, already suffixed, must
    // not gain a second suffix.
    EXPECT_EQ(Search().size(), 2u);
    EXPECT_EQ(list.GetLoadedTypes(slot), 3u);
    EXPECT_EQ(Value(Handle(publicKey), CKA_ID), Suffixed("abc", 1));
    EXPECT_EQ(Value(Handle(privateKey), CKA_ID), Suffixed("abc", 1));
    EXPECT_EQ(Value(Handle(privateKey), CKA_MODULUS), Value(Handle(publicKey), CKA_MODULUS));
}

// An empty slot is read at every search; a loaded one again when the token
// changed behind the cache (here a write that bypasses it, as another
// process's would) or after clearing, and not otherwise.
TEST_F(ObjectListOnToken, EmptySlotIsReadAtEverySearchALoadedOneWhenTheTokenChanged)
{
    // An empty slot keeps mask 0, because no object carries the loaded bits. So the next search
    // reads the token again and finds the first object.
    EXPECT_TRUE(Search().empty());
    EXPECT_EQ(list.GetLoadedTypes(slot), 0u) << "nothing carries the loaded bits";
    const uint32_t first = Write(Template().ULong(CKA_CLASS, CKO_DATA).Byte(CKA_TOKEN, 1));
    EXPECT_EQ(Search(), std::vector<CK_OBJECT_HANDLE>{Handle(first)}) << "read again";

    const uint32_t second = Write(Template().ULong(CKA_CLASS, CKO_DATA).Byte(CKA_TOKEN, 1));
    EXPECT_EQ(Search().size(), 2u) << "the token changed: read again";
    EXPECT_NO_THROW(list.GetObject(Handle(second)));
    // Counts log lines announcing a reread. The count must stay the same across a search of a
    // token that did not change.
    auto rereads = [] {
        std::ifstream log(ZEL::Paths::kTokenLog);
        std::string line;
        int count = 0;
        while (std::getline(log, line))
            count += line.find("the token changed since its objects were read") != std::string::npos;
        return count;
    };
    const int before = rereads();
    EXPECT_EQ(Search().size(), 2u);
    EXPECT_EQ(rereads(), before) << "an unchanged token is not read again";
    // CleanCache with both bits forces the next search to read the token again; the same two
    // objects come back.
    list.CleanCache(slot, 3);
    EXPECT_EQ(Search().size(), 2u);
}

TEST_F(ObjectListOnToken, DeletionTheTokenRefusesKeepsTheObject)
{
    ASSERT_EQ(GenerateKey(1024), 1u);
    const uint32_t data = Write(Template().ULong(CKA_CLASS, CKO_DATA).Byte(CKA_TOKEN, 1));
    const uint32_t privateKey = Write(Key(CKO_PRIVATE_KEY, CKK_RSA, 1, "abc"));
    ASSERT_EQ(Search().size(), 2u);

    // With the token unplugged, the delete fails with a non-zero code and the cached object stays
    // reachable.
    service.Unplug(slot);
    EXPECT_NE(Code([&] { list.DeleteObject(Handle(data)); }), 0);
    EXPECT_NO_THROW(list.GetObject(Handle(data))) << "still on the token, still listed";
    service.Plug(slot);
    Login();

    // Deleting the private key must also remove its key pair. The token's object list and
    // directory confirm the token side, not just the cache count.
    list.DeleteObject(Handle(data));
    list.DeleteObject(Handle(privateKey));
    EXPECT_EQ(list.GetCount(), 0u);
    uint32_t count = 99;
    ASSERT_EQ(KavixT_GetObjectList(slot, 3, nullptr, &count), 0);
    EXPECT_EQ(count, 0u);
    Bytes directory(228);
    uint32_t length = uint32_t(directory.size());
    ASSERT_EQ(KavixT_ReadObject(slot, 0xFF, 187245, directory.data(), &length), 0);
    // Bytes 2 and 3 form a little-endian 16-bit count that must be zero.
    EXPECT_EQ(directory[2] | directory[3] << 8, 0) << "the key pair went with its private key";
}

} // namespace
