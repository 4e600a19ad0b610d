// Object nodes on a virtual token of the real device service: what is
// written is the stored form and loads back as the same object, private
// objects go to the private store, a second write and a full store are
// refused, and deleting a private key releases its key pair only as far as
// the user allows.
#include "DeviceServiceProcess.h"
#include "KavixErrors.h"
#include "KavixToken.h"
#include "ObjectTestSupport.h"
#include "P11VendorDefs.h"
#include "SystemPaths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

using namespace Kavix;
using namespace objtest;
using test::DeviceServiceProcess;

namespace {

const std::string kUserPin = "60913520"; // the virtual token's factory PIN

// Each test gets its own device service process; `slot` stays 0 until `Provision` runs, so every
// helper below needs `Provision` to be called first.
struct ObjectNodeStore : ::testing::Test {
    DeviceServiceProcess service;
    uint32_t slot = 0;

    // The login runs right after provisioning, so every write, read and delete in these tests
    // happens after a successful login. `ASSERT_EQ` inside a void helper only returns from
    // `Provision`, so the calling test carries on after a failed login.
    void Provision(const std::vector<std::string>& settings = {})
    {
        slot = service.Provision(settings);
        ASSERT_EQ(KavixT_Login(slot, 2, reinterpret_cast<const unsigned char*>(kUserPin.data()),
                               uint32_t(kUserPin.size())),
                  0);
    }
    // Two calls: the first, with a null buffer, asks only for the count, and the second fills a
    // vector of that size. The final resize keeps just the numbers the second call reports. The
    // tests pass filter 2 for the public store and 1 for the private one, as their failure
    // messages say.
    std::vector<uint32_t> List(uint32_t filter)
    {
        uint32_t count = 0;
        EXPECT_EQ(KavixT_GetObjectList(slot, filter, nullptr, &count), 0);
        std::vector<uint32_t> numbers(count);
        EXPECT_EQ(KavixT_GetObjectList(slot, filter, numbers.data(), &count), 0);
        numbers.resize(count);
        return numbers;
    }
    // The stored bytes of an object, empty when it is not there.
    Bytes Read(CK_ULONG index)
    {
        uint32_t length = 0;
        // A nonzero answer to the length query is taken to mean the object is gone, which is how
        // the deletion tests see a removal.
        if (KavixT_ReadObject(slot, 0xFF, uint32_t(index), nullptr, &length) != 0)
            return {};
        Bytes data(length);
        EXPECT_EQ(KavixT_ReadObject(slot, 0xFF, uint32_t(index), data.data(), &length), 0);
        data.resize(length);
        return data;
    }
    // Whether the token still holds the key pair: its export command
    // answers 9000 only then.
    bool KeyPresent(uint32_t keySlot)
    {
        const Bytes reply =
            DeviceServiceProcess::Exchange(slot, {0xE0, 0xB4, 0x01, uint8_t(keySlot), 0x02, 0x20, 0x00});
        // Only the last two bytes are checked, as the status word. A reply shorter than two bytes
        // counts as no key pair.
        return reply.size() >= 2 && reply[reply.size() - 2] == 0x90 && reply.back() == 0x00;
    }
    uint32_t GenerateKey()
    {
        // `keySlot` stays 0 if generation fails, so callers assert a nonzero slot before relying
        // on it.
        uint32_t keySlot = 0;
        EXPECT_EQ(KavixT_GeneratePairKey(slot, &keySlot, 256, nullptr, 0), 0);
        return keySlot;
    }
    // The node is returned so the test can read the index that `WriteToToken` gave it.
    NodePtr Written(Template object)
    {
        NodePtr node = FromAttr(object, slot);
        node->WriteToToken();
        return node;
    }
};

bool Contains(const std::vector<uint32_t>& list, CK_ULONG value)
{
    // The lists hold 32-bit numbers, so the `CK_ULONG` index is narrowed before comparing.
    return std::find(list.begin(), list.end(), uint32_t(value)) != list.end();
}

TEST_F(ObjectNodeStore, WrittenObjectsLoadBackUnchanged)
{
    Provision();
    const TestCertificate cert = MakeCertificate();
    Template certificate = Template()
                               .ULong(CKA_CLASS, CKO_CERTIFICATE)
                               .Bool(CKA_TOKEN, true)
                               .Text(CKA_LABEL, "signing")
                               .Raw(CKA_ID, {0x0A, 0x0B})
                               .Raw(CKA_VALUE, cert.der)
                               .Raw(CKA_VENDOR_KEY_NUMBER, {1});
    Template secret = Template()
                          .ULong(CKA_CLASS, CKO_DATA)
                          .Bool(CKA_TOKEN, true)
                          .Bool(CKA_PRIVATE, true)
                          .Text(CKA_APPLICATION, "bank")
                          .Raw(CKA_VALUE, Bytes(700, 0x42));
    const NodePtr certNode = Written(certificate);
    const NodePtr dataNode = Written(secret);

    // An index of 0 means the node was never placed on the token, as the refused write below
    // shows.
    ASSERT_NE(certNode->GetIndex(), 0u);
    ASSERT_NE(dataNode->GetIndex(), 0u);
    EXPECT_TRUE(Contains(List(2), certNode->GetIndex())) << "public store";
    EXPECT_TRUE(Contains(List(1), dataNode->GetIndex())) << "private store";
    // The certificate, which is not private, must not also appear in the private store.
    EXPECT_FALSE(Contains(List(1), certNode->GetIndex()));

    // For both objects, the bytes on the token must equal the node's filtered stored form. Loading
    // them back must still match every attribute of the creating template and give the same size.
    for (const auto& [node, object] : {std::pair{certNode, &certificate}, std::pair{dataNode, &secret}}) {
        const Bytes stored = Read(node->GetIndex());
        EXPECT_EQ(stored, ToBytes(node->GetBytesFilter()));
        const NodePtr loaded = FromStored(stored, slot, node->GetIndex());
        EXPECT_TRUE(loaded->Find(object->Data(), object->Count()));
        EXPECT_EQ(loaded->GetSize(), node->GetSize());
    }
    // The certificate's subject, issuer and serial are not stored as records; after loading they
    // must come back from its value.
    const NodePtr loaded = FromStored(Read(certNode->GetIndex()), slot, certNode->GetIndex());
    EXPECT_EQ(ToBytes(loaded->GetValue(CKA_SUBJECT, true)), cert.subject);
    EXPECT_EQ(ToBytes(loaded->GetValue(CKA_ISSUER, true)), cert.issuer);
    EXPECT_EQ(ToBytes(loaded->GetValue(CKA_SERIAL_NUMBER, true)), cert.serial);
}

TEST_F(ObjectNodeStore, WritesThatAreRefused)
{
    // Both stores are limited to 8192 bytes, so the 20000-byte value further down cannot fit.
    Provision({"public_memory=8192", "private_memory=8192"});
    Template object = Template().ULong(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, true).Text(CKA_LABEL, "once");
    const NodePtr node = Written(object);
    const CK_ULONG index = node->GetIndex();
    // Writing a node that already has an index is refused with handle-invalid; the index stays and
    // the store still holds one object.
    EXPECT_EQ(CodeOf([&] { node->WriteToToken(); }), KAVIX_ERR_P11_HANDLE_INVALID);
    EXPECT_EQ(node->GetIndex(), index);
    EXPECT_EQ(List(2).size(), 1u) << "no second copy";

    // More than the public store holds: the store's code comes through and
    // the node stays off the token.
    Template big = Template().ULong(CKA_CLASS, CKO_DATA).Raw(CKA_VALUE, Bytes(20000, 0x11));
    const NodePtr tooBig = FromAttr(big, slot);
    EXPECT_EQ(CodeOf([&] { tooBig->WriteToToken(); }), KAVIX_ERR_OUTMEMORY);
    EXPECT_EQ(tooBig->GetIndex(), 0u);
    EXPECT_EQ(List(2).size(), 1u);
}

TEST_F(ObjectNodeStore, DeleteFromToken)
{
    Provision();
    const uint32_t keySlot = GenerateKey();
    ASSERT_NE(keySlot, 0u);
    ASSERT_TRUE(KeyPresent(keySlot));
    Template key = Template()
                       .ULong(CKA_CLASS, CKO_PRIVATE_KEY)
                       .Bool(CKA_TOKEN, true)
                       .Bool(CKA_PRIVATE, true)
                       .Raw(CKA_VENDOR_KEY_NUMBER, {uint8_t(keySlot)});
    Template data = Template().ULong(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, true).Text(CKA_VALUE, "plain");
    const NodePtr keyNode = Written(key);
    const NodePtr dataNode = Written(data);

    // Deleting the data object returns 0 and leaves nothing to read at its index.
    EXPECT_EQ(dataNode->DeleteFromToken(), 0);
    EXPECT_TRUE(Read(dataNode->GetIndex()).empty());
    EXPECT_TRUE(KeyPresent(keySlot)) << "a data object leaves the key pair alone";

    EXPECT_EQ(keyNode->DeleteFromToken(), 0);
    EXPECT_TRUE(Read(keyNode->GetIndex()).empty());
    EXPECT_FALSE(KeyPresent(keySlot)) << "the private key's pair is released";
    // The private store is empty because the key was the only private object written.
    EXPECT_TRUE(List(1).empty());

    // A node that was never written touches nothing on the token, not even
    // the key pair its key number names.
    const uint32_t other = GenerateKey();
    Template unwritten = Template().ULong(CKA_CLASS, CKO_PRIVATE_KEY).Raw(CKA_VENDOR_KEY_NUMBER, {uint8_t(other)});
    // The node was never written, so its index is 0, the delete is refused, and the key pair named
    // by its key number survives.
    EXPECT_EQ(FromAttr(unwritten, slot)->DeleteFromToken(), KAVIX_ERR_P11_HANDLE_INVALID);
    EXPECT_TRUE(KeyPresent(other));
}

TEST_F(ObjectNodeStore, CancelledKeyDeletionKeepsTheObject)
{
    // The scripted PIN pad daemon shows the confirmation; the token's button
    // answers as set below.
    const std::string fixture = std::string(ZEL::Paths::kAppDir) + "pinpad-fixture-daemon";
    // The third argument of `setenv` overwrites any earlier value of the variable.
    setenv("MPHVX_PINPAD_DAEMON", fixture.c_str(), 1);
    std::ofstream("/tmp/.pinpad-fixture") << "poll_ms=20\n";

    // Provisioning enables button confirmation for key deletion, after the fixture daemon is set
    // up.
    Provision({"button_on_delete_key=yes"});
    const uint32_t keySlot = GenerateKey();
    Template key = Template()
                       .ULong(CKA_CLASS, CKO_PRIVATE_KEY)
                       .Bool(CKA_TOKEN, true)
                       .Raw(CKA_VENDOR_KEY_NUMBER, {uint8_t(keySlot)});
    const NodePtr node = Written(key);
    const Bytes stored = Read(node->GetIndex());

    service.SetButton(slot, "cancel");
    // A cancelled confirmation must leave both the stored object and its key pair in place.
    EXPECT_EQ(node->DeleteFromToken(), KAVIX_ERR_USER_CANCEL);
    EXPECT_EQ(Read(node->GetIndex()), stored) << "the object still names its key pair";
    EXPECT_TRUE(KeyPresent(keySlot));

    service.SetButton(slot, "confirm");
    // The same node can be deleted again after a cancel; once confirmed, the object and its pair
    // are both gone.
    EXPECT_EQ(node->DeleteFromToken(), 0);
    EXPECT_TRUE(Read(node->GetIndex()).empty());
    EXPECT_FALSE(KeyPresent(keySlot));
}

} // namespace
