// Key pairs against the real device service and its virtual tokens: slot
// allocation and the usage mask, generation of each key kind, the "ME 3"
// blob read back against the token's own export, imports of host-made keys
// (in clear, in TLV form and wrapped for a key pair of the token) that then
// sign as OpenSSL checks, the silent login that generation and import need,
// processes generating at once, and deleting keys with the token's button.
#include "DeviceServiceProcess.h"
#include "ProcessesAtOnce.h"
#include "KavixSocketIns.h"
#include "KavixToken.h"
#include "OsslHelpers.h"
#include "OsslSm2.h"
#include "SystemPaths.h"
#include "VYRException.h"

#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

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
// Error a call yields when the token answers status 6401, which the occupied-slot cases below read
// as the slot being taken; 6A88 and 6A80 appear further down in the same offset form.
constexpr int64_t kSlotTaken = KAVIX_ERR_TOKEN_STATUS + 0x6401;

// Folds the library's two ways of failing into one value: the call's own return, or the code
// carried by a thrown ZEL::CZelException. Each EXPECT_EQ can then compare with one constant
// whichever way the call failed; exceptions of any other type still propagate and fail the test.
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
    // Little-endian read of four bytes. The top byte is widened to uint32_t before its 24-bit
    // shift, so a value of 0x80 or more cannot shift into the sign of an int. Example: 40 00 00 00
    // reads as 64.
    return uint32_t(p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24);
}

// Each test owns a fresh device service. slot is the token slot it provisions and every helper
// below talks to that slot, so Provision or service.Provision must run first.
struct KeyPairs : ::testing::Test {
    DeviceServiceProcess service;
    uint32_t slot = 0;

    void Provision(const std::vector<std::string>& settings = {})
    {
        // The role-2 login is what the later silent login of generation and import relies on; the
        // test that skips it gets KAVIX_ERR_FAILED from those calls. An ASSERT failing here
        // returns from this helper only, not from the test.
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
        // Bytes 2 and 3 of object 187245 form the key-slot mask, little-endian, with bit n-1 for
        // key slot n: after generating into slots 1, 2 and 3 it reads 0x0001, 0x0003 and 0x0007.
        return uint16_t(directory[2] | directory[3] << 8);
    }
    Bytes Directory()
    {
        // The whole 228-byte object, for tests that check a single byte of it or that nothing in
        // it changed.
        Bytes directory(228);
        uint32_t length = uint32_t(directory.size());
        EXPECT_EQ(KavixT_ReadObject(slot, 0xFF, 187245, directory.data(), &length), 0);
        return directory;
    }
    int64_t Generate(uint32_t bits, uint32_t* keySlot, const unsigned char* data = nullptr)
    {
        // keySlot is both input and output: 0 lets the search run, a nonzero value asks for that
        // slot. The data length is always 0, so only whether data is null changes the outcome, as
        // the occupied-slot test shows.
        return Code([&] { return KavixT_GeneratePairKey(slot, keySlot, bits, data, 0); });
    }
    // The token's own answer to the export command (p 1 or 2).
    Bytes TokenExport(uint8_t part, uint32_t keySlot)
    {
        CKavixSocketIns channel;
        // Holds the connection and the slot lock until the function returns, so the raw export
        // command goes to this slot directly rather than through the pair-export call under test.
        CSlotAutoConnectAndLock scope(channel, slot);
        // Part 1 returns the modulus or curve point and part 2 the RSA exponent, as the first
        // test's checks show; the fourth byte is the key slot.
        const unsigned char command[] = {0xE0, 0xB4, part, uint8_t(keySlot), 0x02, 0x20, 0x00};
        EXPECT_EQ(channel.Run(command, sizeof(command)), 0);
        return Bytes(channel.GetData(), channel.GetData() + channel.GetLength());
    }
    Bytes Blob(uint32_t keySlot, uint32_t flags)
    {
        // Filled with 0xEE so bytes the export does not write stay recognisable; 768 is the length
        // the export reports for flags 0x20000 in the length test.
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
    // modulus is the expected length of the part-1 export: 128 and 256 bytes for the RSA sizes,
    // and 65 for the 256-bit curve point with its leading 04. On a fresh token the three
    // generations fill slots 1, 2 and 3 in order.
    const Case cases[] = {{1024, 128}, {2048, 256}, {256, 65}};
    uint32_t expected = 1;
    for (const Case& c : cases) {
        uint32_t keySlot = 0;
        ASSERT_EQ(Generate(c.bits, &keySlot), 0) << c.bits;
        EXPECT_EQ(keySlot, expected) << c.bits;
        // The slots taken so far are the low bits: after slot 2, (1 << 2) - 1 = 0x0003.
        EXPECT_EQ(Mask(), (1u << expected) - 1) << c.bits;

        const Bytes point = TokenExport(1, keySlot);
        ASSERT_EQ(point.size(), c.modulus);
        if (c.bits == 256) {
            // The curve export adds flag 0x80000. Its length field at offset 4 reads 64 (X and Y
            // without the 04), while the section at offset 256 holds all 65 bytes starting with
            // 04.
            const Bytes blob = Blob(keySlot, 0x20000 | 0x80000);
            EXPECT_EQ(Bytes(blob.begin(), blob.begin() + 4), (Bytes{0x4D, 0x45, 0x20, 0x33}));
            EXPECT_EQ(Le32(&blob[4]), 64u) << "the curve point counts as 64 bytes";
            EXPECT_EQ(Bytes(blob.begin() + 256, blob.begin() + 256 + 65), point);
            EXPECT_EQ(blob[256], 0x04);
        } else {
            const Bytes exponent = TokenExport(2, keySlot);
            // RSA layout checked here: magic at 0, modulus length at 4, exponent length at 8,
            // modulus from offset 256 and exponent from offset 512, each equal byte for byte to
            // the token's raw export.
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
    // Four key slots, so the full mask 0x000F is reached within this test.
    Provision({"key_slots=4"});
    uint32_t keySlot = 0;
    ASSERT_EQ(Generate(256, &keySlot), 0);
    ASSERT_EQ(keySlot, 1u);

    // A slot given by the caller is released in the mask and taken again:
    // the token finds it occupied; without data that ends the call, with the
    // mask bit kept.
    keySlot = 1;
    // Without data the call ends at the token's refusal of slot 1, and that slot's mask bit stays
    // set (0x0001).
    EXPECT_EQ(Generate(256, &keySlot), kSlotTaken);
    EXPECT_EQ(Mask(), 0x0001);

    // With data the next free slot is tried.
    const unsigned char data[] = {1};
    keySlot = 1;
    // With non-null data the taken slot 1 is skipped and slot 2 is used, giving mask 0x0003.
    ASSERT_EQ(Generate(256, &keySlot, data), 0);
    EXPECT_EQ(keySlot, 2u);
    EXPECT_EQ(Mask(), 0x0003);

    // Sizes the token does not generate.
    keySlot = 0;
    // 1024, 2048 and 256 bits are the sizes generated in these tests; 512 and 384 come back as
    // invalid parameters.
    EXPECT_EQ(Generate(512, &keySlot), KAVIX_ERR_INVAILDPARAM);
    EXPECT_EQ(Generate(384, &keySlot), KAVIX_ERR_INVAILDPARAM);

    // These two take slots 3 and 4 and fill all four, so the next generation fails with
    // KAVIX_ERR_OUTMEMORY and the mask stays 0x000F.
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
    // A null buffer only asks for the length: 768 for the public export, 2304 with 0x30000.
    EXPECT_EQ(KavixT_ExportPairKey(slot, keySlot, 0x20000, nullptr, &length), 0);
    EXPECT_EQ(length, 768u);
    EXPECT_EQ(KavixT_ExportPairKey(slot, keySlot, 0x30000, nullptr, &length), 0);
    EXPECT_EQ(length, 2304u);

    // One byte short of 768: the call fails with KAVIX_ERR_OUTMEMORY, reports the 768 it needs and
    // leaves the 0xEE filler untouched.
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
    // Only bytes 4 to 11 are zeroed, the length fields at offsets 4 and 8; the magic at 0 to 3 and
    // every byte from 12 on keep 0xEE.
    std::fill(expected.begin() + 4, expected.begin() + 12, 0);
    EXPECT_EQ(blob, expected);

    // No private key leaves the token.
    length = 768;
    EXPECT_EQ(KavixT_ExportPairKey(slot, keySlot, 0x30000, blob.data(), &length), KAVIX_ERR_INVAILDPARAM);

    // An empty slot: the token's refusal.
    length = 768;
    // Slot 9 holds no key, and the token's status 6A88 comes back offset onto
    // KAVIX_ERR_TOKEN_STATUS.
    EXPECT_EQ(KavixT_ExportPairKey(slot, 9, 0x20000, blob.data(), &length), KAVIX_ERR_TOKEN_STATUS + 0x6A88);
}

// Host-made keys.
using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

Bytes BnParam(EVP_PKEY* key, const char* name)
{
    // Returns the parameter as minimal big-endian bytes, since BN_num_bytes counts no leading
    // zeros. A 1024-bit modulus gives 128 bytes, but an SM2 private scalar can come out shorter
    // than 32, which is why callers either pad it or pass its real length.
    BIGNUM* bn = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &bn), 1) << name;
    Bytes out(size_t(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    BN_free(bn);
    return out;
}

Bytes Sm2Point(EVP_PKEY* key)
{
    // For SM2 the public-key octet string is the 65-byte uncompressed point 04 || X || Y; the
    // vector is cut to the length OpenSSL reports.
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
                  // Only the prime factors p and q are passed; the export below then shows that
                  // the token holds the matching modulus n.
                  return KavixT_ImportRSAPairKey(slot, 0, &keySlot, 0, p.data(), uint32_t(p.size()), q.data(),
                                                 uint32_t(q.size()));
              }),
              0);
    EXPECT_EQ(keySlot, 2u);
    const Bytes blob = Blob(keySlot, 0x20000);
    // 128 bytes from offset 256 are the whole modulus of a 1024-bit key.
    EXPECT_EQ(Bytes(blob.begin() + 256, blob.begin() + 384), BnParam(rsa.get(), OSSL_PKEY_PARAM_RSA_N));

    PkeyPtr sm2(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"), EVP_PKEY_free);
    ASSERT_TRUE(sm2);
    const Bytes point = Sm2Point(sm2.get());
    ASSERT_EQ(point.size(), 65u);
    Bytes d = BnParam(sm2.get(), OSSL_PKEY_PARAM_PRIV_KEY);
    keySlot = 2; // taken: the next free slot
    ASSERT_EQ(Code([&] {
                  // X and Y are the 32 bytes after the 04 prefix; the scalar is passed at its
                  // actual length, which may be under 32.
                  return KavixT_ImportECCPairKey(slot, 0, &keySlot, 0, point.data() + 1, 32, point.data() + 33, 32,
                                                 uint32_t(d.size()), d.data());
              }),
              0);
    EXPECT_EQ(keySlot, 3u);
    // 0xA0000 is the public flag 0x20000 combined with the curve flag 0x80000 from the first test;
    // the 65-byte point sits at offset 256.
    const Bytes curveBlob = Blob(keySlot, 0xA0000);
    EXPECT_EQ(Bytes(curveBlob.begin() + 256, curveBlob.begin() + 321), point);
    // Bits 1 and 2 (slots 2 and 3): slot 1 stays free because the search started at 2.
    EXPECT_EQ(Mask(), 0x0006);

    // The same SM2 key from an "ME 9"-style blob: the point in the second
    // section, the scalar in the fifth with its length at offset 16.
    const uint32_t section = 65;
    Bytes me9(9 * section, 0);
    std::memcpy(me9.data(), "ME 9", 4);
    // The length at offset 16 is d.size() as returned, so a scalar that lost a leading zero byte
    // is stated as shorter than 32 rather than padded.
    me9[16] = uint8_t(d.size());
    std::memcpy(&me9[section], point.data(), 65);
    // The fifth section starts at 4 * 65 = 260; the point went into the second section at 65.
    std::memcpy(&me9[4 * section], d.data(), d.size());
    keySlot = 0;
    ASSERT_EQ(Code([&] { return KavixT_ImportPlainKey(slot, &keySlot, me9.data(), uint32_t(me9.size())); }), 0);
    EXPECT_EQ(keySlot, 5u) << "plain imports search from slot 5";
    EXPECT_EQ(TokenExport(1, keySlot), point);
    // 0x0016 means slots 2, 3 and 5.
    EXPECT_EQ(Mask(), 0x0016);
}

Bytes Sha256(const Bytes& data)
{
    Bytes out(32);
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &length, EVP_sha256(), nullptr), 1);
    return out;
}

bool RsaVerifiesSha256(EVP_PKEY* key, const Bytes& digest, const Bytes& signature)
{
    // PKCS#1 v1.5 verification of a precomputed SHA-256 digest; the chain stops and returns false
    // at the first step that fails, including a null context.
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
    return ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
           EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
           EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) == 1 &&
           EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest.data(), digest.size()) == 1;
}

// SM2 over SM3(Z || message) with the default user ID, checked by OpenSSL.
bool Sm2VerifiesMessage(const Bytes& point, const Bytes& message, const Bytes& rs)
{
    return Ossl_SM2_Verify(point.data() + 1, point.data() + 33, message.data(), uint32_t(message.size()), rs.data(),
                           uint32_t(rs.size()), nullptr, 1) == 1;
}

TEST_F(KeyPairs, RsaPairsImportedInTlvFormSignForTheirOwner)
{
    Provision();
    uint32_t expected = 5; // imports search from slot 5
    for (size_t bits : {size_t(1024), size_t(2048)}) {
        SCOPED_TRACE(bits);
        PkeyPtr rsa(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", bits), EVP_PKEY_free);
        ASSERT_TRUE(rsa);
        unsigned char* der = nullptr;
        const int derLength = i2d_PrivateKey(rsa.get(), &der);
        ASSERT_GT(derLength, 0);
        // Room for nine sections of modulus length: 9 * 1024 / 8 = 1152 bytes for RSA-1024.
        // blobLength comes back as the converted size.
        Bytes blob(9 * bits / 8);
        uint32_t blobLength = uint32_t(blob.size());
        const int converted = Ossl_RsaPrivate_d2me(der, uint32_t(derLength), blob.data(), &blobLength);
        // The DER holds the private key, so it is wiped before it is freed.
        OPENSSL_clear_free(der, size_t(derLength));
        ASSERT_EQ(converted, 1);

        uint32_t keySlot = 0;
        // The same TLV flags without 0x10000 import the whole pair; unlike the private-only form
        // in the protocol tests, the slot is then recorded at directory byte 4.
        ASSERT_EQ(Code([&] { return KavixT_ImportPairKey(slot, &keySlot, 0x10 | 0x10000000, blob.data(), blobLength); }),
                  0);
        EXPECT_EQ(keySlot, expected);
        EXPECT_EQ(Directory()[4], expected) << "a whole pair records its slot";
        EXPECT_EQ(TokenExport(1, keySlot), BnParam(rsa.get(), OSSL_PKEY_PARAM_RSA_N));

        const Bytes digest = Sha256(Bytes(100, 0x42));
        Bytes signature(256);
        uint32_t length = uint32_t(signature.size());
        // Flag 0x40000 signs a SHA-256 digest, as the host check with EVP_sha256 confirms. The
        // 256-byte buffer fits both key sizes and is cut to the length returned.
        ASSERT_EQ(KavixT_RsaSign(slot, keySlot, 0x40000, digest.data(), 32, signature.data(), &length), 0);
        signature.resize(length);
        EXPECT_TRUE(RsaVerifiesSha256(rsa.get(), digest, signature));
        ++expected;
    }
    // Slots 5 and 6 give 0x0030.
    EXPECT_EQ(Mask(), 0x0030);

    // A blob whose lengths do not fit its sections never reaches the token.
    Bytes bad(9 * 128, 0);
    // Sections of 128 bytes with first length 128 but second length 200, more than a section
    // holds. Nothing is imported and the mask stays 0x0030.
    bad[4] = 128;
    bad[8] = 200; // e longer than a section
    uint32_t keySlot = 0;
    EXPECT_EQ(Code([&] { return KavixT_ImportPairKey(slot, &keySlot, 0x10 | 0x10000000, bad.data(), 9 * 128); }),
              KAVIX_ERR_INVAILDPARAM);
    EXPECT_EQ(Mask(), 0x0030);
}

// An SM2 key pair made here reaches the token only wrapped: for a key pair of
// the token (the SM2 cipher text of X || Y || d), re-wrapped by the token for
// another of its pairs ("ME*3" processing), and unwrapped by the import.
TEST_F(KeyPairs, WrappedKeysAreRewrappedAndUnwrappedOnTheToken)
{
    Provision();
    uint32_t sm2Slot = 0;
    uint32_t rsaSlot = 0;
    // On a fresh token these take slots 1 and 2, which leaves 5 as the first free slot for the
    // imports below.
    ASSERT_EQ(Generate(256, &sm2Slot), 0);
    ASSERT_EQ(Generate(1024, &rsaSlot), 0);
    const Bytes tokenPoint = TokenExport(1, sm2Slot);

    PkeyPtr sm2(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"), EVP_PKEY_free);
    ASSERT_TRUE(sm2);
    const Bytes point = Sm2Point(sm2.get());
    Bytes d = BnParam(sm2.get(), OSSL_PKEY_PARAM_PRIV_KEY);
    // Left-pads the scalar to 32 bytes so the plain text is exactly X || Y || d, 96 bytes.
    d.insert(d.begin(), 32 - d.size(), 0);
    Bytes plain(point.begin() + 1, point.end());
    plain.insert(plain.end(), d.begin(), d.end());
    // The SM2 cipher text is 97 bytes longer than the plain text (193 for 96), and the assertion
    // requires the buffer to be filled exactly.
    Bytes wrapped(97 + plain.size());
    uint32_t wrappedLength = uint32_t(wrapped.size());
    ASSERT_EQ(Ossl_SM2Public_crypt(tokenPoint.data() + 1, tokenPoint.data() + 33, plain.data(), uint32_t(plain.size()),
                                   wrapped.data(), &wrappedLength),
              int(wrapped.size()));

    const Bytes message(77, 0x5C);
    auto signsAsTheHostKey = [&](uint32_t keySlot) {
        // The token signs e = SM3(Z || message), with Z computed here from the host point and the
        // 16-byte ID, using flag 0x800000. The result is checked against the host key's point, so
        // a pass shows the imported slot holds the host's private key.
        unsigned char z[32];
        unsigned int zLength = 0;
        EXPECT_EQ(Ossl_Z_SM3(point.data(), 65, reinterpret_cast<const unsigned char*>("1234567812345678"), 16, z,
                             &zLength),
                  1);
        Bytes zm(z, z + 32);
        zm.insert(zm.end(), message.begin(), message.end());
        Bytes e(32);
        unsigned int eLength = 0;
        EXPECT_EQ(EVP_Digest(zm.data(), zm.size(), e.data(), &eLength, EVP_sm3(), nullptr), 1);
        Bytes rs(64);
        uint32_t length = 64;
        EXPECT_EQ(KavixT_EccSign(slot, keySlot, 0x800000, e.data(), 32, rs.data(), &length), 0);
        return Sm2VerifiesMessage(point, message, rs);
    };

    // Unwrapped with the token's SM2 pair: the key reference's high byte
    // names it; the new pair takes the first free slot from 5.
    uint32_t reference = sm2Slot << 8;
    // reference 0x100 names the unwrapping pair, slot 1, in its high byte. On success it is
    // overwritten with the new slot alone, 5.
    ASSERT_EQ(Code([&] { return KavixT_ImportPairKey(slot, &reference, 0x10000 | 0x10, wrapped.data(), wrappedLength); }),
              0);
    EXPECT_EQ(reference, 5u);
    EXPECT_EQ(TokenExport(1, reference), point);
    EXPECT_TRUE(signsAsTheHostKey(reference));

    // Re-wrapped for the RSA pair, then unwrapped with it.
    Bytes blob(12 + 256, 0);
    // Layout for re-wrapping: magic at 0, the target pair's slot at 4, the wrapped length at 8
    // (193 fits the byte) and the wrapped data from 12, with 256 bytes of room.
    std::memcpy(blob.data(), "ME*3", 4);
    blob[4] = uint8_t(rsaSlot);
    blob[8] = uint8_t(wrappedLength);
    std::memcpy(&blob[12], wrapped.data(), wrappedLength);
    uint32_t blobLength = uint32_t(blob.size());
    // Flags 0x60000 make the token re-wrap in place. The blob comes back 140 bytes long, 12 of
    // header and 128 of cipher text, with the new length at offset 8.
    ASSERT_EQ(Code([&] { return KavixT_ExportPairKey(slot, sm2Slot, 0x60000, blob.data(), &blobLength); }), 0);
    ASSERT_EQ(blobLength, 12u + 128);
    EXPECT_EQ(Le32(&blob[8]), 128u) << "an RSA-1024 cipher text";
    reference = rsaSlot << 8;
    // 0x10010 equals 0x10000 | 0x10 as above; the RSA pair named in the high byte unwraps the data
    // into slot 6.
    ASSERT_EQ(Code([&] { return KavixT_ImportPairKey(slot, &reference, 0x10010, &blob[12], 128); }), 0);
    EXPECT_EQ(reference, 6u);
    EXPECT_TRUE(signsAsTheHostKey(reference));

    // Damaged data, or data wrapped for another pair, is refused and takes no slot.
    const uint16_t mask = Mask();
    // One flipped bit in the cipher text makes the token answer 6A80, and the re-wrapped text cut
    // to 127 bytes gets the same answer.
    wrapped[120] ^= 0x01;
    reference = sm2Slot << 8;
    EXPECT_EQ(Code([&] { return KavixT_ImportPairKey(slot, &reference, 0x10010, wrapped.data(), wrappedLength); }),
              KAVIX_ERR_TOKEN_STATUS + 0x6A80);
    reference = rsaSlot << 8;
    EXPECT_EQ(Code([&] { return KavixT_ImportPairKey(slot, &reference, 0x10010, &blob[12], 127); }),
              KAVIX_ERR_TOKEN_STATUS + 0x6A80);
    // Neither refusal took a slot.
    EXPECT_EQ(Mask(), mask);
}

// Generation and import log in silently first; when that fails, its error
// is the result and the token is not asked.
TEST_F(KeyPairs, GenerationAndImportReturnAFailedSilentLogin)
{
    slot = service.Provision(); // nobody logged in: the service holds no PIN
    const uint16_t mask = Mask();
    uint32_t keySlot = 0;
    EXPECT_EQ(Generate(256, &keySlot), KAVIX_ERR_FAILED);
    EXPECT_EQ(Code([&] { return KavixT_GeneratePairKeyRZLD(slot, 3, &keySlot, 1024, nullptr, 0); }), KAVIX_ERR_FAILED);
    PkeyPtr sm2(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"), EVP_PKEY_free);
    ASSERT_TRUE(sm2);
    const Bytes point = Sm2Point(sm2.get());
    const Bytes d = BnParam(sm2.get(), OSSL_PKEY_PARAM_PRIV_KEY);
    // An "ME 9"-style blob with the point in the second section and the scalar in the fifth; it
    // serves both the plain and the TLV import.
    Bytes me9(9 * 65, 0);
    me9[16] = uint8_t(d.size());
    std::memcpy(&me9[65], point.data(), 65);
    std::memcpy(&me9[4 * 65], d.data(), d.size());
    EXPECT_EQ(Code([&] { return KavixT_ImportPlainKey(slot, &keySlot, me9.data(), uint32_t(me9.size())); }),
              KAVIX_ERR_FAILED);
    EXPECT_EQ(Code([&] {
                  return KavixT_ImportPairKey(slot, &keySlot, 0x10 | 0x10000 | 0x10000000, me9.data(),
                                              uint32_t(me9.size()));
              }),
              KAVIX_ERR_FAILED);
    EXPECT_EQ(Code([&] {
                  return KavixT_ImportECCPairKey(slot, 0, &keySlot, 0, point.data() + 1, 32, point.data() + 33, 32,
                                                 uint32_t(d.size()), d.data());
              }),
              KAVIX_ERR_FAILED);
    // keySlot stays 0 and the mask is unchanged, so none of the five calls took a slot.
    EXPECT_EQ(keySlot, 0u);
    EXPECT_EQ(Mask(), mask);

    // After a login the same calls go through.
    ASSERT_EQ(KavixT_Login(slot, 2, reinterpret_cast<const unsigned char*>(kUserPin.data()), 8), 0);
    // After the login the plain import goes through and lands on slot 5, where plain imports
    // start.
    EXPECT_EQ(Code([&] { return KavixT_ImportPlainKey(slot, &keySlot, me9.data(), uint32_t(me9.size())); }), 0);
    EXPECT_EQ(keySlot, 5u);
}

TEST_F(KeyPairs, ImportWithoutTheSendFlagChangesNothing)
{
    Provision();
    const Bytes before = Directory();
    const Bytes blob(9 * 65, 0x11);
    uint32_t keySlot = 0;
    // Flag 0x10000000 without 0x10 gives KAVIX_ERR_NOTSUPPORTED, with keySlot untouched and the
    // directory unchanged byte for byte.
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
    // Each process writes every slot it got to the pipe as one byte; the parent reads them all
    // after both have finished.
    int slots[2];
    ASSERT_EQ(pipe(slots), 0);
    const std::vector<int> statuses = test::RunProcessesAtOnce(2, [&](unsigned) {
        int failures = 0;
        for (unsigned i = 0; i < kPerProcess; ++i) {
            uint32_t keySlot = 0;
            // No data: a slot another process took would end the call with 6401.
            failures += Generate(256, &keySlot) != 0;
            // A failed generation still writes a byte (the 0 left in keySlot), so a failure also
            // shows up as a slot outside 1 to 6.
            const unsigned char taken = uint8_t(keySlot);
            failures += write(slots[1], &taken, 1) != 1;
        }
        return failures;
    });
    // Closing the parent's write end lets the read loop stop at end of file instead of blocking.
    close(slots[1]);
    EXPECT_EQ(statuses, (std::vector<int>{0, 0}));
    std::set<unsigned> taken;
    unsigned char byte;
    while (read(slots[0], &byte, 1) == 1)
        taken.insert(byte);
    close(slots[0]);
    // Six generations and six different slots: the set would collapse a slot given twice, so
    // getting exactly 1 to 6 shows that no two generations shared one.
    EXPECT_EQ(taken, (std::set<unsigned>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(Mask(), 0x003F);
}

struct KeyDeletion : KeyPairs {
    void SetUp() override
    {
        // The pin-pad daemon comes from this environment variable, set here to a fixture in the
        // application directory. The fixture's script file is written and closed before Provision
        // runs in the test body.
        const std::string fixture = std::string(ZEL::Paths::kAppDir) + "pinpad-fixture-daemon";
        setenv("MPHVX_PINPAD_DAEMON", fixture.c_str(), 1);
        std::ofstream script("/tmp/.pinpad-fixture");
        script << "poll_ms=20\n";
    }
    int64_t DeleteKey(uint32_t keySlot)
    {
        // Parameter 20 of KavixT_ManTokenParam deletes the key whose slot is passed as one byte.
        unsigned char index = uint8_t(keySlot);
        return Code([&] { return KavixT_ManTokenParam(slot, 20, &index); });
    }
};

TEST_F(KeyDeletion, Parameter20WaitsForTheButton)
{
    Provision({"button_on_delete_key=yes"});
    uint32_t keySlot = 0;
    ASSERT_EQ(Generate(256, &keySlot), 0);

    // With button_on_delete_key=yes the deletion waits on the token's button, whose next answer
    // the service scripts per slot. Cancel gives KAVIX_ERR_USER_CANCEL and keeps the key; timeout
    // gives KAVIX_ERR_PINPAD_FAILED.
    service.SetButton(slot, "cancel");
    EXPECT_EQ(DeleteKey(keySlot), KAVIX_ERR_USER_CANCEL);
    EXPECT_EQ(TokenExport(1, keySlot).size(), 65u) << "the key is still there";

    service.SetButton(slot, "timeout");
    EXPECT_EQ(DeleteKey(keySlot), KAVIX_ERR_PINPAD_FAILED);

    service.SetButton(slot, "confirm");
    EXPECT_EQ(DeleteKey(keySlot), 0);
    // After the confirmed delete the slot is empty, so a second delete gets the token's 6A88.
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
    // Object type 3 with 40 bytes; number receives the object's number for the deletions below.
    ASSERT_EQ(KavixT_CreateObject(slot, 3, &number, data.data(), uint32_t(data.size()), 0), 0);
    const Bytes before = Directory();

    service.SetButton(slot, "cancel");
    // The last argument is a key-slot mask: 0x0003 names both keys, and 0x0002 below names only
    // the second (slot 2). After the cancel nothing in the directory has changed.
    EXPECT_EQ(Code([&] { return KavixT_DeleteObject(slot, 0x10001, number, 0x0003); }), KAVIX_ERR_USER_CANCEL);
    EXPECT_EQ(Directory(), before) << "neither the mask nor the object changed";

    service.SetButton(slot, "confirm");
    EXPECT_EQ(Code([&] { return KavixT_DeleteObject(slot, 0x10001, number, 0x0002); }), 0);
    const Bytes after = Directory();
    // 0x0001 is left, so slot 1 is kept and slot 2 freed. The object itself is gone as well, so
    // reading it fails with KAVIX_ERR_INVAILDDATA.
    EXPECT_EQ(after[2] | after[3] << 8, 0x0001) << "only the second key's bit is cleared";
    uint32_t length = 0;
    EXPECT_EQ(KavixT_ReadObject(slot, 0xFF, number, nullptr, &length), KAVIX_ERR_INVAILDDATA);

    // The freed slot is the next one generated.
    uint32_t keySlot = 0;
    // Generation takes the lowest free slot, so it reuses slot 2.
    ASSERT_EQ(Generate(256, &keySlot), 0);
    EXPECT_EQ(keySlot, second);
}

} // namespace
