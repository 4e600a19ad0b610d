// Key pairs against the real device service and its virtual tokens: slot
// allocation and the usage mask, generation of each key kind, the "ME 3"
// blob read back against the token's own export, imports of host-made keys,
// processes generating at once, and deleting keys with the token's button.
#include "DeviceServiceProcess.h"
#include "KavixSocketIns.h"
#include "KavixToken.h"
#include "SystemPaths.h"
#include "VYRException.h"

#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace Kavix;
using test::DeviceServiceProcess;
using Bytes = std::vector<unsigned char>;

namespace {

const std::string kUserPin = "60913520"; // the virtual token's factory PIN
constexpr int64_t kSlotTaken = KAVIX_ERR_TOKEN_STATUS + 0x6401;

template <typename F> int64_t Code(F&& call)
{
    try {
        return call();
    } catch (const ZEL::CZelException& e) {
        return e.GetCode();
    }
}

uint32_t Le32(const unsigned char* p)
{
    return uint32_t(p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24);
}

struct KeyPairs : ::testing::Test {
    DeviceServiceProcess service;
    uint32_t slot = 0;

    void Provision(const std::vector<std::string>& settings = {})
    {
        slot = service.Provision(settings);
        ASSERT_EQ(
            KavixT_Login(slot, 2, reinterpret_cast<const unsigned char*>(kUserPin.data()), uint32_t(kUserPin.size())),
            0);
    }
    uint16_t Mask()
    {
        Bytes directory(228);
        uint32_t length = uint32_t(directory.size());
        EXPECT_EQ(KavixT_ReadObject(slot, 0xFF, 187245, directory.data(), &length), 0);
        return uint16_t(directory[2] | directory[3] << 8);
    }
    Bytes Directory()
    {
        Bytes directory(228);
        uint32_t length = uint32_t(directory.size());
        EXPECT_EQ(KavixT_ReadObject(slot, 0xFF, 187245, directory.data(), &length), 0);
        return directory;
    }
    int64_t Generate(uint32_t bits, uint32_t* keySlot, const unsigned char* data = nullptr)
    {
        return Code([&] { return KavixT_GeneratePairKey(slot, keySlot, bits, data, 0); });
    }
    // The token's own answer to the export command (p 1 or 2).
    Bytes TokenExport(uint8_t part, uint32_t keySlot)
    {
        CKavixSocketIns channel;
        CSlotAutoConnectAndLock scope(channel, slot);
        const unsigned char command[] = {0xE0, 0xB4, part, uint8_t(keySlot), 0x02, 0x20, 0x00};
        EXPECT_EQ(channel.Run(command, sizeof(command)), 0);
        return Bytes(channel.GetData(), channel.GetData() + channel.GetLength());
    }
    Bytes Blob(uint32_t keySlot, uint32_t flags)
    {
        Bytes blob(768, 0xEE);
        uint32_t length = uint32_t(blob.size());
        EXPECT_EQ(KavixT_ExportPairKey(slot, keySlot, flags, blob.data(), &length), 0);
        EXPECT_EQ(length, 768u);
        return blob;
    }
};

TEST_F(KeyPairs, GeneratedKeysTakeTheLowestFreeSlotsAndExportAsTheTokenReports)
{
    Provision();
    struct Case {
        uint32_t bits;
        uint32_t modulus;
    };
    const Case cases[] = {{1024, 128}, {2048, 256}, {256, 65}};
    uint32_t expected = 1;
    for (const Case& c : cases) {
        uint32_t keySlot = 0;
        ASSERT_EQ(Generate(c.bits, &keySlot), 0) << c.bits;
        EXPECT_EQ(keySlot, expected) << c.bits;
        EXPECT_EQ(Mask(), (1u << expected) - 1) << c.bits;

        const Bytes point = TokenExport(1, keySlot);
        ASSERT_EQ(point.size(), c.modulus);
        if (c.bits == 256) {
            const Bytes blob = Blob(keySlot, 0x20000 | 0x80000);
            EXPECT_EQ(Bytes(blob.begin(), blob.begin() + 4), (Bytes{0x4D, 0x45, 0x20, 0x33}));
            EXPECT_EQ(Le32(&blob[4]), 64u) << "the curve point counts as 64 bytes";
            EXPECT_EQ(Bytes(blob.begin() + 256, blob.begin() + 256 + 65), point);
            EXPECT_EQ(blob[256], 0x04);
        } else {
            const Bytes exponent = TokenExport(2, keySlot);
            const Bytes blob = Blob(keySlot, 0x20000);
            EXPECT_EQ(Bytes(blob.begin(), blob.begin() + 4), (Bytes{0x4D, 0x45, 0x20, 0x33}));
            EXPECT_EQ(Le32(&blob[4]), c.modulus);
            EXPECT_EQ(Le32(&blob[8]), exponent.size());
            EXPECT_EQ(Bytes(blob.begin() + 256, blob.begin() + 256 + c.modulus), point);
            EXPECT_EQ(Bytes(blob.begin() + 512, blob.begin() + 512 + long(exponent.size())), exponent);
            EXPECT_EQ(exponent, (Bytes{0x01, 0x00, 0x01}));
        }
        ++expected;
    }
}

TEST_F(KeyPairs, OccupiedSlotsAndTheMaskHint)
{
    Provision({"key_slots=4"});
    uint32_t keySlot = 0;
    ASSERT_EQ(Generate(256, &keySlot), 0);
    ASSERT_EQ(keySlot, 1u);

    // A slot given by the caller is released in the mask and taken again:
    // the token finds it occupied; without data that ends the call, with the
    // mask bit kept.
    keySlot = 1;
    EXPECT_EQ(Generate(256, &keySlot), kSlotTaken);
    EXPECT_EQ(Mask(), 0x0001);

    // With data the next free slot is tried.
    const unsigned char data[] = {1};
    keySlot = 1;
    ASSERT_EQ(Generate(256, &keySlot, data), 0);
    EXPECT_EQ(keySlot, 2u);
    EXPECT_EQ(Mask(), 0x0003);

    // Sizes the token does not generate.
    keySlot = 0;
    EXPECT_EQ(Generate(512, &keySlot), KAVIX_ERR_INVAILDPARAM);
    EXPECT_EQ(Generate(384, &keySlot), KAVIX_ERR_INVAILDPARAM);

    ASSERT_EQ(Generate(256, &keySlot), 0);
    keySlot = 0;
    ASSERT_EQ(Generate(256, &keySlot), 0);
    EXPECT_EQ(keySlot, 4u);
    keySlot = 0;
    EXPECT_EQ(Generate(256, &keySlot), KAVIX_ERR_OUTMEMORY) << "all four slots taken";
    EXPECT_EQ(Mask(), 0x000F);
}

TEST_F(KeyPairs, ExportLengthsAndRoom)
{
    Provision();
    uint32_t keySlot = 0;
    ASSERT_EQ(Generate(1024, &keySlot), 0);
    uint32_t length = 0;
    EXPECT_EQ(KavixT_ExportPairKey(slot, keySlot, 0x20000, nullptr, &length), 0);
    EXPECT_EQ(length, 768u);
    EXPECT_EQ(KavixT_ExportPairKey(slot, keySlot, 0x30000, nullptr, &length), 0);
    EXPECT_EQ(length, 2304u);

    Bytes blob(767, 0xEE);
    length = uint32_t(blob.size());
    EXPECT_EQ(KavixT_ExportPairKey(slot, keySlot, 0x20000, blob.data(), &length), KAVIX_ERR_OUTMEMORY);
    EXPECT_EQ(length, 768u);
    EXPECT_EQ(blob, Bytes(767, 0xEE)) << "nothing written";

    // Without the public flag the length fields are cleared and nothing else.
    blob.assign(768, 0xEE);
    length = 768;
    EXPECT_EQ(KavixT_ExportPairKey(slot, keySlot, 0, blob.data(), &length), 0);
    Bytes expected(768, 0xEE);
    std::fill(expected.begin() + 4, expected.begin() + 12, 0);
    EXPECT_EQ(blob, expected);

    // No private key leaves the token.
    length = 768;
    EXPECT_EQ(KavixT_ExportPairKey(slot, keySlot, 0x30000, blob.data(), &length), KAVIX_ERR_INVAILDPARAM);

    // An empty slot: the token's refusal.
    length = 768;
    EXPECT_EQ(KavixT_ExportPairKey(slot, 9, 0x20000, blob.data(), &length), KAVIX_ERR_TOKEN_STATUS + 0x6A88);
}

// Host-made keys.
using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

Bytes BnParam(EVP_PKEY* key, const char* name)
{
    BIGNUM* bn = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &bn), 1) << name;
    Bytes out(size_t(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    BN_free(bn);
    return out;
}

Bytes Sm2Point(EVP_PKEY* key)
{
    Bytes point(65);
    size_t length = 0;
    EXPECT_EQ(EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &length), 1);
    point.resize(length);
    return point;
}

TEST_F(KeyPairs, ImportedPairsExportTheirPublicKeys)
{
    Provision();
    PkeyPtr rsa(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(1024)), EVP_PKEY_free);
    ASSERT_TRUE(rsa);
    const Bytes p = BnParam(rsa.get(), OSSL_PKEY_PARAM_RSA_FACTOR1);
    const Bytes q = BnParam(rsa.get(), OSSL_PKEY_PARAM_RSA_FACTOR2);
    uint32_t keySlot = 2; // the search starts here
    ASSERT_EQ(Code([&] {
                  return KavixT_ImportRSAPairKey(slot, 0, &keySlot, 0, p.data(), uint32_t(p.size()), q.data(),
                                                 uint32_t(q.size()));
              }),
              0);
    EXPECT_EQ(keySlot, 2u);
    const Bytes blob = Blob(keySlot, 0x20000);
    EXPECT_EQ(Bytes(blob.begin() + 256, blob.begin() + 384), BnParam(rsa.get(), OSSL_PKEY_PARAM_RSA_N));

    PkeyPtr sm2(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"), EVP_PKEY_free);
    ASSERT_TRUE(sm2);
    const Bytes point = Sm2Point(sm2.get());
    ASSERT_EQ(point.size(), 65u);
    Bytes d = BnParam(sm2.get(), OSSL_PKEY_PARAM_PRIV_KEY);
    keySlot = 2; // taken: the next free slot
    ASSERT_EQ(Code([&] {
                  return KavixT_ImportECCPairKey(slot, 0, &keySlot, 0, point.data() + 1, 32, point.data() + 33, 32,
                                                 uint32_t(d.size()), d.data());
              }),
              0);
    EXPECT_EQ(keySlot, 3u);
    const Bytes curveBlob = Blob(keySlot, 0xA0000);
    EXPECT_EQ(Bytes(curveBlob.begin() + 256, curveBlob.begin() + 321), point);
    EXPECT_EQ(Mask(), 0x0006);

    // The same SM2 key from an "ME 9"-style blob: the point in the second
    // section, the scalar in the fifth with its length at offset 16.
    const uint32_t section = 65;
    Bytes me9(9 * section, 0);
    std::memcpy(me9.data(), "ME 9", 4);
    me9[16] = uint8_t(d.size());
    std::memcpy(&me9[section], point.data(), 65);
    std::memcpy(&me9[4 * section], d.data(), d.size());
    keySlot = 0;
    ASSERT_EQ(Code([&] { return KavixT_ImportPlainKey(slot, &keySlot, me9.data(), uint32_t(me9.size())); }), 0);
    EXPECT_EQ(keySlot, 5u) << "plain imports search from slot 5";
    EXPECT_EQ(TokenExport(1, keySlot), point);
    EXPECT_EQ(Mask(), 0x0016);
}

TEST_F(KeyPairs, ImportWithoutTheSendFlagChangesNothing)
{
    Provision();
    const Bytes before = Directory();
    const Bytes blob(9 * 65, 0x11);
    uint32_t keySlot = 0;
    EXPECT_EQ(
        Code([&] { return KavixT_ImportPairKey(slot, &keySlot, 0x10000000, blob.data(), uint32_t(blob.size())); }),
        KAVIX_ERR_NOTSUPPORTED);
    EXPECT_EQ(keySlot, 0u);
    EXPECT_EQ(Directory(), before);
}

TEST_F(KeyPairs, ProcessesGeneratingAtOnceGetDistinctSlots)
{
    Provision();
    constexpr unsigned kPerProcess = 3;
    int start[2];
    ASSERT_EQ(pipe(start), 0);
    int slots[2];
    ASSERT_EQ(pipe(slots), 0);
    std::vector<pid_t> children;
    for (unsigned process = 0; process < 2; ++process) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(start[1]);
            char byte;
            while (read(start[0], &byte, 1) > 0) {
            }
            int failures = 0;
            for (unsigned i = 0; i < kPerProcess; ++i) {
                uint32_t keySlot = 0;
                // No data: a slot another process took would end the call with 6401.
                failures += Generate(256, &keySlot) != 0;
                const unsigned char taken = uint8_t(keySlot);
                failures += write(slots[1], &taken, 1) != 1;
            }
            _exit(failures);
        }
        children.push_back(child);
    }
    close(start[0]);
    close(start[1]);
    close(slots[1]);
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    std::set<unsigned> taken;
    unsigned char byte;
    while (read(slots[0], &byte, 1) == 1)
        taken.insert(byte);
    close(slots[0]);
    EXPECT_EQ(taken, (std::set<unsigned>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(Mask(), 0x003F);
}

struct KeyDeletion : KeyPairs {
    void SetUp() override
    {
        const std::string fixture = std::string(ZEL::Paths::kAppDir) + "pinpad-fixture-daemon";
        setenv("MPHVX_PINPAD_DAEMON", fixture.c_str(), 1);
        std::ofstream script("/tmp/.pinpad-fixture");
        script << "poll_ms=20\n";
    }
    int64_t DeleteKey(uint32_t keySlot)
    {
        unsigned char index = uint8_t(keySlot);
        return Code([&] { return KavixT_ManTokenParam(slot, 20, &index); });
    }
};

TEST_F(KeyDeletion, Parameter20WaitsForTheButton)
{
    Provision({"button_on_delete_key=yes"});
    uint32_t keySlot = 0;
    ASSERT_EQ(Generate(256, &keySlot), 0);

    service.SetButton(slot, "cancel");
    EXPECT_EQ(DeleteKey(keySlot), KAVIX_ERR_USER_CANCEL);
    EXPECT_EQ(TokenExport(1, keySlot).size(), 65u) << "the key is still there";

    service.SetButton(slot, "timeout");
    EXPECT_EQ(DeleteKey(keySlot), KAVIX_ERR_PINPAD_FAILED);

    service.SetButton(slot, "confirm");
    EXPECT_EQ(DeleteKey(keySlot), 0);
    EXPECT_EQ(DeleteKey(keySlot), KAVIX_ERR_TOKEN_STATUS + 0x6A88) << "the slot is empty now";
}

TEST_F(KeyDeletion, DeleteObjectRemovesKeysOnlyWhenConfirmed)
{
    Provision({"button_on_delete_key=yes"});
    uint32_t first = 0;
    uint32_t second = 0;
    ASSERT_EQ(Generate(256, &first), 0);
    ASSERT_EQ(Generate(256, &second), 0);
    const Bytes data(40, 0x33);
    uint32_t number = 0;
    ASSERT_EQ(KavixT_CreateObject(slot, 3, &number, data.data(), uint32_t(data.size()), 0), 0);
    const Bytes before = Directory();

    service.SetButton(slot, "cancel");
    EXPECT_EQ(Code([&] { return KavixT_DeleteObject(slot, 0x10001, number, 0x0003); }), KAVIX_ERR_USER_CANCEL);
    EXPECT_EQ(Directory(), before) << "neither the mask nor the object changed";

    service.SetButton(slot, "confirm");
    EXPECT_EQ(Code([&] { return KavixT_DeleteObject(slot, 0x10001, number, 0x0002); }), 0);
    const Bytes after = Directory();
    EXPECT_EQ(after[2] | after[3] << 8, 0x0001) << "only the second key's bit is cleared";
    uint32_t length = 0;
    EXPECT_EQ(KavixT_ReadObject(slot, 0xFF, number, nullptr, &length), KAVIX_ERR_INVAILDDATA);

    // The freed slot is the next one generated.
    uint32_t keySlot = 0;
    ASSERT_EQ(Generate(256, &keySlot), 0);
    EXPECT_EQ(keySlot, second);
}

} // namespace
