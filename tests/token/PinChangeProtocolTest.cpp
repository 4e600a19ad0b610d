// The PIN-changing commands on the exact bytes a scripted token receives,
// checked against the protections computed here with OpenSSL directly: the
// reload block, the SO PIN change's cipher text and retail MAC, the unlock
// commands' cipher text and MAC, the CRC-16, and how refused commands come
// back.
#include "KavixErrors.h"
#include "KavixSocketIns.h"
#include "KavixToken.h"
#include "PinChange.h"
#include "ScriptedToken.h"
#include "VYRException.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <functional>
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

const Bytes kChallenge = HexBytes("11 22 33 44 55 66 77 88");
const std::string kSoPin = "12345678";

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

int64_t CodeOf(const std::function<int64_t()>& call)
{
    try {
        return call();
    } catch (const ZEL::CZelException& e) {
        return e.GetCode();
    }
}

// Two-key triple DES with a zero IV and no padding, straight from OpenSSL.
Bytes TripleDes(bool cbc, bool encrypt, const Bytes& key, const Bytes& data)
{
    std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    const unsigned char iv[8] = {};
    Bytes out(data.size() + 8);
    int first = 0, last = 0;
    EXPECT_EQ(EVP_CipherInit_ex(ctx.get(), cbc ? EVP_des_ede_cbc() : EVP_des_ede_ecb(), nullptr, key.data(), iv,
                                encrypt ? 1 : 0),
              1);
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    EXPECT_EQ(EVP_CipherUpdate(ctx.get(), out.data(), &first, data.data(), int(data.size())), 1);
    EXPECT_EQ(EVP_CipherFinal_ex(ctx.get(), out.data() + first, &last), 1);
    out.resize(size_t(first + last));
    return out;
}

Bytes Md5(const Bytes& data)
{
    Bytes digest(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_md5(), nullptr);
    digest.resize(length);
    return digest;
}

Bytes Padded(const std::string& pin, unsigned char pad)
{
    Bytes block = Text(pin);
    block.resize(16, pad);
    return block;
}

Bytes Slice(const Bytes& bytes, size_t from, size_t count)
{
    return Bytes(bytes.begin() + long(from), bytes.begin() + long(from + count));
}

Bytes Cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct PinCommands : ::testing::Test {
    ScriptedToken token;
    std::unique_ptr<ScriptedService> service;

    void SetUp() override
    {
        // What the PIN record's update needs from the service.
        token.answers["11 11 08"] = "00 00 00 04 90 00";
        token.answers["11 11 06"] = "90 00";
        token.answers["11 11 09"] = "00 00 00 00 00 00 00 2A 90 00";
        token.answers["00 84 00 00 08"] = test::HexText(kChallenge) + " 90 00";
        token.answers["00 84 00 00 04"] = "A1 B2 C3 D4 90 00";
        token.answers["10 F6 01 11 04"] = "01 06 06 00 90 00";
        service = std::make_unique<ScriptedService>(ScriptedService::SlotPath(1),
                                                    [this](const Bytes& c) { return token(c); });
    }
    std::vector<Bytes> Sent(const std::string& prefix) const
    {
        std::vector<Bytes> found;
        for (const Bytes& c : service->Commands())
            if (test::HexText(c).compare(0, prefix.size(), prefix) == 0)
                found.push_back(c);
        return found;
    }
};

TEST(Crc16, KnownValues)
{
    struct Case {
        std::string text;
        const char* stored;
    };
    const Case cases[] = {{"abc", "97 38"}, {"123456789", "BB 3D"}, {"", "00 00"}, {"60913520", nullptr}};
    for (const Case& c : cases) {
        unsigned char out[2] = {0xEE, 0xEE};
        uint16_t crc = CKavixSocketIns::CalcCRC16(reinterpret_cast<const unsigned char*>(c.text.data()),
                                                  uint32_t(c.text.size()), out);
        EXPECT_EQ(out[0], crc >> 8) << c.text;
        EXPECT_EQ(out[1], crc & 0xFF) << c.text;
        if (c.stored) {
            EXPECT_EQ(test::HexText(Bytes(out, out + 2)), c.stored) << c.text;
        }
    }
}

TEST_F(PinCommands, ReloadSendsTheMaskedBlock)
{
    token.answers["80 5E"] = "90 00";
    const std::string pin = "135790";
    ASSERT_EQ(KavixT_ReloadPin(1, Text(kSoPin).data(), 8, Text(pin).data(), 6), 0);

    // The six digits, ten bytes FF, XORed with the challenge written twice
    // and with the fixed mask.
    const Bytes mask = HexBytes("5E 17 A2 C9 04 7B 3D F6 5E 17 A2 C9 04 7B 3D F6");
    Bytes block = Padded(pin, 0xFF);
    for (size_t i = 0; i < 16; ++i)
        block[i] ^= kChallenge[i % 8] ^ mask[i];
    const Bytes cryptogram = Slice(TripleDes(false, true, Padded(kSoPin, 0x5A), kChallenge), 0, 4);
    auto sent = Sent("80 5E");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(test::HexText(sent[0]), test::HexText(Cat(Cat(HexBytes("80 5E 00 00 14"), cryptogram), block)));
    EXPECT_EQ(Sent("11 11 06").size(), 1u) << "the reloaded PIN is kept for silent logins";
    EXPECT_EQ(Sent("00 D6").size(), 0u) << "no PIN-must-be-changed flag to clear";

    token.answers["80 5E"] = "63 C4";
    EXPECT_EQ(CodeOf([&] { return KavixT_ReloadPin(1, Text(kSoPin).data(), 8, Text(pin).data(), 6); }), 0xE0E063C4);
}

TEST_F(PinCommands, SoPinChangeCarriesTheNewBlockAndTheMac)
{
    token.answers["84 D4 01 01"] = "90 00";
    const std::string newPin = "Adm1nS0p";
    ASSERT_EQ(KavixT_ChangePin(1, 1, Text(kSoPin).data(), 8, Text(newPin).data(), 8), 0);
    auto sent = Sent("84 D4 01 01");
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].size(), 33u);

    const Bytes key = Padded(kSoPin, 0x5A);
    const Bytes plain = Cat(Cat(HexBytes("10"), Padded(newPin, 0x5A)), HexBytes("80 00 00 00 00 00 00"));
    const Bytes cipher = TripleDes(false, true, key, plain);
    EXPECT_EQ(test::HexText(Slice(sent[0], 0, 29)), test::HexText(Cat(HexBytes("84 D4 01 01 1C"), cipher)));

    // Retail MAC: DES-CBC under the first key half (triple DES with that half
    // twice), the last block under the whole key.
    Bytes input = Cat(Cat(HexBytes("84 D4 01 01 1C"), cipher), HexBytes("80 00 00"));
    const Bytes challenge = HexBytes("A1 B2 C3 D4");
    for (size_t i = 0; i < 4; ++i)
        input[i] ^= challenge[i];
    const Bytes half = Cat(Slice(key, 0, 8), Slice(key, 0, 8));
    Bytes chain(8, 0);
    for (size_t at = 0; at < input.size(); at += 8) {
        for (size_t i = 0; i < 8; ++i)
            chain[i] ^= input[at + i];
        chain = TripleDes(false, true, at + 8 == input.size() ? key : half, chain);
    }
    EXPECT_EQ(test::HexText(Slice(sent[0], 29, 4)), test::HexText(Slice(chain, 0, 4)));
    EXPECT_EQ(Sent("11 11 06").size(), 0u) << "an SO PIN is never stored";

    token.answers["84 D4 01 01"] = "63 C3";
    EXPECT_EQ(KavixT_ChangePin(1, 1, Text(kSoPin).data(), 8, Text(newPin).data(), 8), KAVIX_ERR_PIN_INCORRECT + 3);
    try {
        KavixT_SetPin(1, 1, Text(kSoPin).data(), 8, Text(newPin).data(), 8);
        FAIL() << "no exception";
    } catch (const CVYRException& e) {
        EXPECT_EQ(e.GetCode(), KAVIX_ERR_PIN_INCORRECT + 3);
        EXPECT_STREQ(e.GetName(), "Kavix_SetPin");
    }
}

// Opens an unlock-key command as the token does: MAC over header, cipher
// text and 80 (the first 8 bytes XORed with the challenge when switched on),
// then the plain text with the challenge taken off its first 8 bytes.
Bytes OpenUnlockCommand(const Bytes& command, const Bytes& key, bool macWithChallenge)
{
    const size_t cipherSize = command.size() - 7 - 4;
    Bytes input = Cat(Slice(command, 0, 7 + cipherSize), HexBytes("80"));
    if (macWithChallenge)
        for (size_t i = 0; i < 8; ++i)
            input[i] ^= kChallenge[i];
    const Bytes cbc = TripleDes(true, true, key, input);
    EXPECT_EQ(test::HexText(Slice(command, 7 + cipherSize, 4)), test::HexText(Slice(cbc, cbc.size() - 8, 4)));
    Bytes plain = TripleDes(true, false, key, Slice(command, 7, cipherSize));
    for (size_t i = 0; i < 8; ++i)
        plain[i] ^= kChallenge[i];
    return plain;
}

TEST_F(PinCommands, UnlockCommandsCarryTheirSecretAndMac)
{
    token.answers["84 D4"] = "90 00";
    const std::string key = "unlock key";
    std::vector<unsigned char> data(4 + key.size());
    uint32_t length = uint32_t(key.size());
    std::memcpy(data.data(), &length, 4);
    std::memcpy(data.data() + 4, key.data(), key.size());

    for (bool macSwitch : {false, true}) {
        SCOPED_TRACE(macSwitch ? "MAC with challenge" : "MAC without challenge");
        token.files[0xA310][15] = macSwitch ? 1 : 0;
        ASSERT_EQ(KavixT_ManTokenParam(1, 121, data.data()), 0);
        ASSERT_EQ(KavixT_ManTokenParam(1, 122, data.data()), 0);
        auto written = Sent("84 D4 11 01");
        auto unlocked = Sent("84 D4 10 00");
        ASSERT_FALSE(written.empty());
        ASSERT_FALSE(unlocked.empty());

        ASSERT_EQ(written.back().size(), 35u);
        EXPECT_EQ(test::HexText(Slice(written.back(), 0, 7)), "84 D4 11 01 00 00 1C");
        unsigned char transport[16];
        X_UnlockTransportKey(transport);
        Bytes plain = OpenUnlockCommand(written.back(), Bytes(transport, transport + 16), macSwitch);
        const Bytes digest = Md5(Text(key));
        const uint16_t digestCrc = CKavixSocketIns::CalcCRC16(digest.data(), 16);
        EXPECT_EQ(test::HexText(plain),
                  test::HexText(Cat(Cat(digest, Bytes{uint8_t(digestCrc >> 8), uint8_t(digestCrc)}),
                                    Bytes(6, 0x06)))) << "the digest, its CRC and the block padding";

        ASSERT_EQ(unlocked.back().size(), 27u);
        EXPECT_EQ(test::HexText(Slice(unlocked.back(), 0, 7)), "84 D4 10 00 00 00 14");
        plain = OpenUnlockCommand(unlocked.back(), digest, macSwitch);
        EXPECT_EQ(test::HexText(plain), "36 30 39 31 33 35 32 30 AE C1 06 06 06 06 06 06")
            << "the factory PIN, its CRC and the padding";
    }
    EXPECT_EQ(CKavixSocketIns::CalcCRC16(reinterpret_cast<const unsigned char*>("60913520"), 8), 0xAEC1);

    token.answers["84 D4"] = "69 88";
    EXPECT_EQ(CodeOf([&] { return KavixT_ManTokenParam(1, 121, data.data()); }), 0xE0E06988);
    EXPECT_EQ(CodeOf([&] { return KavixT_ManTokenParam(1, 122, data.data()); }), 0xE0E06988);
}

TEST_F(PinCommands, ClearingZeroesTheDirectoryAndAnnouncesIt)
{
    token.files[0xA312] = Bytes(228, 0xAB);
    token.files[0xA311][4] = 'X';
    std::vector<Bytes> events;
    ScriptedService eventService(ScriptedService::SlotPath(0), [&events](const Bytes& c) {
        events.push_back(c);
        return Answer("06 00 00 90 00");
    });
    ASSERT_EQ(KavixT_ClearToken(1, 1), 0);
    EXPECT_EQ(token.files[0xA312], Bytes(228, 0));
    EXPECT_EQ(Slice(token.files[0xA311], 4, 32), Bytes(32, ' '));
    ASSERT_EQ(events.size(), 1u);
    ASSERT_EQ(events[0].size(), 3u + 332u);
    EXPECT_EQ(test::HexText(Slice(events[0], 0, 3)), "06 01 4C");
    uint32_t type = 0, slot = 0;
    std::memcpy(&type, events[0].data() + 3, 4);
    std::memcpy(&slot, events[0].data() + 3 + 12, 4);
    EXPECT_EQ(type, 102u);
    EXPECT_EQ(slot, 1u);
}

TEST_F(PinCommands, ChangesAreRefusedBeforeTheTokenIsAsked)
{
    const Bytes pin = Text("60913520");
    const Bytes weak = Text("654321");
    struct Case {
        const char* what;
        std::function<int64_t()> call;
        int64_t result;
    };
    const Case cases[] = {
        {"same PIN", [&] { return KavixT_ChangePin(1, 2, pin.data(), 8, pin.data(), 8); }, KAVIX_ERR_FAILED},
        {"descending run", [&] { return KavixT_SetPin(1, 2, pin.data(), 8, weak.data(), 6); }, KAVIX_ERR_FAILED},
        {"null new PIN", [&] { return KavixT_ChangePin(1, 2, pin.data(), 8, nullptr, 8); }, KAVIX_ERR_INVAILDPARAM},
        {"null SO PIN", [&] { return KavixT_ReloadPin(1, nullptr, 8, pin.data(), 8); }, KAVIX_ERR_INVAILDPARAM},
        {"null record", [&] { return KavixT_InitToken(1, nullptr); }, KAVIX_ERR_INVAILDPARAM},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CodeOf(c.call), c.result) << c.what;
    EXPECT_TRUE(service->Commands().empty()) << "nothing reached the token";
}

} // namespace
