// The token object interface against the real device service and its
// virtual tokens: slots and token information, events, random bytes, key
// pairs, signing through key objects of the cache (checked with the openssl
// command line), verification and verify-recover with token keys, and
// writing a cached object to the token under its token handle.
#include "P11TestSupport.h"

#include "DeviceEvents.h"
#include "DeviceServiceProcess.h"
#include "KavixToken.h"
#include "OsslSm2.h"
#include "P11VendorDefs.h"
#include "SystemPaths.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <openssl/ec.h>
#include <openssl/param_build.h>

#include <cstdlib>
#include <fstream>

using namespace p11test;
using test::DeviceServiceProcess;

namespace {

const std::string kUserPin = "60913520"; // the virtual token's factory PIN
struct P11TokenOnService : ::testing::Test {
    DeviceServiceProcess service;
    test::TempDir dir;
    uint32_t slot = 0;

    void SetUp() override
    {
        P11_TOKEN_CleanCache(0, 3); // the cache outlives each test's service
        slot = service.Provision();
        ASSERT_EQ(P11_TOKEN_ContextInit(), 0u);
        ASSERT_EQ(Login(kUserPin), 0u);
    }

    CK_RV Login(const std::string& pin)
    {
        Bytes text = Text(pin);
        return P11_TOKEN_Login(slot, 2, text.data(), text.size()); // the token core's user
    }

    CK_BYTE Generate(unsigned bits, Bytes& publicValue) { return GenerateKeyPair(slot, bits, publicValue); }

    // A private key object of the cache for a key pair on the token, with
    // its public value (a curve point, or a modulus) when one is given.
    CK_OBJECT_HANDLE KeyObject(CK_BYTE keyNumber, CK_KEY_TYPE keyType, const Bytes& value = {},
                               CK_ATTRIBUTE_TYPE valueType = CKA_EC_POINT)
    {
        Template t;
        t.ULong(CKA_CLASS, CKO_PRIVATE_KEY).ULong(CKA_KEY_TYPE, keyType).Byte(CKA_PRIVATE, 1);
        if (keyNumber != 0)
            t.Byte(CKA_VENDOR_KEY_NUMBER, keyNumber);
        if (!value.empty())
            t.Raw(valueType, value);
        std::vector<CK_ATTRIBUTE> attributes = t.Get();
        CK_OBJECT_HANDLE handle = 0;
        EXPECT_EQ(P11_TOKEN_CreateObjcet(slot, 0, attributes.data(), attributes.size(), &handle), 0u);
        return handle;
    }

    CK_RV Sign(CK_OBJECT_HANDLE key, CK_MECHANISM mechanism, const Bytes& data, Bytes& signature)
    {
        signature.assign(256, 0);
        CK_ULONG length = signature.size();
        const CK_RV rv =
            P11_TOKEN_Sign(key, &mechanism, const_cast<CK_BYTE_PTR>(data.data()), data.size(), signature.data(), &length);
        signature.resize(rv == 0 ? length : 0);
        return rv;
    }

    std::string RsaPem(const Bytes& modulus) const { return RsaPublicPem(modulus, dir.File("rsa.pem")); }
    std::string Sm2Pem(const Bytes& xy) const { return Sm2PublicPem(xy, dir.File("sm2.pem")); }

    // openssl dgst -verify over the message with the signature.
    bool OpensslVerifies(const std::string& pem, const std::string& options, const Bytes& message,
                         const Bytes& signature) const
    {
        WriteFile(dir.File("msg"), message);
        WriteFile(dir.File("sig"), signature);
        const std::string command = "openssl dgst " + options + " -verify " + pem + " -signature " + dir.File("sig") +
                                    " " + dir.File("msg") + " >/dev/null 2>&1";
        return std::system(command.c_str()) == 0;
    }

    // openssl pkeyutl -verifyrecover: the data a PKCS#1 signature carries.
    Bytes OpensslRecovers(const std::string& pem, const Bytes& signature) const
    {
        WriteFile(dir.File("sig"), signature);
        const std::string command = "openssl pkeyutl -verifyrecover -pubin -inkey " + pem + " -in " +
                                    dir.File("sig") + " -out " + dir.File("out") + " >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0)
            return {};
        const std::string out = test::ReadFile(dir.File("out"));
        return Bytes(out.begin(), out.end());
    }
};

TEST_F(P11TokenOnService, SlotsTokenInformationAndEvents)
{
    const uint32_t second = service.Provision({"label=Second"});
    CK_ULONG count = 0;
    ASSERT_EQ(P11_TOKEN_GetSlotList(CK_TRUE, nullptr, &count), 0u);
    EXPECT_EQ(count, 2u);
    CK_SLOT_ID slots[2] = {0xAA, 0xAA};
    count = 1;
    EXPECT_EQ(P11_TOKEN_GetSlotList(CK_TRUE, slots, &count), kBufferTooSmall);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(slots[0], 0xAAu);
    ASSERT_EQ(P11_TOKEN_GetSlotList(CK_TRUE, slots, &count), 0u);
    EXPECT_EQ(slots[0], slot);
    EXPECT_EQ(slots[1], second);
    EXPECT_NE(test::ReadFile(ZEL::Paths::kTokenLog).find("P11_TOKEN_GetSlotList Error=00000000\n"), std::string::npos);

    CK_SLOT_INFO info;
    std::memset(&info, 0xFF, sizeof(info));
    ASSERT_EQ(P11_TOKEN_GetSlotInfo(slot, &info), 0u);
    EXPECT_EQ(info.flags, CK_FLAGS(7));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.slotDescription)), "Zandoria MPHVX P11");
    EXPECT_EQ(info.slotDescription[63], 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.manufacturerID), 20), "Zandoria Corporation");
    EXPECT_EQ(info.manufacturerID[31], 0);
    EXPECT_EQ(info.hardwareVersion.major, 0);
    EXPECT_EQ(info.firmwareVersion.minor, 0);

    // A slot whose token is pulled out: flags 6 and the device's answer.
    service.Unplug(second);
    EXPECT_EQ(P11_TOKEN_GetSlotInfo(second, &info), CK_RV(0x8010002E));
    EXPECT_EQ(info.flags, CK_FLAGS(6));

    P11_TOKEN_INFO_RECORD token;
    std::memset(&token, 0, sizeof(token));
    _S_DEV_CONFIG device{};
    ASSERT_EQ(P11_TOKEN_GetTokenInfo(slot, &token, &device), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(token.label), 11), "MPHVX Token");
    EXPECT_EQ(token.flags & 0x40Cu, 0x40Cu);
    EXPECT_EQ(std::memcmp(token.serialNumber, device.data + 248 - 4, 16), 0);
    EXPECT_EQ(P11_TOKEN_GetTokenInfo(slot, nullptr, &device), 0u);

    // An event posted by one caller is seen by the next wait, once.
    _KAVIX_EVENT_INFO event{};
    event.type = Kavix::EVENT_CERTIFICATES_ADDED;
    event.slotId = slot;
    ASSERT_EQ(P11_TOKEN_AppendEvent(&event), 0u);
    // The second token's arrival and leave came first; nothing after ours.
    std::vector<uint32_t> types;
    _KAVIX_EVENT_INFO seen{};
    while (types.size() < 5 && P11_TOKEN_WaitEvent(CKF_DONT_BLOCK, 0, &seen) == 0)
        types.push_back(seen.type);
    EXPECT_EQ(types, (std::vector<uint32_t>{Kavix::EVENT_TOKEN_ARRIVED, Kavix::EVENT_TOKEN_LEFT,
                                            Kavix::EVENT_CERTIFICATES_ADDED}));
    EXPECT_EQ(seen.slotId, slot);
    EXPECT_EQ(P11_TOKEN_WaitEvent(CKF_DONT_BLOCK, 0, &seen), kNoEvent);
}

TEST_F(P11TokenOnService, LoginRandomAndLogout)
{
    EXPECT_EQ(Login("00000000") & 0xFFFFFFF0u, 0xE0110010u) << "a wrong PIN reports the tries left";
    EXPECT_EQ(Login(kUserPin), 0u);
    Bytes first(40, 0), second(40, 0);
    ASSERT_EQ(P11_TOKEN_GenerateRandom(slot, nullptr, 0, first.data(), first.size()), 0u);
    ASSERT_EQ(P11_TOKEN_SeedRandom(slot, nullptr, 0, second.data(), second.size()), 0u);
    EXPECT_NE(first, Bytes(40, 0));
    EXPECT_NE(first, second);
    EXPECT_EQ(P11_TOKEN_LogOut(slot), 0u);
}

TEST_F(P11TokenOnService, KeyPairGenerationHandsBackThePublicValue)
{
    Bytes modulus;
    const CK_BYTE rsa = Generate(2048, modulus);
    ASSERT_NE(rsa, 0);
    ASSERT_EQ(modulus.size(), 256u);
    Bytes blob(768);
    CK_ULONG length = blob.size();
    ASSERT_EQ(P11_TOKEN_ExportPairKey(slot, rsa, 0x20000, blob.data(), &length), 0u);
    EXPECT_EQ(Bytes(blob.begin() + 256, blob.begin() + 512), modulus);

    Bytes point;
    const CK_BYTE sm2 = Generate(256, point);
    ASSERT_NE(sm2, rsa);
    ASSERT_EQ(point.size(), 64u) << "X || Y without the 04";
    length = blob.size();
    ASSERT_EQ(P11_TOKEN_ExportPairKey(slot, sm2, 0xA0000, blob.data(), &length), 0u);
    EXPECT_EQ(blob[256], 0x04);
    EXPECT_EQ(Bytes(blob.begin() + 257, blob.begin() + 321), point);

    // Too little room for the modulus: nothing written, the needed length.
    Bytes small(100, 0xEE);
    CK_ULONG smallLength = small.size();
    CK_BYTE keyNumber = 0;
    EXPECT_EQ(P11_TOKEN_GeneratePairKey(slot, 1024, const_cast<CK_BYTE_PTR>(kExponent.data()), kExponent.size(),
                                        &keyNumber, small.data(), &smallLength),
              kBufferTooSmall);
    EXPECT_EQ(smallLength, 128u);
    EXPECT_EQ(small, Bytes(100, 0xEE));
}

TEST_F(P11TokenOnService, RsaSignaturesOfEveryMechanismVerifyWithOpenssl)
{
    Bytes modulus;
    const CK_BYTE keyNumber = Generate(2048, modulus);
    const CK_OBJECT_HANDLE key = KeyObject(keyNumber, CKK_RSA); // no modulus: read from the key pair
    const std::string pem = RsaPem(modulus);
    const Bytes blob = PublicBlob(modulus, kExponent);
    const Bytes message = Message(700);

    struct HashCase {
        CK_MECHANISM_TYPE mechanism;
        const char* name;
        const EVP_MD* md;
    };
    const HashCase cases[] = {
        {CKM_MD5_RSA_PKCS, "md5", EVP_md5()},          {CKM_SHA1_RSA_PKCS, "sha1", EVP_sha1()},
        {CKM_SHA256_RSA_PKCS, "sha256", EVP_sha256()}, {CKM_SHA384_RSA_PKCS, "sha384", EVP_sha384()},
        {CKM_SHA512_RSA_PKCS, "sha512", EVP_sha512()},
    };
    for (const HashCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes digest = Digest(c.md, message);
        Bytes signature;
        ASSERT_EQ(Sign(key, {c.mechanism, nullptr, 0}, digest, signature), 0u);
        ASSERT_EQ(signature.size(), 256u);
        EXPECT_TRUE(OpensslVerifies(pem, std::string("-") + c.name, message, signature));

        // What it signs verifies, on the host and on the token.
        CK_MECHANISM mechanism{c.mechanism, nullptr, 0};
        EXPECT_EQ(P11_TOKEN_Verify(slot, 0, blob.data(), &mechanism, signature.data(), signature.size(),
                                   const_cast<CK_BYTE_PTR>(digest.data()), digest.size()),
                  0u);
        EXPECT_EQ(P11_TOKEN_Verify(slot, keyNumber, nullptr, &mechanism, signature.data(), signature.size(),
                                   const_cast<CK_BYTE_PTR>(digest.data()), digest.size()),
                  0u);
        Bytes other = digest;
        other[0] ^= 0x80;
        EXPECT_NE(P11_TOKEN_Verify(slot, keyNumber, nullptr, &mechanism, signature.data(), signature.size(),
                                   other.data(), other.size()),
                  0u);
    }

    // CKM_RSA_PKCS with a SHA-1 DigestInfo: an ordinary SHA-1 signature.
    const Bytes sha1 = Digest(EVP_sha1(), message);
    Bytes info = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
    info.insert(info.end(), sha1.begin(), sha1.end());
    ASSERT_EQ(info.size(), 35u);
    Bytes signature;
    ASSERT_EQ(Sign(key, {CKM_RSA_PKCS, nullptr, 0}, info, signature), 0u);
    EXPECT_TRUE(OpensslVerifies(pem, "-sha1", message, signature));

    // Any other block is signed as it is; a parameter shorter than its word is not read.
    const Bytes block = Message(48);
    unsigned char shortParameter[2] = {1, 1};
    ASSERT_EQ(Sign(key, {CKM_RSA_PKCS, shortParameter, sizeof(shortParameter)}, block, signature), 0u);
    EXPECT_EQ(OpensslRecovers(pem, signature), block);

    // Verify-recover on the token hands back the signed block.
    Bytes restored(256, 0);
    CK_ULONG restoredLength = 0;
    ASSERT_EQ(P11_TOKEN_VerifyRecover(slot, keyNumber, nullptr, signature.data(), signature.size(), nullptr,
                                      &restoredLength),
              0u);
    EXPECT_EQ(restoredLength, block.size());
    restoredLength = 47;
    EXPECT_EQ(P11_TOKEN_VerifyRecover(slot, keyNumber, nullptr, signature.data(), signature.size(), restored.data(),
                                      &restoredLength),
              kBufferTooSmall);
    EXPECT_EQ(restored[0], 0);
    restoredLength = restored.size();
    ASSERT_EQ(P11_TOKEN_VerifyRecover(slot, keyNumber, nullptr, signature.data(), signature.size(), restored.data(),
                                      &restoredLength),
              0u);
    EXPECT_EQ(Bytes(restored.begin(), restored.begin() + long(restoredLength)), block);
}

TEST_F(P11TokenOnService, Sm2SignaturesVerifyWithOpenssl)
{
    Bytes xy;
    const CK_BYTE keyNumber = Generate(256, xy);
    const CK_OBJECT_HANDLE key = KeyObject(keyNumber, CKK_EC, xy);
    const std::string pem = Sm2Pem(xy);
    const Bytes message = Message(333);

    CK_ULONG length = 0;
    CK_MECHANISM sm2{0x80000002UL, nullptr, 0};
    ASSERT_EQ(P11_TOKEN_Sign(key, &sm2, const_cast<CK_BYTE_PTR>(message.data()), message.size(), nullptr, &length),
              0u);
    EXPECT_EQ(length, 72u);

    Bytes signature;
    ASSERT_EQ(Sign(key, sm2, message, signature), 0u);
    EXPECT_LE(signature.size(), 72u);
    EXPECT_EQ(signature[0], 0x30) << "DER";
    EXPECT_TRUE(OpensslVerifies(pem, "-sm3 -sigopt distid:1234567812345678", message, signature));
    EXPECT_FALSE(OpensslVerifies(pem, "-sm3 -sigopt distid:1234567812345678", Message(332), signature));
    EXPECT_EQ(sm2.mechanism, 0x80000002UL);

    // An RSA mechanism on an SM2 key signs as SM2 with SM3 too; the caller's
    // mechanism is left as it was.
    CK_MECHANISM sha256{CKM_SHA256_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(Sign(key, sha256, message, signature), 0u);
    EXPECT_TRUE(OpensslVerifies(pem, "-sm3 -sigopt distid:1234567812345678", message, signature));
    EXPECT_EQ(sha256.mechanism, CKM_SHA256_RSA_PKCS);

    // The raw mechanism signs the 32-byte e itself.
    const Bytes e = Digest(EVP_sm3(), message);
    ASSERT_EQ(Sign(key, {0x80000001UL, nullptr, 0}, e, signature), 0u);
    const unsigned char* der = signature.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &der, long(signature.size()));
    ASSERT_NE(sig, nullptr);
    Bytes rs(64);
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), rs.data(), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), rs.data() + 32, 32);
    ECDSA_SIG_free(sig);
    EXPECT_EQ(Ossl_SM2_Verify(xy.data(), xy.data() + 32, e.data(), 32, rs.data(), 64, nullptr, 0), 1);
    EXPECT_EQ(Sign(key, {0x80000001UL, nullptr, 0}, Bytes(e.begin(), e.end() - 1), signature), kDataLenRange);

    // An object that does not say it is a curve key but holds the point with
    // its 04 is still signed as SM2.
    Bytes point{0x04};
    point.insert(point.end(), xy.begin(), xy.end());
    const CK_OBJECT_HANDLE untyped = KeyObject(keyNumber, CKK_RSA, point, CKA_MODULUS);
    ASSERT_EQ(Sign(untyped, sha256, message, signature), 0u);
    EXPECT_TRUE(OpensslVerifies(pem, "-sm3 -sigopt distid:1234567812345678", message, signature));

    // So is one whose key type stayed at the RSA default but which holds a
    // point and no modulus, as the cache loads keys stored without a type.
    const CK_OBJECT_HANDLE pointOnly = KeyObject(keyNumber, CKK_RSA, point, CKA_EC_POINT);
    ASSERT_EQ(Sign(pointOnly, sha256, message, signature), 0u);
    EXPECT_TRUE(OpensslVerifies(pem, "-sm3 -sigopt distid:1234567812345678", message, signature));
}

TEST_F(P11TokenOnService, SignRefusesWhatItCannotSign)
{
    Bytes modulus;
    const CK_BYTE keyNumber = Generate(2048, modulus);
    const CK_OBJECT_HANDLE key = KeyObject(keyNumber, CKK_RSA);
    const Bytes digest = Digest(EVP_sha256(), Message(10));
    CK_MECHANISM sha256{CKM_SHA256_RSA_PKCS, nullptr, 0};

    CK_ULONG length = 0;
    ASSERT_EQ(P11_TOKEN_Sign(key, &sha256, const_cast<CK_BYTE_PTR>(digest.data()), 32, nullptr, &length), 0u);
    EXPECT_EQ(length, 256u) << "the modulus length";
    Bytes small(100, 0xEE);
    length = small.size();
    EXPECT_EQ(P11_TOKEN_Sign(key, &sha256, const_cast<CK_BYTE_PTR>(digest.data()), 32, small.data(), &length),
              kBufferTooSmall);
    EXPECT_EQ(length, 256u);
    EXPECT_EQ(small, Bytes(100, 0xEE));

    Bytes signature;
    EXPECT_EQ(Sign(key, {0x80130000UL, nullptr, 0}, digest, signature), kMechanismInvalid);
    EXPECT_EQ(Sign(key, {0x80000002UL, nullptr, 0}, digest, signature), kMechanismInvalid) << "SM2 on an RSA key";
    EXPECT_EQ(Sign(KeyObject(0, CKK_RSA), sha256, digest, signature), kNotSupported) << "no key pair on the token";

    // A key number with no key pair behind it: the object has its modulus,
    // so nothing is exported and the token's refusal of the signature comes
    // back, for a hash mechanism and for the raw one alike.
    const CK_OBJECT_HANDLE missingPair = KeyObject(9, CKK_RSA, modulus, CKA_MODULUS);
    struct Missing {
        CK_MECHANISM_TYPE mechanism;
        uint32_t tokenFlag;
        Bytes data;
    };
    const Missing missingCases[] = {
        {CKM_SHA256_RSA_PKCS, 0x40000, digest},      // the SHA-256 digest
        {CKM_RSA_PKCS, 0x400000, Message(48)},        // a block signed as it is
    };
    for (const Missing& c : missingCases) {
        SCOPED_TRACE(c.mechanism);
        unsigned char out[256];
        uint32_t outLength = sizeof(out);
        const int64_t refusal = KavixT_RsaSign(slot, 9, c.tokenFlag, c.data.data(), uint32_t(c.data.size()), out,
                                               &outLength);
        ASSERT_NE(refusal, 0);
        signature.assign(256, 0xEE);
        CK_ULONG length = signature.size();
        CK_MECHANISM mechanism{c.mechanism, nullptr, 0};
        const CK_RV missing = P11_TOKEN_Sign(missingPair, &mechanism, const_cast<CK_BYTE_PTR>(c.data.data()),
                                             c.data.size(), signature.data(), &length);
        EXPECT_EQ(missing, CK_RV(uint32_t(uint64_t(refusal)))) << std::hex << missing;
        EXPECT_EQ(missing >> 16, 0xE0E0u) << std::hex << missing;
        EXPECT_EQ(signature, Bytes(256, 0xEE)) << "nothing written";
    }

    // An RSA object whose modulus is 64 bytes long is an RSA key, not bare
    // curve coordinates: it signs with the key pair, and the length asked
    // for is its modulus length. (The key pair here is larger than the
    // object says, so the signature is checked against the real modulus.)
    const CK_OBJECT_HANDLE shortModulus = KeyObject(keyNumber, CKK_RSA, Bytes(64, 0xC3), CKA_MODULUS);
    length = 0;
    ASSERT_EQ(P11_TOKEN_Sign(shortModulus, &sha256, const_cast<CK_BYTE_PTR>(digest.data()), 32, nullptr, &length),
              0u);
    EXPECT_EQ(length, 64u);
    ASSERT_EQ(Sign(shortModulus, sha256, digest, signature), 0u);
    EXPECT_EQ(signature.size(), 256u);
    EXPECT_TRUE(OpensslVerifies(RsaPem(modulus), "-sha256", Message(10), signature));
}

TEST_F(P11TokenOnService, WritingAnObjectGivesItsTokenHandle)
{
    Template t;
    t.ULong(CKA_CLASS, CKO_PUBLIC_KEY).ULong(CKA_KEY_TYPE, CKK_RSA).Byte(CKA_TOKEN, 1);
    t.Raw(CKA_LABEL, Text("written")).Raw(CKA_MODULUS, Message(128));
    std::vector<CK_ATTRIBUTE> attributes = t.Get();
    CK_OBJECT_HANDLE handle = 0;
    ASSERT_EQ(P11_TOKEN_CreateObjcet(slot, 7, attributes.data(), attributes.size(), &handle), 0u);
    ASSERT_EQ(handle & 0x80000000u, 0x80000000u) << "a session handle before writing";
    const CK_OBJECT_HANDLE sessionHandle = handle;

    ASSERT_EQ(P11_TOKEN_WriteTokenObjectAndSetIndex(slot, &handle), 0u);
    EXPECT_EQ(handle >> 16, slot);
    EXPECT_NE(handle & 0xFFFF, 0u);
    EXPECT_EQ(Attribute(handle, CKA_LABEL), Text("written"));
    CK_ATTRIBUTE label{CKA_LABEL, nullptr, 0};
    EXPECT_EQ(P11_TOKEN_GetAttribute(sessionHandle, &label, 1), kHandleInvalid);
    // Written once only.
    CK_OBJECT_HANDLE again = handle;
    EXPECT_EQ(P11_TOKEN_WriteTokenObjectAndSetIndex(slot, &again), kHandleInvalid);

    // On the token: its stored form is in the public store at that index.
    Bytes stored(4096);
    CK_ULONG storedLength = stored.size();
    ASSERT_EQ(P11_TOKEN_ReadObjcet(slot, 2, handle & 0xFFFF, stored.data(), &storedLength), 0u);
    EXPECT_GT(storedLength, 128u);

    // A fresh cache finds it under the same handle; deleting removes it.
    ASSERT_EQ(P11_TOKEN_CleanCache(slot, 3), 0u);
    const Template labelTemplate = Template().Raw(CKA_LABEL, Text("written"));
    std::vector<CK_ATTRIBUTE> byLabel = labelTemplate.Get();
    CK_OBJECT_HANDLE found[4] = {};
    CK_ULONG count = 0;
    ASSERT_EQ(P11_TOKEN_FindObjectsInit(slot, byLabel.data(), 1), 0u);
    ASSERT_EQ(P11_TOKEN_FindObjects(found, 4, &count), 0u);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(found[0], handle);
    ASSERT_EQ(P11_TOKEN_DeleteObject(handle), 0u);
    storedLength = stored.size();
    EXPECT_NE(P11_TOKEN_ReadObjcet(slot, 2, handle & 0xFFFF, stored.data(), &storedLength), 0u);
    ASSERT_EQ(P11_TOKEN_CleanCache(slot, 3), 0u);
    ASSERT_EQ(P11_TOKEN_FindObjectsInit(slot, byLabel.data(), 1), 0u);
    ASSERT_EQ(P11_TOKEN_FindObjects(found, 4, &count), 0u);
    EXPECT_EQ(count, 0u) << std::hex << found[0];
    EXPECT_EQ(P11_TOKEN_FindObjectsFinal(), 0u);
}

TEST_F(P11TokenOnService, PinChangeAndInitialisationWithTheButton)
{
    // The token waits for its button; the stand-in PIN pad daemon confirms.
    const std::string fixture = std::string(ZEL::Paths::kAppDir) + "pinpad-fixture-daemon";
    setenv("MPHVX_PINPAD_DAEMON", fixture.c_str(), 1);
    std::ofstream("/tmp/.pinpad-fixture") << "poll_ms=20\n";
    service.SetButton(slot, "confirm");

    Bytes oldPin = Text(kUserPin), newPin = Text("Kx7mQ2pw");
    ASSERT_EQ(P11_TOKEN_SetPIN(slot, 2, oldPin.data(), oldPin.size(), newPin.data(), newPin.size()), 0u);
    EXPECT_EQ(Login("Kx7mQ2pw"), 0u);
    EXPECT_NE(Login(kUserPin), 0u);

    // Initialising drops the slot's cached objects and tells other processes.
    const Template data = Template().ULong(CKA_CLASS, CKO_DATA).Raw(CKA_LABEL, Text("before"));
    std::vector<CK_ATTRIBUTE> attributes = data.Get();
    CK_OBJECT_HANDLE handle = 0;
    ASSERT_EQ(P11_TOKEN_CreateObjcet(slot, 3, attributes.data(), attributes.size(), &handle), 0u);
    S_DEV_INITINFO record{};
    record.size = sizeof(record);
    record.reserved1 = record.reserved2 = 0xFFFFFFFF;
    record.userPin = oldPin.data();
    record.userPinLength = uint32_t(oldPin.size());
    record.flags = 0x10000;
    ASSERT_EQ(P11_TOKEN_InitToken(slot, &record), 0u);
    EXPECT_EQ(Attribute(handle, CKA_LABEL), Bytes());
    CK_ATTRIBUTE label{CKA_LABEL, nullptr, 0};
    EXPECT_EQ(P11_TOKEN_GetAttribute(handle, &label, 1), kHandleInvalid);
    _KAVIX_EVENT_INFO seen{};
    bool announced = false;
    for (int i = 0; i < 8 && !announced && P11_TOKEN_WaitEvent(CKF_DONT_BLOCK, 0, &seen) == 0; ++i)
        announced = seen.type == Kavix::EVENT_CERTIFICATES_REMOVED && seen.slotId == slot;
    EXPECT_TRUE(announced);
    EXPECT_EQ(Login(kUserPin), 0u) << "the PIN the initialisation set";
}

} // namespace
