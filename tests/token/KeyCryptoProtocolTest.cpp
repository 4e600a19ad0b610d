// On-token cryptography against a scripted token: the exact commands of the
// message chunks, the verification's restored block, the length checks of
// the command builder and the symmetric engine's blocks.
#include "KavixErrors.h"
#include "KavixSocketIns.h"
#include "KavixToken.h"
#include "KeyCryptoCommands.h"
#include "ScriptedToken.h"
#include "VYRException.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace Kavix;
using test::Answer;
using test::Bytes;
using test::HexBytes;
using test::ScriptedService;
using test::ScriptedToken;

namespace {

// Hex text without spaces, and the spaced form the scripted token matches.
std::string Hex(const Bytes& bytes)
{
    // Takes the spaced text from test::HexText and drops every space, so commands compare as one
    // run of hex digits such as "E0C2000000".
    std::string text;
    for (char ch : test::HexText(bytes))
        if (ch != ' ')
            text += ch;
    return text;
}

// Strips any spaces and then regroups the digits in pairs, so Spaced("E0C200" "01") gives "E0 C2
// 00 01"; the answers table is keyed by this form, and a command head is enough as a key.
std::string Spaced(const std::string& hex)
{
    std::string plain, text;
    for (char ch : hex)
        if (ch != ' ')
            plain += ch;
    // Steps two digits at a time and puts a space before every pair but the first; an odd digit
    // count leaves one lone digit at the end.
    for (size_t i = 0; i < plain.size(); i += 2)
        text += (i ? " " : "") + plain.substr(i, 2);
    return text;
}

// Each test gets a fresh ScriptedToken, whose answers and files the test fills in, and a service
// that passes every command to that token and records it for Sent.
struct KeyCommands : ::testing::Test {
    ScriptedToken token;
    std::unique_ptr<ScriptedService> service;

    void SetUp() override
    {
        // The lambda captures this, so answers added to token after SetUp still apply to later
        // commands.
        service = std::make_unique<ScriptedService>(ScriptedService::SlotPath(1),
                                                    [this](const Bytes& c) { return token(c); });
    }
    // Commands sent whose hex text starts with the prefix.
    std::vector<Bytes> Sent(const std::string& prefix) const
    {
        // Filters the service's recorded commands in sending order; a command whose hex is shorter
        // than the prefix never matches.
        std::vector<Bytes> found;
        for (const Bytes& c : service->Commands())
            if (Hex(c).compare(0, prefix.size(), prefix) == 0)
                found.push_back(c);
        return found;
    }
    // Byte i is (i*13+1) mod 256, e.g. 01 0E 1B; because 13 is odd the bytes do not repeat within
    // 256, so a chunk taken from the wrong offset shows up as a mismatch.
    static Bytes Pattern(size_t length)
    {
        Bytes data(length);
        for (size_t i = 0; i < length; ++i)
            data[i] = uint8_t(i * 13 + 1);
        return data;
    }
};

// Lets a test check one expected code whether the call returns it or throws it as a CZelException.
int64_t CodeOf(const std::function<int64_t()>& call)
{
    try {
        return call();
    } catch (const ZEL::CZelException& e) {
        return e.GetCode();
    }
}

// --------------------------------------------------- on-token hashing ---

TEST_F(KeyCommands, MessageChunksFollowTheChunkSize)
{
    struct Case {
        const char* sizeAnswer; // the answer to E0 C2 00 00 00
        uint32_t length;
        std::vector<std::pair<uint8_t, uint32_t>> chunks; // P2, length
    };
    // The size answer is a big-endian chunk size followed by the status: "00 80" gives 128, so 300
    // bytes go out as 128+128+44 with P2 01 first, 00 in the middle, 02 last, and 03 for a lone
    // chunk, even an empty one; a failed status, zero, 0x1FFA (8186) or a one-byte answer falls
    // back to 128.
    const Case cases[] = {
        {"00 80 90 00", 300, {{0x01, 128}, {0x00, 128}, {0x02, 44}}},
        {"00 80 90 00", 256, {{0x01, 128}, {0x02, 128}}},
        {"00 80 90 00", 128, {{0x03, 128}}},
        {"00 80 90 00", 0, {{0x03, 0}}},
        {"01 00 90 00", 300, {{0x01, 256}, {0x02, 44}}},
        // Failed or unusable answers count as 128.
        {"6D 00", 300, {{0x01, 128}, {0x00, 128}, {0x02, 44}}},
        {"00 00 90 00", 256, {{0x01, 128}, {0x02, 128}}},
        {"1F FA 90 00", 256, {{0x01, 128}, {0x02, 128}}},
        {"80 90 00", 256, {{0x01, 128}, {0x02, 128}}},
        {"1F F9 90 00", 300, {{0x03, 300}}}, // 8185, the largest a command carries
    };
    // Every case starts from cleared answers and a new service, so Sent sees only this case's
    // commands.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.sizeAnswer) + " / " + std::to_string(c.length));
        token.answers.clear();
        for (const char* p2 : {"01", "00", "02", "03"})
            token.answers[Spaced(std::string("E0C200") + p2)] = "90 00";
        token.answers[Spaced("F0FE0002")] = "90 00";
        token.answers[Spaced("E02241E6")] = "90 00";
        token.answers[Spaced("E02AEE9A00")] = "AB CD 90 00";
        // The chunk-size query is the whole command E0 C2 00 00 00.
        const std::string sizeAnswer = c.sizeAnswer;
        service.reset();
        // Only the exact five-byte query gets this case's size answer; every other command,
        // including chunks with the same head, goes to the token.
        service = std::make_unique<ScriptedService>(ScriptedService::SlotPath(1), [this, sizeAnswer](const Bytes& cmd) {
            return Hex(cmd) == "E0C2000000" ? Answer(sizeAnswer) : token(cmd);
        });
        const Bytes message = Pattern(c.length);
        unsigned char signature[256];
        uint32_t length = sizeof(signature);
        {
            CKavixSocketIns channel;
            CSlotAutoConnectAndLock scope(channel, 1);
            ASSERT_EQ(SignWithTokenHashing(1, channel, 3, 0x22, 1, message.data(), c.length, signature, &length), 0);
        }
        EXPECT_EQ(Hex(Bytes(signature, signature + length)), "ABCD");

        std::vector<Bytes> chunks;
        // Sent("E0C200") also matches the size query itself, so that query is dropped to leave
        // only the data chunks.
        for (const Bytes& cmd : Sent("E0C200"))
            if (Hex(cmd) != "E0C2000000")
                chunks.push_back(cmd);
        ASSERT_EQ(chunks.size(), c.chunks.size());
        uint32_t offset = 0;
        for (size_t i = 0; i < chunks.size(); ++i) {
            const auto [p2, n] = c.chunks[i];
            // Each chunk uses the three-byte length, 00 then the length high and low, e.g. 44
            // gives 00 00 2C, followed by the message bytes at the running offset.
            Bytes expected = {0xE0, 0xC2, 0x00, p2, 0x00, uint8_t(n >> 8), uint8_t(n)};
            expected.insert(expected.end(), message.begin() + offset, message.begin() + offset + n);
            EXPECT_EQ(Hex(chunks[i]), Hex(expected)) << "chunk " << i;
            offset += n;
        }
        // Display mode 1, then the set-up for key 3 with the algorithm byte.
        EXPECT_EQ(Sent("F0FE0002").size(), 1u);
        ASSERT_EQ(Sent("E02241E6").size(), 1u);
        // The set-up carries Lc 03, then key 3, algorithm 0x22 and a zero byte.
        EXPECT_EQ(Hex(Sent("E02241E6")[0]), "E02241E60303220" "0");
    }
}

TEST_F(KeyCommands, ChunkFailureStopsBeforeTheSignature)
{
    // With a 128-byte chunk size, 300 bytes need chunks 01, 00 and 02, and the last one is
    // answered 6A 84.
    token.answers[Spaced("E0C2000000")] = "00 80 90 00";
    token.answers[Spaced("E0C20001")] = "90 00";
    token.answers[Spaced("E0C20002")] = "6A 84";
    token.answers[Spaced("F0FE0002")] = "90 00";
    token.answers[Spaced("E02241E6")] = "90 00";
    const Bytes message = Pattern(300);
    unsigned char signature[256];
    uint32_t length = sizeof(signature);
    CKavixSocketIns channel;
    CSlotAutoConnectAndLock scope(channel, 1);
    // A failed status comes back as KAVIX_ERR_TOKEN_STATUS ORed with the status word, and no
    // signing command E0 2A EE 9A goes out afterwards.
    EXPECT_EQ(SignWithTokenHashing(1, channel, 3, 0x22, 1, message.data(), 300, signature, &length),
              int64_t(KAVIX_ERR_TOKEN_STATUS | 0x6A84));
    EXPECT_TRUE(Sent("E02AEE9A").empty());
}

TEST(KeyAlgorithmBytes, HashFlagsMapToTheTokensCodes)
{
    struct Case {
        uint32_t flags;
        uint8_t sign, rsaHashing, eccHashing;
    };
    // SM3 maps to 0x06 except for RSA hashing (0x26), HASH_DATA_WRAPPED turns SHA-256 into 0x02 on
    // the RSA side while ECC hashing keeps 0x22, and raw PKCS#1 gives 0x00 to sign but 0x20 or
    // 0x06 when hashing.
    const Case cases[] = {
        {HASH_SHA1, 0x20, 0x20, 0x20},
        {HASH_MD5, 0x21, 0x21, 0x21},
        {HASH_SHA256, 0x22, 0x22, 0x22},
        {HASH_SHA384, 0x23, 0x23, 0x23},
        {HASH_SHA512, 0x24, 0x24, 0x24},
        {HASH_SM3, 0x06, 0x26, 0x06},
        {HASH_SHA256 | HASH_DATA_WRAPPED, 0x02, 0x02, 0x22},
        {HASH_RAW_PKCS1, 0x00, 0x20, 0x06},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RsaSignAlgorithm(c.flags), c.sign) << std::hex << c.flags;
        EXPECT_EQ(RsaHashingAlgorithm(c.flags), c.rsaHashing) << std::hex << c.flags;
        EXPECT_EQ(EccHashingAlgorithm(c.flags), c.eccHashing) << std::hex << c.flags;
    }
}

// ------------------------------------------------------- verification ---

TEST_F(KeyCommands, RestoredBlockIsReturnedOrCompared)
{
    const Bytes signature = Pattern(128);
    token.answers[Spaced("E02281B6")] = "90 00";
    token.answers[Spaced("E02A9020")] = "90 00";
    // The answer holds 00 01, FF padding, the 00 separator, the restored data 11 22 33, and the
    // status 93 02, which this path accepts.
    token.answers[Spaced("E02A00A8")] = "00 01 FF FF 00 11 22 33 93 02";

    // Restoring: the data after the separator, with room checked first.
    unsigned char restored[8] = {};
    uint32_t length = sizeof(restored);
    EXPECT_EQ(KavixT_RsaVerify(1, 4, HASH_SHA1, signature.data(), 128, restored, &length), 0);
    EXPECT_EQ(Hex(Bytes(restored, restored + length)), "112233");
    // Two bytes of room are too few for three, so the call fails and reports the needed 3 in
    // length.
    length = 2;
    EXPECT_EQ(KavixT_RsaVerify(1, 4, HASH_SHA1, signature.data(), 128, restored, &length),
              int64_t(KAVIX_ERR_OUTMEMORY));
    EXPECT_EQ(length, 3u);
    const std::vector<Bytes> handOver = Sent("E02A9020");
    ASSERT_FALSE(handOver.empty());
    // The hand-over of the first call has Lc 0x23, and its 35 data bytes are all zero.
    EXPECT_EQ(Hex(handOver[0]), "E02A902023" + std::string(70, '0'));
    // The verify set-up carries Lc 03, key 4 and two zero bytes.
    EXPECT_EQ(Hex(Sent("E02281B6")[0]), "E02281B603040000");

    // Comparing with the given hash: equal succeeds, different or of another
    // length throws the token's status.
    struct Case {
        const char* hash;
        int64_t result;
    };
    // ECC verify compares the restored 11 22 33 with the given hash; a different byte or a shorter
    // or longer hash fails with the token's 9302 status.
    const Case cases[] = {
        {"11 22 33", 0},
        {"11 22 34", int64_t(KAVIX_ERR_TOKEN_STATUS | 0x9302)},
        {"11 22", int64_t(KAVIX_ERR_TOKEN_STATUS | 0x9302)},
        {"11 22 33 44", int64_t(KAVIX_ERR_TOKEN_STATUS | 0x9302)},
    };
    for (const Case& c : cases) {
        Bytes hash = HexBytes(c.hash);
        uint32_t hashLength = uint32_t(hash.size());
        EXPECT_EQ(CodeOf([&] {
                      return KavixT_EccVerify(1, 4, 0, signature.data(), 64, hash.data(), &hashLength);
                  }),
                  c.result)
            << c.hash;
    }
}

TEST_F(KeyCommands, VerificationAnswersAndRefusals)
{
    token.answers[Spaced("E02281B6")] = "90 00";
    token.answers[Spaced("E02A9020")] = "90 00";
    Bytes hash = Pattern(20);
    uint32_t hashLength = 20;
    Bytes signature = Pattern(256);

    // A bare 90 00 with no hash flags succeeds, with nothing restored to compare.
    token.answers[Spaced("E02A00A8")] = "90 00";
    EXPECT_EQ(KavixT_RsaVerify(1, 2, 0, signature.data(), 256, hash.data(), &hashLength), 0);
    // A 256-byte signature needs the two-byte length.
    const Bytes verify = Sent("E02A00A8").back();
    // 256 does not fit one byte, so Lc is written as 00 01 00, and the signature follows the
    // seven-byte head.
    EXPECT_EQ(Hex(Bytes(verify.begin(), verify.begin() + 7)), "E02A00A8000100");
    EXPECT_EQ(verify.size(), 7u + 256);

    token.answers[Spaced("E02A00A8")] = "6A 80";
    EXPECT_EQ(KavixT_RsaVerify(1, 2, 0, signature.data(), 256, hash.data(), &hashLength),
              int64_t(KAVIX_ERR_TOKEN_STATUS | 0x6A80));
    // Padding runs to the status without a 00 separator, so with HASH_SHA1 there is no restored
    // data to take.
    token.answers[Spaced("E02A00A8")] = "00 01 FF FF FF 93 02"; // no separator
    EXPECT_EQ(KavixT_RsaVerify(1, 2, HASH_SHA1, signature.data(), 256, hash.data(), &hashLength),
              int64_t(KAVIX_ERR_P11_SIGNATURE_INVALID));
    // The answer carries 300 data bytes before the 93 02 status.
    token.answers[Spaced("E02A00A8")] = Hex(Bytes(300, 0x01)) + "9302"; // longer than a blob section
    EXPECT_EQ(KavixT_RsaVerify(1, 2, HASH_SHA1, signature.data(), 256, hash.data(), &hashLength),
              int64_t(KAVIX_ERR_INVAILDDATA));

    // Argument refusals are returned, before any command.
    const size_t sent = service->Commands().size();
    EXPECT_EQ(KavixT_RsaVerify(1, 2, 0, nullptr, 128, hash.data(), &hashLength), int64_t(KAVIX_ERR_INVAILDPARAM));
    EXPECT_EQ(KavixT_RsaVerify(1, 2, 0, signature.data(), 128, nullptr, nullptr), int64_t(KAVIX_ERR_INVAILDPARAM));
    EXPECT_EQ(KavixT_EccVerify(1, 2, 0, signature.data(), 257, hash.data(), &hashLength),
              int64_t(KAVIX_ERR_INVAILDPARAM));
    EXPECT_EQ(service->Commands().size(), sent);
}

// -------------------------------------------- encryption and the builder ---

TEST_F(KeyCommands, RsaEncryptionCommandsAndLimits)
{
    token.answers[Spaced("E02281B8")] = "90 00";
    // The 128 bytes before the status are the ciphertext, so length comes back as 128.
    token.answers[Spaced("E02A8680")] = Hex(Pattern(128)) + "9000";
    const Bytes data = Pattern(245);
    unsigned char out[256];
    uint32_t length = sizeof(out);
    EXPECT_EQ(KavixT_RsaEncrypt(1, 7, data.data(), 245, out, &length), 0);
    EXPECT_EQ(length, 128u);
    // The encryption set-up carries Lc 03, key 7 and two zero bytes.
    EXPECT_EQ(Hex(Sent("E02281B8")[0]), "E02281B803070000");
    const Bytes encrypt = Sent("E02A8680")[0];
    // Lc F6 is 246, a leading 00 plus the 245 data bytes, so the command is the 5-byte head, that
    // 00 and the data.
    EXPECT_EQ(Hex(Bytes(encrypt.begin(), encrypt.begin() + 6)), "E02A8680F600");
    EXPECT_EQ(encrypt.size(), 6u + 245);

    // Too little room: the needed length, thrown like every failure here.
    length = 64;
    EXPECT_EQ(CodeOf([&] { return KavixT_RsaEncrypt(1, 7, data.data(), 16, out, &length); }),
              int64_t(KAVIX_ERR_OUTMEMORY));
    // The needed 128 is written back even though the call throws KAVIX_ERR_OUTMEMORY.
    EXPECT_EQ(length, 128u);
    // A null out only reports the length; 246 bytes never reach the token.
    length = 0;
    EXPECT_EQ(KavixT_RsaEncrypt(1, 7, data.data(), 16, nullptr, &length), 0);
    // With a null output the call returns 0 and reports 256, not the 128 the token answered
    // before.
    EXPECT_EQ(length, 256u);
    const size_t sent = service->Commands().size();
    const Bytes tooLong = Pattern(246);
    // 245 bytes is the most accepted; 246 is refused and the command count stays the same.
    EXPECT_EQ(CodeOf([&] { return KavixT_RsaEncrypt(1, 7, tooLong.data(), 246, out, &length); }),
              int64_t(KAVIX_ERR_INVAILDPARAM));
    EXPECT_EQ(service->Commands().size(), sent);
}

TEST(KeyCommandBuilder, LengthsMustFitTheirFields)
{
    const Bytes big(9000, 0x11);
    struct Case {
        const char* name;
        std::function<void()> build;
        bool fits;
    };
    // Lc1 allows up to 255 and Lc3 up to 0xFFFF; bytes are capped so the whole command stays
    // within 8192, e.g. 1 head byte plus 8191 fits, while 2 head bytes plus 8191 zeros makes 8193
    // and is refused.
    const Case cases[] = {
        {"one-byte Lc 255", [] { KeyCommand({0xE0}).Lc1(255); }, true},
        {"one-byte Lc 256", [] { KeyCommand({0xE0}).Lc1(256); }, false},
        {"two-byte Lc 0xFFFF", [] { KeyCommand({0xE0}).Lc3(0xFFFF); }, true},
        {"two-byte Lc 0x10000", [] { KeyCommand({0xE0}).Lc3(0x10000); }, false},
        {"8192 bytes", [&] { KeyCommand({0xE0}).Bytes(big.data(), 8191); }, true},
        {"8193 bytes", [&] { KeyCommand({0xE0}).Bytes(big.data(), 8192); }, false},
        {"zeros past 8192", [] { KeyCommand({0xE0, 0x2A}).Zeros(8191); }, false},
    };
    // A build that returns normally leaves code at 0, so only a thrown KAVIX_ERR_INVAILDPARAM
    // marks a case that does not fit.
    for (const Case& c : cases) {
        int64_t code = 0;
        try {
            c.build();
        } catch (const ZEL::CZelException& e) {
            code = e.GetCode();
        }
        EXPECT_EQ(code, c.fits ? 0 : int64_t(KAVIX_ERR_INVAILDPARAM)) << c.name;
    }
    // Lc picks the form by the length.
    KeyCommand shortForm({0xE0});
    // 255 takes one byte, giving a two-byte command; 256 takes the three-byte form 00 01 00.
    shortForm.Lc(255);
    EXPECT_EQ(shortForm.Size(), 2u);
    KeyCommand longForm({0xE0});
    longForm.Lc(256);
    EXPECT_EQ(Hex(Bytes(longForm.Data(), longForm.Data() + longForm.Size())), "E0000100");
}

TEST_F(KeyCommands, SignatureOfAnOversizedHashIsRefusedBeforeSending)
{
    // The fixture's service is fresh, so an empty command list shows the refusal came before the
    // first command.
    const Bytes hash = Pattern(253); // Lc would be 256
    unsigned char out[256];
    uint32_t length = sizeof(out);
    EXPECT_EQ(CodeOf([&] { return KavixT_RsaSign(1, 2, HASH_SHA1, hash.data(), 253, out, &length); }),
              int64_t(KAVIX_ERR_INVAILDPARAM));
    EXPECT_TRUE(service->Commands().empty());
}

TEST_F(KeyCommands, ExtendedHashesNeedTheOption)
{
    // Option flags (A310 byte 11) without extended signing.
    token.files[0xA310][11] = 0x00;
    const Bytes hash = Pattern(16);
    unsigned char out[256];
    uint32_t length = sizeof(out);
    // Each of the four signing calls is refused, including SHA-256 through the Crucial variant,
    // and no E0 22 set-up command is sent.
    EXPECT_EQ(KavixT_RsaSign(1, 2, HASH_MD5, hash.data(), 16, out, &length), int64_t(KAVIX_ERR_NOTSUPPORTED));
    EXPECT_EQ(KavixT_EccSign(1, 2, HASH_MD5 | HASH_SM3, hash.data(), 16, out, &length),
              int64_t(KAVIX_ERR_NOTSUPPORTED));
    EXPECT_EQ(KavixT_RsaSign_Crucial(1, 2, HASH_SHA256, hash.data(), 16, out, &length),
              int64_t(KAVIX_ERR_NOTSUPPORTED));
    EXPECT_EQ(KavixT_RsaSign_HPD2G(1, 2, HASH_SM3, hash.data(), 16, nullptr, 0, out, &length),
              int64_t(KAVIX_ERR_NOTSUPPORTED));
    EXPECT_TRUE(Sent("E022").empty());
}

// The signing shown on the display refuses the extended hashes (every hash
// flag but raw PKCS#1) on a token without the option, before it sends
// anything; otherwise it goes on to the display mode. (Its PIN pad part
// needs the PIN pad library and is not driven here.)
TEST_F(KeyCommands, DisplaySigningChecksTheOptionFirst)
{
    const Bytes data = Pattern(20);
    const uint32_t flags[] = {HASH_MD5,   HASH_SHA1,  HASH_SHA256,    HASH_SHA384,
                              HASH_SHA512, HASH_OTHER, HASH_SM3,      HASH_RAW_PKCS1,
                              HASH_RAW_PKCS1 | HASH_DATA_WRAPPED, 0};
    // Both option values run over every flag, so the same flags that are refused without the
    // option must pass the check with it.
    for (unsigned char option : {0x00, 0x04}) {
        token.files[0xA310][11] = option;
        for (uint32_t flag : flags) {
            SCOPED_TRACE(std::to_string(option) + " / " + std::to_string(flag));
            // Only the option-off case with a flag in HASH_EXTENDED should be refused; flag 0 and
            // raw PKCS#1 never are.
            const bool refused = option == 0x00 && (flag & HASH_EXTENDED) != 0;
            const size_t before = Sent("F0FE").size();
            unsigned char out[256];
            uint32_t length = sizeof(out);
            const int64_t result = CodeOf([&] {
                return KavixT_RsaSign_HPD2G(1, 2, flag, data.data(), 20, nullptr, 0, out, &length);
            });
            if (refused) {
                EXPECT_EQ(result, int64_t(KAVIX_ERR_NOTSUPPORTED));
                EXPECT_EQ(Sent("F0FE").size(), before);
            } else {
                EXPECT_NE(result, int64_t(KAVIX_ERR_NOTSUPPORTED));
                // Passing the check is shown by exactly one new F0 FE command, whatever the token
                // then answers.
                EXPECT_EQ(Sent("F0FE").size(), before + 1) << "the display mode is set next";
            }
        }
    }
    // No case gets as far as the key set-up, so no command starting E0 22 appears.
    EXPECT_TRUE(Sent("E022").empty()) << "the scripted token refuses the display mode";
}

// ---------------------------------------------------- symmetric engine ---

TEST_F(KeyCommands, EngineSplitsDataIntoBlocks)
{
    // The scripted engine answers every block with as many bytes of 0xEE.
    struct Case {
        uint32_t length;
        std::vector<std::pair<uint8_t, uint32_t>> blocks; // P1, length
    };
    // Data goes out in 32-byte blocks with P1 02, and the last block, P1 03, takes the rest, e.g.
    // 80 bytes become 32 then 48, while 32 or fewer bytes go as one P1 03 block.
    const Case cases[] = {
        {16, {{0x03, 16}}},
        {32, {{0x03, 32}}},
        {64, {{0x02, 32}, {0x03, 32}}},
        {80, {{0x02, 32}, {0x03, 48}}},
        {128, {{0x02, 32}, {0x02, 32}, {0x02, 32}, {0x03, 32}}},
    };
    const Bytes key = Pattern(16);
    for (const Case& c : cases) {
        token.answers.clear();
        token.answers[Spaced("008A01")] = "90 00";
        for (const auto& [p1, n] : c.blocks)
            token.answers[Spaced("008A0" + std::to_string(p1) + "03" + Hex(Bytes{uint8_t(n)}))] =
                Hex(Bytes(n, 0xEE)) + "9000";
        // A new service for each case clears the recorded commands, so blocks[0] is this case's
        // set-up.
        service.reset();
        service = std::make_unique<ScriptedService>(ScriptedService::SlotPath(1),
                                                    [this](const Bytes& cmd) { return token(cmd); });
        const Bytes data = Pattern(c.length);
        Bytes out(c.length);
        uint32_t length = c.length;
        ASSERT_EQ(KavixT_DevAlgCalc(1, 1, 2, key.data(), data.data(), c.length, out.data(), &length), 0)
            << c.length;
        EXPECT_EQ(length, c.length);
        const std::vector<Bytes> blocks = Sent("008A0");
        ASSERT_EQ(blocks.size(), c.blocks.size() + 1) << c.length;
        // Mode 1 with flag 2 gives algorithm byte 03 and Lc 0x20: the 16-byte key, then 16 zero
        // bytes and no IV.
        EXPECT_EQ(Hex(blocks[0]), "008A010320" + Hex(key) + std::string(32, '0'));
        uint32_t offset = 0;
        for (size_t i = 0; i < c.blocks.size(); ++i) {
            const auto [p1, n] = c.blocks[i];
            // Each block head is 00 8A P1 03 followed by a one-byte length, and then that many
            // data bytes from the running offset.
            Bytes expected = {0x00, 0x8A, p1, 0x03, uint8_t(n)};
            expected.insert(expected.end(), data.begin() + offset, data.begin() + offset + n);
            EXPECT_EQ(Hex(blocks[i + 1]), Hex(expected)) << c.length << " block " << i;
            offset += n;
        }
    }
}

TEST_F(KeyCommands, EngineSetUpAndArguments)
{
    token.answers[Spaced("008A01")] = "90 00";
    const Bytes key = Pattern(16);
    const Bytes iv = HexBytes("00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF");

    // Algorithm byte: 3 (2 with 0x20000), bit 7 with flag 1, +16 for mode 2.
    struct Case {
        uint32_t mode, flags;
        const char* head;
    };
    // Flag 1 sets bit 7 and appends the IV, so Lc grows from 0x20 to 0x30; e.g. mode 2 with flag 1
    // gives 0x03 + 0x80 + 0x10 = 0x93.
    const Case cases[] = {
        {1, 1, "008A018330"},
        {2, 1, "008A019330"},
        {1, 2, "008A010320"},
        {2, 2, "008A011320"},
        {1, 0x20002, "008A010220"},
    };
    for (const Case& c : cases) {
        const size_t before = service->Commands().size();
        ASSERT_EQ(KavixT_DevAlgCalcInit(1, c.mode, c.flags, key.data(), iv.data(), 16), 0) << c.head;
        ASSERT_EQ(service->Commands().size(), before + 1);
        const std::string sent = Hex(service->Commands().back());
        std::string expected = std::string(c.head) + Hex(key) + std::string(32, '0');
        if (c.flags & 1)
            expected += Hex(iv);
        EXPECT_EQ(sent, expected);
    }

    // No key flag: nothing is sent.
    const size_t before = service->Commands().size();
    // Without flag 1 or 2 the call returns 0 and sends nothing.
    EXPECT_EQ(KavixT_DevAlgCalcInit(1, 1, 0, key.data(), iv.data(), 16), 0);
    EXPECT_EQ(service->Commands().size(), before);

    // Flag 1 needs a 16-byte IV; a null IV is refused in any case.
    EXPECT_EQ(CodeOf([&] { return KavixT_DevAlgCalcInit(1, 1, 1, key.data(), iv.data(), 8); }),
              int64_t(KAVIX_ERR_INVAILDPARAM));
    EXPECT_EQ(CodeOf([&] { return KavixT_DevAlgCalcInit(1, 1, 2, key.data(), nullptr, 0); }),
              int64_t(KAVIX_ERR_INVAILDPARAM));
    EXPECT_EQ(service->Commands().size(), before);

    // The room is checked before any command.
    const Bytes data = Pattern(64);
    unsigned char out[64];
    uint32_t length = 63;
    // 63 bytes of room for 64 bytes of data fail with the needed 64 written back, and the command
    // count stays as before.
    EXPECT_EQ(KavixT_DevAlgCalc(1, 1, 2, key.data(), data.data(), 64, out, &length), int64_t(KAVIX_ERR_OUTMEMORY));
    EXPECT_EQ(length, 64u);
    EXPECT_EQ(service->Commands().size(), before);
}

} // namespace
