// KavixT_ManTokenParam: the command bytes of each code, refusals before any
// connection, and bounded copies out of replies.
#include "KavixToken.h"
#include "ScriptedToken.h"
#include "VYRException.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace Kavix;
using test::HexBytes;
using test::ScriptedService;
using test::ScriptedToken;

namespace {

#pragma pack(push, 1)
// The layout that code 409 takes through its data pointer; packing to 1 keeps the two pointers and
// three 32-bit fields back to back with no padding between them.
struct SignatureRequest {
    const unsigned char* data;
    uint32_t dataLength;
    uint32_t keyId;
    uint32_t algorithm;
    unsigned char* output;
    uint32_t* outputLength;
};
#pragma pack(pop)

// Each test gets a ScriptedToken whose files, info bytes and scripted answers it edits directly,
// and a ScriptedService for slot 1 that hands each command to that token and records it.
struct Param : ::testing::Test {
    ScriptedToken token;
    std::unique_ptr<ScriptedService> service;
    void SetUp() override { Restart(); }
    // A fresh service (and command record) for the same token.
    void Restart()
    {
        // The old service is destroyed before the new one is built, so two services never exist at
        // once for the same slot path; the new one starts with an empty command record.
        service.reset();
        service = std::make_unique<ScriptedService>(ScriptedService::SlotPath(1),
                                                    [this](const test::Bytes& c) { return token(c); });
    }
    // Commands after the configuration load (F0 F6, two PIN states, A310, A311).
    std::vector<test::Bytes> After()
    {
        // Skips everything up to and including the second command whose instruction byte is B0,
        // the two configuration reads: F0 F6, two PIN states, B0, B0, X yields just X, and a
        // record with fewer than two reads yields nothing.
        auto all = service->Commands();
        auto first = all.begin();
        int reads = 0;
        while (first != all.end() && reads < 2)
            if ((*first++)[1] == 0xB0)
                ++reads;
        return std::vector<test::Bytes>(first, all.end());
    }
    // Turns a thrown CZelException into its code, so a case compares one number whether the call
    // returns its error or throws it.
    template <typename F> int64_t Code(F&& call)
    {
        try {
            return call();
        } catch (const ZEL::CZelException& e) {
            return e.GetCode();
        }
    }
};

TEST_F(Param, SettingsWrittenToTheInformationFile)
{
    // A 32-byte label padded with spaces; only its first seven bytes are compared after the write.
    unsigned char label[32];
    std::memset(label, ' ', 32);
    std::memcpy(label, "Renamed", 7);
    ASSERT_EQ(KavixT_ManTokenParam(1, 1, label), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&token.files[0xA311][4]), 7), "Renamed");

    // Codes 2, 3 and 7 take four bytes each and land at A311 offsets 164, 172 and 100; all three
    // ranges are checked to hold 01 02 03 04.
    unsigned char value[4] = {1, 2, 3, 4};
    ASSERT_EQ(KavixT_ManTokenParam(1, 2, value), 0);
    ASSERT_EQ(KavixT_ManTokenParam(1, 3, value), 0);
    ASSERT_EQ(KavixT_ManTokenParam(1, 7, value), 0);
    EXPECT_EQ(test::Bytes(&token.files[0xA311][164], &token.files[0xA311][168]), HexBytes("01 02 03 04"));
    EXPECT_EQ(test::Bytes(&token.files[0xA311][172], &token.files[0xA311][176]), HexBytes("01 02 03 04"));
    EXPECT_EQ(test::Bytes(&token.files[0xA311][100], &token.files[0xA311][104]), HexBytes("01 02 03 04"));

    // Code 8: bit 0 of the second byte of the word at A311 offset 168.
    std::memcpy(&token.files[0xA311][168], "\xAA\xFF\xBB\xCC", 4);
    // Byte FF becomes FE with off and FF again with on, while AA, BB and CC stay as they were, so
    // only that one bit is written.
    unsigned char off = 0, on = 1;
    ASSERT_EQ(KavixT_ManTokenParam(1, 8, &off), 0);
    EXPECT_EQ(test::Bytes(&token.files[0xA311][168], &token.files[0xA311][172]), HexBytes("AA FE BB CC"));
    ASSERT_EQ(KavixT_ManTokenParam(1, 8, &on), 0);
    EXPECT_EQ(test::Bytes(&token.files[0xA311][168], &token.files[0xA311][172]), HexBytes("AA FF BB CC"));
}

// Each case restarts the service so After() holds exactly the one command its call sent. Code 16
// reads a four-byte little-endian length first: 03 00 00 00 sends the length byte 03 and the three
// bytes after it.
TEST_F(Param, TokenCommandBytes)
{
    struct Case {
        uint32_t code;
        test::Bytes data;
        const char* command;
    };
    const Case cases[] = {
        {21, HexBytes("5A"), "F0 FE 00 01 01 5A"},
        {22, HexBytes("A5"), "F0 FE 00 02 01 A5"},
        {16, HexBytes("03 00 00 00 0A 0B 0C"), "E4 26 00 00 03 0A 0B 0C"},
        {302, HexBytes("80 01 02 03 04 05 06 07"), "F0 F2 00 05 08 80 01 02 03 04 05 06 07"},
    };
    token.answers["F0 FE"] = "90 00";
    token.answers["E4 26"] = "90 00";
    token.answers["F0 F2"] = "90 00";
    for (const Case& c : cases) {
        Restart();
        test::Bytes data = c.data;
        ASSERT_EQ(KavixT_ManTokenParam(1, c.code, data.data()), 0) << c.code;
        ASSERT_EQ(After().size(), 1u) << c.code;
        EXPECT_EQ(test::HexText(After()[0]), c.command) << c.code;
    }
    // With the translation switch on, parameter 302 rewrites its first byte.
    token.info[78] = 1;
    Restart();
    test::Bytes data = HexBytes("80 01 02 03 04 05 06 07");
    ASSERT_EQ(KavixT_ManTokenParam(1, 302, data.data()), 0);
    EXPECT_EQ(test::HexText(After()[0]), "F0 F2 00 05 08 41 01 02 03 04 05 06 07");
}

TEST_F(Param, ReadsAreBoundedByTheReply)
{
    // Code 23 takes the first byte and code 24 the second byte of the same two-byte reply; code 25
    // expects two bytes under 01 01 and its one-byte reply is refused.
    token.answers["F0 FD 00 00"] = "11 22 90 00";
    token.answers["F0 FD 01 01"] = "33 90 00"; // one byte where two are expected
    unsigned char out[8] = {};
    ASSERT_EQ(KavixT_ManTokenParam(1, 23, out), 0);
    EXPECT_EQ(out[0], 0x11);
    ASSERT_EQ(KavixT_ManTokenParam(1, 24, out), 0);
    EXPECT_EQ(out[0], 0x22);
    EXPECT_EQ(Code([&] { return KavixT_ManTokenParam(1, 25, out); }), KAVIX_ERR_INVAILDDATA);

    // Parameter 5: a PIN state is 4 bytes, zero-filled when the reply is
    // shorter; a longer reply is no PIN state and nothing is written.
    struct StateCase {
        const char* reply;
        int64_t result;
        const char* out;
    };
    const StateCase states[] = {
        {"01 02 03 04 90 00", 0, "01 02 03 04 EE EE EE EE"},
        {"07 01 90 00", 0, "07 01 00 00 EE EE EE EE"},
        {"90 00", 0, "00 00 00 00 EE EE EE EE"},
        {"01 02 03 04 05 90 00", KAVIX_ERR_INVAILDDATA, "EE EE EE EE EE EE EE EE"},
    };
    for (const StateCase& c : states) {
        token.answers["10 F6 00 10 00"] = c.reply;
        // Filling with EE shows exactly which of the eight bytes a call writes: four bytes copied;
        // two bytes copied and two zeros added; an empty reply gives four zeros; five bytes is an
        // error with all eight left as EE.
        std::memset(out, 0xEE, sizeof(out));
        EXPECT_EQ(Code([&] { return KavixT_ManTokenParam(1, 5, out); }), c.result) << c.reply;
        EXPECT_EQ(test::Bytes(out, out + 8), HexBytes(c.out)) << c.reply;
    }

    // Parameter 203: the reply's length goes into one byte, so a reply of
    // 255 bytes is the longest that fits; a longer one writes nothing.
    unsigned char answer[256 + 8];
    std::memset(answer, 0xEE, sizeof(answer));
    // The first two bytes are set before the call so the refused case can show they are left
    // untouched.
    answer[0] = 1;
    answer[1] = 0x42;
    // With 255 bytes, answer[0] becomes the length 255, the data fills answer[1] to answer[255],
    // and answer[256] stays EE.
    token.answers["F0 F8 00 02"] = test::HexText(test::Bytes(255, 0x77)) + " 90 00";
    ASSERT_EQ(KavixT_ManTokenParam(1, 203, answer), 0);
    EXPECT_EQ(answer[0], 255);
    EXPECT_EQ(answer[255], 0x77);
    EXPECT_EQ(answer[256], 0xEE);
    std::memset(answer, 0xEE, sizeof(answer));
    answer[0] = 1;
    answer[1] = 0x42;
    // 256 cannot be counted in one byte, so the call fails with KAVIX_ERR_OUTMEMORY and the buffer
    // keeps 01 42 EE.
    token.answers["F0 F8 00 02"] = test::HexText(test::Bytes(256, 0x77)) + " 90 00";
    EXPECT_EQ(Code([&] { return KavixT_ManTokenParam(1, 203, answer); }), KAVIX_ERR_OUTMEMORY);
    EXPECT_EQ(answer[0], 1);
    EXPECT_EQ(answer[1], 0x42);
    EXPECT_EQ(answer[2], 0xEE);

    unsigned char area[1024];
    // Code 410 fills a 1024-byte area; its last byte being written shows the copy reaches the end.
    ASSERT_EQ(KavixT_ManTokenParam(1, 410, area), 0);
    EXPECT_EQ(area[1023], 0x5A);
    // Starting from -1 shows all four bytes are replaced: writing only the low byte of info[80]
    // would not read back as 9.
    int32_t value = -1;
    token.info[80] = 9;
    ASSERT_EQ(KavixT_ManTokenParam(1, 303, &value), 0);
    EXPECT_EQ(value, 9);
}

TEST_F(Param, DeviceSignatureForms)
{
    // The three-byte reply to E0 2A is the signature, so the reported length is 3 in both forms.
    token.answers["E0 22"] = "90 00";
    token.answers["E0 2A"] = "5A 5A 5A 90 00";
    struct Case {
        uint32_t length;
        uint32_t algorithm;
        const char* head;
    };
    // The data part is the message plus three bytes: 02, the key id 07 and an algorithm byte. For
    // 251 that is 254, FE, which fits the one-byte length; for 252 it is 255, which takes the
    // three-byte form 00 00 FF, so the command is 8 or 10 bytes longer than the message.
    for (const Case& c : {Case{251, 1, "E0 2A C6 C0 FE 02 07 21"}, Case{252, 6, "E0 2A C6 C0 00 00 FF 02 07 06"}}) {
        Restart();
        test::Bytes data(c.length, 0x31);
        unsigned char signature[8];
        uint32_t signatureLength = sizeof(signature);
        SignatureRequest request{data.data(), c.length, 7, c.algorithm, signature, &signatureLength};
        ASSERT_EQ(KavixT_ManTokenParam(1, 409, &request), 0);
        EXPECT_EQ(signatureLength, 3u);
        auto commands = After();
        ASSERT_EQ(commands.size(), 2u);
        EXPECT_EQ(test::HexText(commands[0]), "E0 22 41 E8 03 1C 20 00");
        std::string head = c.head;
        EXPECT_EQ(test::HexText(commands[1]).substr(0, head.size()), head);
        EXPECT_EQ(commands[1].size(), c.length + (c.length < 252 ? 8u : 10u));
    }
    // Too small an output gets nothing and the needed length.
    test::Bytes data(4, 0x31);
    unsigned char signature[2] = {0xEE, 0xEE};
    uint32_t signatureLength = 2;
    SignatureRequest request{data.data(), 4, 7, 1, signature, &signatureLength};
    EXPECT_EQ(KavixT_ManTokenParam(1, 409, &request), KAVIX_ERR_OUTMEMORY);
    EXPECT_EQ(signatureLength, 3u);
    EXPECT_EQ(signature[0], 0xEE);
}

// Nothing is restarted between cases, so the empty command record after each shows that none of
// them, not even the succeeding code 100102, sent anything to the token.
TEST_F(Param, RefusedBeforeConnecting)
{
    test::Bytes big(8192, 0x31);
    unsigned char out[4];
    uint32_t outLength = 4;
    // 8183 message bytes are more than code 409's command can carry.
    SignatureRequest tooLong{big.data(), 8183, 7, 1, out, &outLength};
    // A length prefix of 256 for code 16, one more than its one-byte command length can hold.
    test::Bytes sixteen(4 + 256);
    uint32_t n = 256;
    std::memcpy(sixteen.data(), &n, 4);
    uint32_t nameLength = 4;

    struct Case {
        const char* what;
        std::function<int64_t()> call;
        int64_t code;
    };
    const Case cases[] = {
        {"409 longer than the command buffer", [&] { return KavixT_ManTokenParam(1, 409, &tooLong); }, KAVIX_ERR_INVAILDPARAM},
        {"16 with 256 bytes", [&] { return KavixT_ManTokenParam(1, 16, sixteen.data()); }, KAVIX_ERR_INVAILDPARAM},
        {"null data", [&] { return KavixT_ManTokenParam(1, 1, nullptr); }, KAVIX_ERR_INVAILDPARAM},
        {"100102", [&] { return KavixT_ManTokenParam(1, 100102, nullptr); }, 0},
        {"device name without length", [&] { return KavixT_GetDevName(1, out, nullptr); }, KAVIX_ERR_INVAILDPARAM},
        {"device name without buffer", [&] { return KavixT_GetDevName(1, nullptr, &nameLength); }, KAVIX_ERR_INVAILDPARAM},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Code(c.call), c.code) << c.what;
        EXPECT_TRUE(service->Commands().empty()) << c.what;
    }
}

// Even an unknown code starts the configuration load, so F0 F6 is the first command sent before
// the code is refused.
TEST_F(Param, UnknownCodesLoadTheConfigurationFirst)
{
    unsigned char data[4] = {};
    EXPECT_EQ(Code([&] { return KavixT_ManTokenParam(1, 100303, data); }), KAVIX_ERR_INVAILDPARAM);
    EXPECT_EQ(test::HexText(service->Commands().at(0)), "F0 F6 00 00 00");
    // A missing token reports itself before the code is judged.
    EXPECT_EQ(Code([&] { return KavixT_ManTokenParam(8, 100303, data); }), KAVIX_ERR_TOKEN_ABSENT);
}

// The confirmation setting: written at once, or refused with the channel's
// error number. (The token's 9001 and the button are covered against the
// virtual token.)
TEST_F(Param, ConfirmSettingWrite)
{
    // Code 301 sends its one-byte value as the four bytes 00 00 00 01; a failing status is ORed
    // into KAVIX_ERR_TOKEN_STATUS, so 6A 80 returns KAVIX_ERR_TOKEN_STATUS | 0x6A80.
    unsigned char value = 0x01;
    token.answers["F0 F2 00 00"] = "90 00";
    ASSERT_EQ(KavixT_ManTokenParam(1, 301, &value), 0);
    EXPECT_EQ(test::HexText(service->Commands().back()), "F0 F2 00 00 04 00 00 00 01");
    token.answers["F0 F2 00 00"] = "6A 80";
    EXPECT_EQ(KavixT_ManTokenParam(1, 301, &value), int64_t(KAVIX_ERR_TOKEN_STATUS | 0x6A80));
}

TEST_F(Param, DeviceStatusTime)
{
    // Code 413 compares the token's eight-byte time with this process's copy and code 414 stores
    // that copy; 2B differs from the stored 2A, and the error reply 6D 00 is also reported as
    // changed, with success.
    token.answers["11 11 0A"] = "00 00 00 00 00 00 00 2A 90 00";
    unsigned char changed = 9;
    ASSERT_EQ(KavixT_ManTokenParam(1, 413, &changed), 0);
    EXPECT_EQ(changed, 1); // this process has no copy yet
    ASSERT_EQ(KavixT_ManTokenParam(1, 414, nullptr), 0);
    ASSERT_EQ(KavixT_ManTokenParam(1, 413, &changed), 0);
    EXPECT_EQ(changed, 0);
    token.answers["11 11 0A"] = "00 00 00 00 00 00 00 2B 90 00";
    ASSERT_EQ(KavixT_ManTokenParam(1, 413, &changed), 0);
    EXPECT_EQ(changed, 1);
    token.answers["11 11 0A"] = "6D 00";
    ASSERT_EQ(KavixT_ManTokenParam(1, 413, &changed), 0);
    EXPECT_EQ(changed, 1);
}

TEST_F(Param, DeviceNameAndKeyType)
{
    // A three-byte name buffer is refused and given the six bytes it needs; the key type is copied
    // as its three reply bytes.
    token.answers["11 11 05"] = "56 54 6F 6B 65 6E 90 00";
    token.answers["F0 F8 00 00 0A DF 20"] = "01 02 03 90 00";
    unsigned char name[16] = {};
    uint32_t length = sizeof(name);
    ASSERT_EQ(KavixT_GetDevName(1, name, &length), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(name), length), "VToken");
    length = 3;
    EXPECT_EQ(KavixT_GetDevName(1, name, &length), KAVIX_ERR_OUTMEMORY);
    EXPECT_EQ(length, 6u);
    unsigned char type[8];
    uint32_t typeLength = sizeof(type);
    ASSERT_EQ(KavixT_GetKeyType(1, type, &typeLength), 0);
    EXPECT_EQ(test::Bytes(type, type + typeLength), HexBytes("01 02 03"));
}

} // namespace
