// Key pairs against a scripted token: the exact bytes of the import forms
// and of the extended generation, the "ME*3" processing, the bounds on
// lengths and key slots, the random bytes, the generation with proof, and
// the silent login that generation and import run first.
#include "KavixErrors.h"
#include "KavixToken.h"
#include "KeySlotReclaim.h"
#include "PinRecord.h"
#include "ScriptedToken.h"
#include "VYRException.h"

#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace Kavix;
using test::Bytes;
using test::HexBytes;
using test::HexText;
using test::ScriptedService;
using test::ScriptedToken;

namespace {

// The slot the scripted service is bound to; every call in these tests goes to it.
constexpr uint32_t kSlot = 1;

using KeyPairRecord = _S_DEV_KEYPAIRINFO;

// What a silent login needs from the service and the token: the stored PIN
// record, the arrival time, the authorisation, the token key 0x1B, a
// challenge and the VERIFY answer.
struct SilentLoginScript {
    // When false the PIN record comes back as zero bytes, which the silent login treats as no
    // stored PIN, giving KAVIX_ERR_FAILED in the silent-login test.
    bool pinStored = true;
    // The answer to VERIFY. A failure status here becomes the result of the calls in the
    // silent-login test: 63 C2 gives KAVIX_ERR_PIN_INCORRECT + 2.
    std::string verifyAnswer = "90 00";
    // Modulus of a fresh RSA-1024 key, returned as part 1 of token key 0x1B.
    Bytes modulus;

    SilentLoginScript()
    {
        std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
            EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(1024)), EVP_PKEY_free);
        BIGNUM* n = nullptr;
        EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &n);
        modulus.resize(128);
        // Padded to 128 bytes so that a modulus with a leading zero byte still comes out at full
        // length.
        BN_bn2binpad(n, modulus.data(), 128);
        BN_free(n);
    }

    // The answer to a login command; nothing for any other command.
    std::optional<std::string> operator()(const Bytes& c, const ScriptedToken& token) const
    {
        // Commands are matched by their hex text, whole or by prefix. Anything not matched here
        // falls through to the scripted token, so these answers take precedence over the token's.
        const std::string hex = HexText(c);
        if (hex == "11 11 07") {
            if (!pinStored)
                return HexText(Bytes(Kavix::PinRecord::kWireSize, 0)) + " 90 00";
            Kavix::PinRecord record;
            // The record is built with Encode and turned into its wire form; its bytes come before
            // the 90 00 status.
            record.Encode(1, reinterpret_cast<const unsigned char*>("60913520"), 8);
            Bytes wire(Kavix::PinRecord::kWireSize);
            record.ToWire(wire.data());
            return HexText(wire) + " 90 00";
        }
        if (hex == "11 11 09")
            return std::string("00 00 00 00 00 00 01 00 90 00");
        // Matches 11 11 0D whether or not more bytes follow.
        if (hex == "11 11 0D" || hex.compare(0, 8, "11 11 0D") == 0)
            return std::string("00 00 00 01 90 00");
        if (hex.compare(0, 8, "11 11 01") == 0)
            return std::string("90 00");
        if (hex == "E0 B4 01 1B 02 20 00")
            return HexText(modulus) + " 90 00";
        if (hex == "E0 B4 02 1B 02 20 00")
            return std::string("01 00 01 90 00");
        // Eight-byte challenges are answered here only while the token script has no entry keyed
        // exactly 00 84, so a test can take over GET CHALLENGE. The random-bytes test relies on
        // this after clearing the answers.
        if (hex == "00 84 00 00 08" && !token.answers.count("00 84"))
            return std::string("11 22 33 44 55 66 77 88 90 00");
        // Any command starting 84 20 00 00, the VERIFY sent by the silent login, gets the
        // configured answer.
        if (hex.compare(0, 11, "84 20 00 00") == 0)
            return verifyAnswer;
        return std::nullopt;
    }
};

struct KeyProtocol : ::testing::Test {
    ScriptedToken token;
    SilentLoginScript login;
    std::unique_ptr<ScriptedService> service;

    void SetUp() override
    {
        // A 228-byte directory in file 0xA312. Its bytes 2 and 3 are the key mask and byte 4 the
        // recorded slot, as the tests below read them.
        Bytes directory(228, 0);
        directory[0] = 0x5D; // standard magic
        directory[1] = 0x4D;
        directory[40] = 0x24; // 128-byte blocks, split 9
        token.files[0xA312] = directory;
        // Sixteen key slots, as many as the 16-bit mask can track.
        SetKeySlots(16);
        // Every command is offered first to the login script and only then to the token script.
        service = std::make_unique<ScriptedService>(ScriptedService::SlotPath(kSlot), [this](const Bytes& c) {
            if (auto answer = login(c, token))
                return test::Answer(*answer);
            return token(c);
        });
    }
    // Byte 8 of file 0xA310 gives the number of key slots.
    void SetKeySlots(uint8_t count) { token.files[0xA310][8] = count; }
    // Same little-endian layout as in the integration tests: bit n-1 stands for slot n.
    uint16_t Mask() { return uint16_t(token.files[0xA312][2] | token.files[0xA312][3] << 8); }
    void SetMask(uint16_t mask)
    {
        token.files[0xA312][2] = uint8_t(mask);
        token.files[0xA312][3] = uint8_t(mask >> 8);
    }
    // The commands sent whose text starts with prefix.
    std::vector<std::string> Sent(const std::string& prefix)
    {
        std::vector<std::string> out;
        // Matching by hex prefix, so E0 4 matches E0 46, E0 48 and E0 49 alike.
        for (const Bytes& c : service->Commands()) {
            const std::string text = HexText(c);
            if (text.compare(0, prefix.size(), prefix) == 0)
                out.push_back(text);
        }
        return out;
    }
    template <typename F> int64_t Code(F&& call)
    {
        try {
            // Folds returned and thrown codes into one value, as in the integration tests.
            return call();
        } catch (const ZEL::CZelException& e) {
            return e.GetCode();
        }
    }
};

// An "ME 9"-style blob of sections of `section` bytes whose private part
// (length at offset 16) lies in the fifth section.
Bytes Me9(uint32_t section, uint32_t privateLength)
{
    // Nine sections. The private bytes A0, A1, ... are written only up to the section size, so an
    // overlong length such as 255 cannot run past the fifth section, while blob[16] still states
    // it.
    Bytes blob(9 * section, 0);
    std::memcpy(blob.data(), "ME 9", 4);
    blob[16] = uint8_t(privateLength);
    for (uint32_t i = 0; i < privateLength && i < section; ++i)
        blob[4 * section + i] = uint8_t(0xA0 + i);
    return blob;
}

TEST_F(KeyProtocol, TlvImportPadsThePrivatePartToThirtyTwoBytes)
{
    token.answers["E0 48"] = "90 00";
    // 40-byte sections with a 20-byte private part; the command carries it as 12 zero bytes
    // followed by the 20, 32 bytes in all.
    const Bytes blob = Me9(40, 20);
    uint32_t keySlot = 0;
    ASSERT_EQ(Code([&] {
                  return KavixT_ImportPairKey(kSlot, &keySlot, 0x10 | 0x10000 | 0x10000000, blob.data(),
                                              uint32_t(blob.size()));
              }),
              0);
    EXPECT_EQ(keySlot, 5u) << "slots 1 to 4 are never chosen";
    // Extended length 0x0025 = 37: the five bytes 05 84 04 00 20 plus the 32 padded bytes, and 00
    // 20 is that 32.
    std::string expected = "E0 48 00 00 00 00 25 05 84 04 00 20";
    for (int i = 0; i < 12; ++i)
        expected += " 00";
    for (int i = 0; i < 20; ++i)
        expected += " " + HexText(Bytes{uint8_t(0xA0 + i)});
    EXPECT_EQ(Sent("E0 48"), std::vector<std::string>{expected});
    // Slot 5 only.
    EXPECT_EQ(Mask(), 0x0010);
    EXPECT_EQ(token.files[0xA312][4], 0x00) << "a private-only import records no slot";
}

TEST_F(KeyProtocol, TlvImportRefusesPrivateLengthsOutsideTheirSection)
{
    token.answers["E0 48"] = "90 00";
    struct Case {
        uint32_t section;
        uint32_t length;
    };
    // Each case breaks a limit: 33 exceeds 32 although a 40-byte section could hold it; 31 fits
    // within 32 but not in a 30-byte section; 255 exceeds both.
    const Case cases[] = {{40, 33}, {30, 31}, {40, 255}};
    for (const Case& c : cases) {
        const Bytes blob = Me9(c.section, c.length);
        uint32_t keySlot = 0;
        EXPECT_EQ(Code([&] {
                      return KavixT_ImportPairKey(kSlot, &keySlot, 0x10 | 0x10000 | 0x10000000, blob.data(),
                                                  uint32_t(blob.size()));
                  }),
                  KAVIX_ERR_INVAILDPARAM)
            << c.section << " " << c.length;
    }
    EXPECT_TRUE(Sent("E0 48").empty());
    EXPECT_EQ(Mask(), 0);
}

TEST_F(KeyProtocol, PlainImportCarriesTheWholeBlobAndRecordsTheSlot)
{
    token.answers["E0 48"] = "90 00";
    // Slots 1 and 5 are taken, so the search that starts at 5 lands on 6.
    SetMask(0x0011); // slot 5 taken
    const Bytes blob = HexBytes("01 02 03 04 05");
    uint32_t keySlot = 0x0300; // the byte above the slot goes to the token
    ASSERT_EQ(Code([&] { return KavixT_ImportPairKey(kSlot, &keySlot, 0x10, blob.data(), uint32_t(blob.size())); }), 0);
    EXPECT_EQ(keySlot, 6u);
    // P2 06 is the slot, and Lc 06 counts the byte 03 taken from above keySlot's low byte plus the
    // five blob bytes. On success keySlot holds only the slot.
    EXPECT_EQ(Sent("E0 48"), std::vector<std::string>{"E0 48 02 06 06 03 01 02 03 04 05"});
    // 0x0031 adds slot 6; directory byte 4 records 6 and byte 5 stays 0.
    EXPECT_EQ(Mask(), 0x0031);
    EXPECT_EQ(token.files[0xA312][4], 0x06);
    EXPECT_EQ(token.files[0xA312][5], 0x00);
}

TEST_F(KeyProtocol, TakenSlotsAndTheSixteenSlotLimit)
{
    const Bytes blob = HexBytes("01 02");
    uint32_t keySlot = 0;
    // The token finds slot 5 taken: the mask learns it, the error is returned.
    token.answers["E0 48"] = "64 01";
    EXPECT_EQ(Code([&] { return KavixT_ImportPairKey(kSlot, &keySlot, 0x10, blob.data(), 2); }),
              KAVIX_ERR_TOKEN_STATUS + 0x6401);
    // The token's 6401 for slot 5 still sets slot 5 in the mask (0x0010), so later searches skip
    // it.
    EXPECT_EQ(Mask(), 0x0010);

    // Byte 140 says 20 slots; the mask has 16 bits and no more are used.
    const size_t sent = Sent("E0 4").size();
    // Only 16 mask bits exist. With 20 slots configured and 0xFFFF set, every call fails with
    // KAVIX_ERR_OUTMEMORY, even the pair import asking for slot 1 and the generation, and no E0 4x
    // command goes out.
    SetKeySlots(20);
    SetMask(0xFFFF);
    token.answers["E0 48"] = "90 00";
    token.answers["E0 49"] = "90 00";
    EXPECT_EQ(Code([&] { return KavixT_ImportPairKey(kSlot, &keySlot, 0x10, blob.data(), 2); }), KAVIX_ERR_OUTMEMORY);
    keySlot = 1;
    EXPECT_EQ(Code([&] { return KavixT_ImportRSAPairKey(kSlot, 0, &keySlot, 0, blob.data(), 2, blob.data(), 2); }),
              KAVIX_ERR_OUTMEMORY);
    uint32_t generated = 0;
    EXPECT_EQ(Code([&] { return KavixT_GeneratePairKey(kSlot, &generated, 1024, nullptr, 0); }), KAVIX_ERR_OUTMEMORY);
    EXPECT_EQ(Sent("E0 4").size(), sent);
}

TEST_F(KeyProtocol, PairImportCommandsAndTheirLimits)
{
    token.answers["E0 49"] = "90 00";
    const Bytes p = HexBytes("AA BB");
    const Bytes q = HexBytes("CC");
    uint32_t keySlot = 3;
    // P1 81, P2 the slot 3, Lc 0x0009: the bytes 12 34 from the second and fourth arguments, then
    // p and q each behind a 16-bit length (2 + 4 + 3).
    ASSERT_EQ(Code([&] { return KavixT_ImportRSAPairKey(kSlot, 0x12, &keySlot, 0x34, p.data(), 2, q.data(), 1); }), 0);
    EXPECT_EQ(keySlot, 3u);
    const Bytes d = HexBytes("DD");
    ASSERT_EQ(
        Code([&] { return KavixT_ImportECCPairKey(kSlot, 0, &keySlot, 0, p.data(), 2, q.data(), 1, 1, d.data()); }), 0);
    // Slot 3 is taken now, so the SM2 pair goes to 4. P1 01, Lc 0x000C = 00 00 + 00 02 AA BB + 00
    // 01 CC + 00 01 DD, 12 bytes.
    EXPECT_EQ(keySlot, 4u);
    EXPECT_EQ(Sent("E0 49"), (std::vector<std::string>{"E0 49 81 03 00 00 09 12 34 00 02 AA BB 00 01 CC",
                                                       "E0 49 01 04 00 00 0C 00 00 00 02 AA BB 00 01 CC 00 01 DD"}));
    // Slots 3 and 4.
    EXPECT_EQ(Mask(), 0x000C);

    // A command beyond 8192 bytes, or a part beyond its 16-bit length, is never sent.
    const Bytes big(8180, 0x11);
    keySlot = 1;
    // 8180 bytes of p, together with q and the length fields, make the command longer than 8192
    // bytes.
    EXPECT_EQ(Code([&] { return KavixT_ImportRSAPairKey(kSlot, 0, &keySlot, 0, big.data(), 8180, q.data(), 1); }),
              KAVIX_ERR_INVAILDPARAM);
    // 0x10000 does not fit the 16-bit length field.
    EXPECT_EQ(Code([&] { return KavixT_ImportRSAPairKey(kSlot, 0, &keySlot, 0, big.data(), 0x10000, q.data(), 1); }),
              KAVIX_ERR_INVAILDPARAM);
    EXPECT_EQ(Sent("E0 49").size(), 2u);
    // Still only the two commands from above were sent; a null keySlot is an invalid parameter.
    EXPECT_EQ(Code([&] { return KavixT_ImportRSAPairKey(kSlot, 0, nullptr, 0, p.data(), 2, q.data(), 1); }),
              KAVIX_ERR_INVAILDPARAM);
}

TEST_F(KeyProtocol, WrappedBlobIsProcessedByTheToken)
{
    token.answers["E0 22 41 E8"] = "90 00";
    token.answers["E0 2A C6 C0"] = "DE AD 90 00";
    // Magic, 0x1C at offset 4, data length 3 at offset 8, the data 01 02 03 from 12, and one spare
    // byte.
    Bytes blob = HexBytes("4D 45 2A 33 1C 00 00 00 03 00 00 00 01 02 03 FF");
    uint32_t length = uint32_t(blob.size());
    ASSERT_EQ(Code([&] { return KavixT_ExportPairKey(kSlot, 7, 0x20000 | 0x40000, blob.data(), &length); }), 0);
    EXPECT_EQ(length, 14u);
    EXPECT_EQ(HexText(Bytes(blob.begin(), blob.begin() + 14)), "4D 45 2A 33 1C 00 00 00 02 00 00 00 DE AD");
    // E0 22 carries 03 1C 20 00, with the 1C taken from offset 4; E0 2A carries slot 7 as 00 07
    // and then the data. The answer DE AD replaces the data and its length 2 goes to offset 8, 14
    // bytes in all.
    EXPECT_EQ(Sent("E0"), (std::vector<std::string>{"E0 22 41 E8 03 1C 20 00", "E0 2A C6 C0 05 00 07 01 02 03"}));

    // An answer that does not fit the caller's blob: nothing written, the length needed.
    token.answers["E0 2A C6 C0"] = "00 01 02 03 04 05 06 07 08 09 90 00";
    blob = HexBytes("4D 45 2A 33 1C 00 00 00 01 00 00 00 AA FF FF");
    const Bytes before = blob;
    length = uint32_t(blob.size());
    // The 10-byte answer needs 12 + 10 = 22 bytes, more than the 15 given, so the blob is left as
    // it was and 22 is reported.
    EXPECT_EQ(Code([&] { return KavixT_ExportPairKey(kSlot, 7, 0x60000, blob.data(), &length); }), KAVIX_ERR_OUTMEMORY);
    EXPECT_EQ(length, 22u);
    EXPECT_EQ(blob, before);

    // A data length beyond the blob is refused before any command.
    blob = HexBytes("4D 45 2A 33 1C 00 00 00 09 00 00 00 AA");
    // Length 9 at offset 8, but only one data byte follows the 12-byte header: refused with no
    // command sent.
    length = uint32_t(blob.size());
    const size_t sent = service->Commands().size();
    EXPECT_EQ(Code([&] { return KavixT_ExportPairKey(kSlot, 7, 0x60000, blob.data(), &length); }),
              KAVIX_ERR_INVAILDPARAM);
    EXPECT_EQ(service->Commands().size(), sent);
}

TEST_F(KeyProtocol, ExportAnswerLongerThanItsSectionIsInvalidData)
{
    std::string answer;
    for (int i = 0; i < 257; ++i)
        answer += "11 ";
    // 257 bytes, one more than the 256-byte section the export puts the part in.
    token.answers["E0 B4 01"] = answer + "90 00";
    Bytes blob(768, 0);
    uint32_t length = 768;
    EXPECT_EQ(Code([&] { return KavixT_ExportPairKey(kSlot, 1, 0x20000, blob.data(), &length); }),
              KAVIX_ERR_INVAILDDATA);
}

// Random bytes: up to 128 a command; a token that gives 8-byte challenges
// only (6700 or 6Cxx to other lengths) is asked 8 at a time from then on.
// One test, because the second half leaves the slot marked for the process.
TEST_F(KeyProtocol, RandomBytesComeInAsFewCommandsAsTheTokenAllows)
{
    auto bytes = [](size_t n) {
        // n bytes 01, 02, ... followed by the success status.
        Bytes b(n);
        for (size_t i = 0; i < n; ++i)
            b[i] = uint8_t(i + 1);
        return HexText(b) + " 90 00";
    };
    // Le 0x15, 0x80 and 0x2C: 21, 128 and 44 bytes.
    token.answers["00 84 00 00 15"] = bytes(21);
    token.answers["00 84 00 00 80"] = bytes(128);
    token.answers["00 84 00 00 2C"] = bytes(44);
    Bytes out(300, 0);
    ASSERT_EQ(Code([&] { return KavixT_GetRandBytes(kSlot, out.data(), 21); }), 0);
    EXPECT_EQ(Sent("00 84"), (std::vector<std::string>{"00 84 00 00 15"}));
    // Cuts off the status: 21 bytes take 21 * 3 - 1 characters of hex text.
    EXPECT_EQ(HexText(Bytes(out.begin(), out.begin() + 21)), bytes(21).substr(0, 21 * 3 - 1));
    ASSERT_EQ(Code([&] { return KavixT_GetRandBytes(kSlot, out.data(), 300); }), 0);
    // 300 bytes are fetched as 128 + 128 + 44, three commands after the first call's one; the last
    // byte, 44, ends the 44-byte answer.
    EXPECT_EQ(Sent("00 84").size(), 4u) << "128 + 128 + 44";
    EXPECT_EQ(out[299], 44);

    token.answers["00 84 00 00 15"] = "6A 86";
    EXPECT_EQ(Code([&] { return KavixT_GetRandBytes(kSlot, out.data(), 21); }), KAVIX_ERR_TOKEN_STATUS + 0x6A86)
        << "a failure other than the length throws";

    // A token of 8-byte challenges answers 6700 to any other Le (the login
    // script answers Le 08 with 11 22 ... 88).
    token.answers.clear();
    // This prefix answers 6700 to every Le from 0x10 to 0x1F, including 0x15. The Le 08 requests
    // then reach the login script, because no answer is keyed exactly 00 84.
    token.answers["00 84 00 00 1"] = "67 00";
    size_t before = Sent("00 84").size();
    ASSERT_EQ(Code([&] { return KavixT_GetRandBytes(kSlot, out.data(), 21); }), 0);
    std::vector<std::string> sent = Sent("00 84");
    EXPECT_EQ(std::vector<std::string>(sent.begin() + long(before), sent.end()),
              (std::vector<std::string>{"00 84 00 00 15", "00 84 00 00 08", "00 84 00 00 08", "00 84 00 00 08"}))
        << "one refusal, then 8 bytes a command";
    EXPECT_EQ(HexText(Bytes(out.begin(), out.begin() + 21)),
              "11 22 33 44 55 66 77 88 11 22 33 44 55 66 77 88 11 22 33 44 55");
    before = Sent("00 84").size();
    ASSERT_EQ(Code([&] { return KavixT_GetRandBytes(kSlot, out.data(), 200); }), 0);
    // 200 / 8 = 25 commands, and no longer Le is tried first.
    EXPECT_EQ(Sent("00 84").size() - before, 25u) << "remembered: 8 bytes a command without asking again";
}

TEST_F(KeyProtocol, ExtendedGenerationOfTwoPairs)
{
    token.answers["E0 46"] = "11 22 90 00";
    token.answers["E0 B4 01"] = "04 AA BB 90 00";
    // Slot 2 is taken, so the two pairs go to slots 1 and 3.
    SetMask(0x0002);
    const Bytes request = HexBytes("AB CD");
    unsigned char public1[8] = {}, public2[8] = {}, response1[4] = {}, response2[4] = {};
    KeyPairRecord records[2] = {};
    // First a 2048-bit record with hash flag 0x40000 and the 2-byte request AB CD, then a 256-bit
    // record with 0x800000 and no request.
    records[0] = {0, 0, 0, 2048, 0x40000, 8, public1, 0, 0, 2, request.data(), 4, response1};
    records[1] = {0, 0, 0, 256, 0x800000, 8, public2, 1, 0, 0, nullptr, 4, response2};
    uint32_t first = 0;
    uint32_t second = 0;
    ASSERT_EQ(Code([&] { return KavixT_GeneratePairKeyEx(kSlot, 2, records, &first, &second); }), 0);
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(second, 3u);
    EXPECT_EQ(Sent("E0 46"),
              (std::vector<std::string>{"E0 46 C0 01 00 00 05 00 20 82 AB CD", "E0 46 00 03 00 00 03 00 84 06"}));
    EXPECT_EQ(Sent("E0 B4"), (std::vector<std::string>{"E0 B4 01 01 02 20 00", "E0 B4 01 03 02 20 00"}));
    // Packed fields are read by value.
    const uint32_t responseLength = records[0].responseLength;
    const uint32_t publicKeyLength = records[1].publicKeyLength;
    EXPECT_EQ(responseLength, 2u);
    EXPECT_EQ(HexText(Bytes(response1, response1 + 2)), "11 22");
    EXPECT_EQ(publicKeyLength, 3u);
    EXPECT_EQ(HexText(Bytes(public2, public2 + 3)), "04 AA BB");
    EXPECT_EQ(Mask(), 0x0002) << "a successful generation leaves the mask";
    EXPECT_EQ(Sent("00 A4 00 00 02 DD FF").size(), 1u) << "DDFF is selected at the end";
}

TEST_F(KeyProtocol, ExtendedGenerationRefusesRecordsBeforeGenerating)
{
    unsigned char buffer[8] = {};
    struct Case {
        const char* what;
        uint32_t count;
        uint32_t bits;
        uint32_t hashFlags;
    };
    // Each case must be refused before any generation command: a count of 3, 512 bits, a 256-bit
    // pair with a hash flag other than 0x800000, and MD5 alone.
    const Case cases[] = {
        {"count 3", 3, 2048, 0x40000},
        {"512 bits", 1, 512, 0x40000},
        {"curve without SM3", 1, 256, 0x40000},
        {"MD5 only", 1, 1024, 0x10000},
    };
    for (const Case& c : cases) {
        KeyPairRecord records[3] = {};
        for (KeyPairRecord& r : records)
            r = {0, 0, 0, c.bits, c.hashFlags, 8, buffer, 0, 0, 0, nullptr, 8, buffer};
        uint32_t first = 0;
        uint32_t second = 0;
        EXPECT_EQ(Code([&] { return KavixT_GeneratePairKeyEx(kSlot, c.count, records, &first, &second); }),
                  KAVIX_ERR_INVAILDPARAM)
            << c.what;
    }
    EXPECT_TRUE(Sent("E0 46").empty());

    // Two pairs need two free slots.
    SetKeySlots(2);
    // Two slots with slot 1 taken leave only one free, too few for two pairs.
    SetMask(0x0001);
    KeyPairRecord records[2] = {};
    for (KeyPairRecord& r : records)
        r = {0, 0, 0, 1024, 0x20000, 8, buffer, 0, 0, 0, nullptr, 8, buffer};
    uint32_t first = 0;
    uint32_t second = 0;
    EXPECT_EQ(Code([&] { return KavixT_GeneratePairKeyEx(kSlot, 2, records, &first, &second); }), KAVIX_ERR_OUTMEMORY);
}

TEST_F(KeyProtocol, GenerationWithProof)
{
    // An empty answer is a success at once, with the caller's P1.
    token.answers["E0 46"] = "90 00";
    uint32_t keySlot = 0;
    ASSERT_EQ(Code([&] { return KavixT_GeneratePairKeyRZLD(kSlot, 0x07, &keySlot, 2048, nullptr, 0); }), 0);
    // The caller's P1 07, slot 1, then 02 01 20 for the 2048-bit request; an answer without data
    // ends the call at once.
    EXPECT_EQ(Sent("E0 46"), std::vector<std::string>{"E0 46 07 01 02 01 20"});

    // An answer that never carries the proof: five attempts, then a failure.
    token.answers["E0 46"] = "12 34 90 00";
    // With answer 12 34 and these exports the proof never checks out. The call sends five
    // generation commands, six in all with the first call's, and fails with KAVIX_ERR_FAILED.
    token.answers["E0 B4 01"] = "C1 23 45 90 00";
    token.answers["E0 B4 02"] = "01 00 01 90 00";
    keySlot = 0;
    EXPECT_EQ(Code([&] { return KavixT_GeneratePairKeyRZLD(kSlot, 0x07, &keySlot, 2048, nullptr, 0); }),
              KAVIX_ERR_FAILED);
    EXPECT_EQ(Sent("E0 46").size(), 6u);

    // The curve always goes with P1 3 (in slot 2, which the failure left free).
    token.answers["E0 46"] = "90 00";
    keySlot = 0;
    // The 256-bit request goes with P1 03 although 07 was passed, and it takes slot 2 with 02 01
    // 84.
    ASSERT_EQ(Code([&] { return KavixT_GeneratePairKeyRZLD(kSlot, 0x07, &keySlot, 256, nullptr, 0); }), 0);
    EXPECT_EQ(Sent("E0 46").back(), "E0 46 03 02 02 01 84");
}

// A token that proves its key: the answer is 256 bytes of 5A under the new
// private key, without padding.
TEST_F(KeyProtocol, GenerationWithAValidProof)
{
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048)),
                                                            EVP_PKEY_free);
    ASSERT_TRUE(key);
    BIGNUM* n = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &n), 1);
    Bytes modulus(256);
    // Padded to 256 bytes so the scripted modulus export has the full key length.
    BN_bn2binpad(n, modulus.data(), 256);
    BN_free(n);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                                        EVP_PKEY_CTX_free);
    ASSERT_EQ(EVP_PKEY_sign_init(context.get()), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_NO_PADDING), 1);
    // 256 bytes of 0x5A are below any 2048-bit modulus, whose top bit is set, so a raw RSA
    // signature over them exists; that signature is the token's scripted answer.
    const Bytes proof(256, 0x5A);
    Bytes answer(256);
    size_t answerLength = answer.size();
    ASSERT_EQ(EVP_PKEY_sign(context.get(), answer.data(), &answerLength, proof.data(), proof.size()), 1);

    token.answers["E0 46"] = HexText(answer) + " 90 00";
    token.answers["E0 B4 01"] = HexText(modulus) + " 90 00";
    token.answers["E0 B4 02"] = "01 00 01 90 00";
    uint32_t keySlot = 0;
    // A single generation command is enough when the proof checks out against the exported modulus
    // and exponent; the key stays in slot 1 and the mask shows it.
    ASSERT_EQ(Code([&] { return KavixT_GeneratePairKeyRZLD(kSlot, 0x03, &keySlot, 2048, nullptr, 0); }), 0);
    EXPECT_EQ(keySlot, 1u);
    EXPECT_EQ(Sent("E0 46").size(), 1u);
    EXPECT_EQ(Mask(), 0x0001);
}

// Generation and import run the silent login first; its failure is the
// result and no generation or import command is sent. The RSA pair import
// logs in on no account.
TEST_F(KeyProtocol, FailedSilentLoginStopsGenerationAndImport)
{
    token.answers["E0 46"] = "90 00";
    token.answers["E0 48"] = "90 00";
    token.answers["E0 49"] = "90 00";
    const Bytes blob = Me9(65, 32);
    const Bytes small = HexBytes("01 02 03");
    const Bytes part = HexBytes("AA BB");
    struct Call {
        const char* what;
        std::function<int64_t(uint32_t*)> run;
    };
    // Six calls that each run the silent login first; the RSA pair import is not among them.
    const Call calls[] = {
        {"generate", [](uint32_t* k) { return KavixT_GeneratePairKey(kSlot, k, 256, nullptr, 0); }},
        {"generate with proof", [](uint32_t* k) { return KavixT_GeneratePairKeyRZLD(kSlot, 3, k, 1024, nullptr, 0); }},
        {"import, plain form",
         [&](uint32_t* k) { return KavixT_ImportPairKey(kSlot, k, 0x10, small.data(), uint32_t(small.size())); }},
        {"import, TLV form",
         [&](uint32_t* k) {
             return KavixT_ImportPairKey(kSlot, k, 0x10 | 0x10000 | 0x10000000, blob.data(), uint32_t(blob.size()));
         }},
        {"import plain key", [&](uint32_t* k) { return KavixT_ImportPlainKey(kSlot, k, blob.data(), uint32_t(blob.size())); }},
        {"import SM2 pair",
         [&](uint32_t* k) {
             return KavixT_ImportECCPairKey(kSlot, 0, k, 0, part.data(), 2, part.data(), 2, 2, part.data());
         }},
    };
    struct Failure {
        const char* what;
        bool pinStored;
        const char* verifyAnswer;
        int64_t expected;
    };
    // No stored PIN gives KAVIX_ERR_FAILED; VERIFY 63 C2 gives KAVIX_ERR_PIN_INCORRECT plus the 2
    // tries left; 69 83 gives KAVIX_ERR_PIN_INCORRECT alone.
    const Failure failures[] = {
        {"no stored PIN", false, "90 00", KAVIX_ERR_FAILED},
        {"stored PIN rejected, 2 tries left", true, "63 C2", KAVIX_ERR_PIN_INCORRECT + 2},
        {"PIN locked", true, "69 83", KAVIX_ERR_PIN_INCORRECT},
    };
    for (const Failure& f : failures) {
        login.pinStored = f.pinStored;
        login.verifyAnswer = f.verifyAnswer;
        for (const Call& call : calls) {
            SCOPED_TRACE(std::string(f.what) + ": " + call.what);
            uint32_t keySlot = 0;
            EXPECT_EQ(Code([&] { return call.run(&keySlot); }), f.expected);
            // keySlot stays 0 after every failure.
            EXPECT_EQ(keySlot, 0u);
        }
    }
    EXPECT_TRUE(Sent("E0 46").empty());
    EXPECT_TRUE(Sent("E0 48").empty());
    EXPECT_TRUE(Sent("E0 49").empty());
    EXPECT_EQ(Mask(), 0);

    // With the login going through, the same calls reach the token.
    login.pinStored = true;
    login.verifyAnswer = "90 00";
    for (const Call& call : calls) {
        SCOPED_TRACE(call.what);
        uint32_t keySlot = 0;
        EXPECT_EQ(Code([&] { return call.run(&keySlot); }), 0);
    }
    // VERIFY is sent only when a PIN record is stored: 6 calls for each of the two stored-PIN
    // failures plus the 6 successful calls, 18.
    EXPECT_EQ(Sent("84 20").size(), 2 * 6 + 6) << "one VERIFY per call that found a stored PIN";
}

// The whole pair of an "ME 9" blob in TLV form: each section's significant
// bytes under its number as the tag, A from the length of section 1.
TEST_F(KeyProtocol, PairTlvImportCarriesEverySection)
{
    token.answers["E0 48"] = "90 00";
    // RSA 1024: sections of 128 bytes with lengths 128, 3, 4, 5, 6, 7, 8, 9.
    Bytes blob(9 * 128, 0);
    // Part i has its length at offset 4 * i and its bytes at i * 128; the first length, 128, is
    // the size of an RSA-1024 modulus.
    const uint32_t lengths[8] = {128, 3, 4, 5, 6, 7, 8, 9};
    std::string expected = "E0 48 00 00 00 " ;
    std::string body = "05 10";
    for (uint32_t part = 1; part <= 8; ++part) {
        blob[4 * part] = uint8_t(lengths[part - 1]);
        // Each part is sent as its number, 00 and its one-byte length, followed by its bytes.
        body += " " + HexText(Bytes{uint8_t(part), 0x00, uint8_t(lengths[part - 1])});
        for (uint32_t i = 0; i < lengths[part - 1]; ++i) {
            blob[part * 128 + i] = uint8_t(part * 16 + i);
            body += " " + HexText(Bytes{uint8_t(part * 16 + i)});
        }
    }
    // Byte count from the hex text: every byte takes three characters except the last, so
    // (characters + 1) / 3.
    const size_t bodyLength = (body.size() + 1) / 3;
    expected += HexText(Bytes{uint8_t(bodyLength >> 8), uint8_t(bodyLength)}) + " " + body;
    uint32_t keySlot = 0;
    ASSERT_EQ(Code([&] { return KavixT_ImportPairKey(kSlot, &keySlot, 0x10 | 0x10000000, blob.data(), 9 * 128); }), 0);
    EXPECT_EQ(keySlot, 5u);
    EXPECT_EQ(Sent("E0 48"), std::vector<std::string>{expected});
    EXPECT_EQ(token.files[0xA312][4], 0x05) << "a whole pair records its slot";

    // SM2 with X Y (64 bytes) in section 1: the point goes with its 04.
    Bytes sm2 = Me9(80, 32);
    // First length 64: X and Y without a prefix, placed at offset 80.
    sm2[4] = 64;
    for (int i = 0; i < 64; ++i)
        sm2[80 + i] = uint8_t(i);
    ASSERT_EQ(Code([&] { return KavixT_ImportPairKey(kSlot, &keySlot, 0x10 | 0x10000000, sm2.data(), 9 * 80); }), 0);
    const std::string sent = Sent("E0 48").back();
    // Length 0x69, then 06 84, then part 1 with length 0x41 = 65: the point goes with a 04
    // prepended, and the coordinate bytes 00 01 ... follow it.
    EXPECT_EQ(sent.substr(0, 35), "E0 48 00 00 00 00 69 06 84 01 00 41");
    EXPECT_EQ(sent.substr(36, 8), "04 00 01");

    // Lengths the sections cannot hold, or a first section of no known size.
    struct Case {
        uint32_t section;
        uint32_t first;
        uint32_t second;
    };
    // 128/128/129 puts the second length over its section; 100 and 0 give a first section of no
    // known size; a 30-byte section is too small for the length fields.
    const Case bad[] = {{128, 128, 129}, {128, 100, 3}, {128, 0, 3}, {30, 128, 3}};
    const size_t before = Sent("E0 48").size();
    for (const Case& c : bad) {
        Bytes b(9 * c.section, 0);
        // Length fields reach offset 32, so they are written only when the 36-byte header fits in
        // the first section; the 30-byte case stays all zero.
        if (c.section >= 36) {
            b[4] = uint8_t(c.first);
            b[8] = uint8_t(c.second);
            for (uint32_t part = 3; part <= 8; ++part)
                b[4 * part] = 1;
        }
        EXPECT_EQ(Code([&] { return KavixT_ImportPairKey(kSlot, &keySlot, 0x10 | 0x10000000, b.data(), uint32_t(b.size())); }),
                  KAVIX_ERR_INVAILDPARAM)
            << c.section << " " << c.first << " " << c.second;
    }
    EXPECT_EQ(Sent("E0 48").size(), before);
}

// The key number a stored object names, read from its attribute records
// (type and length as 32-bit little-endian words, then the value): the scan
// that decides which key slots a generation may take back.
TEST(KeySlotReclaim, KeyNumberOfStoredRecords)
{
    struct Case {
        const char* what;
        std::string hex;
        uint32_t key;
    };
    // A record of type 02 00 00 80 supplies the key number from its one value byte, and other
    // records are skipped by their length. An absent, empty or cut record gives 0, and so does a
    // length that runs past the end, even when a key number follows it.
    const Case cases[] = {
        {"key number first", "02000080 01000000 07", 7},
        {"after other attributes", "00000000 08000000 0300000000000000 03000000 02000000 4142 02000080 01000000 0C",
         12},
        {"no key number", "00000000 08000000 0100000000000000", 0},
        {"empty key number", "02000080 00000000", 0},
        {"a length past the end stops the scan", "03000000 FF000000 4142 02000080 01000000 07", 0},
        {"a record cut in its head", "02000080 0100", 0},
        {"nothing", "", 0},
    };
    for (const Case& c : cases) {
        const Bytes data = HexBytes(c.hex);
        EXPECT_EQ(KeyNumberOfRecords(data.data(), uint32_t(data.size())), c.key) << c.what;
    }
    // A null pointer gives 0 whatever length is stated.
    EXPECT_EQ(KeyNumberOfRecords(nullptr, 8), 0u);
}

} // namespace
