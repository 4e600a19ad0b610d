// The PIN and login commands of the virtual tokens against the real daemon:
// GET CHALLENGE, the token key, VERIFY of the RSA-protected user PIN and
// EXTERNAL AUTHENTICATE with the SO PIN, with their tries and locks.
#include "DeviceServiceProcess.h"
#include "PinClient.h"
#include "ServiceBytes.h"

#include "RsaKey.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <unistd.h>

namespace {

using namespace test;

const ByteString kFactoryPin = Ascii("60913520");
const ByteString kSoPin = Ascii("12345678");

TEST(PinCommands, ChallengesAreFreshAndSizedByLe)
{
    DeviceServiceProcess service;
    uint32_t slot = service.Provision();
    DeviceServiceProcess::Channel channel(slot);
    ByteString first = Challenge(channel);
    ByteString second = Challenge(channel);
    EXPECT_NE(first, second);
    EXPECT_EQ(Challenge(channel, 4).size(), 4u);

    EXPECT_EQ(Challenge(channel, 0x10).size(), 16u);
    EXPECT_EQ(Challenge(channel, 0xFF).size(), 255u);
    EXPECT_EQ(DataOf(channel.Exchange(HexBytes("00 84 00 00 00"))).size(), 256u) << "Le 00 is 256 bytes";

    // A token that gives 8-byte challenges only, as some do.
    DeviceServiceProcess::Channel shortOnly(service.Provision({"short_challenges=yes"}));
    EXPECT_EQ(Challenge(shortOnly).size(), 8u);
    EXPECT_EQ(Challenge(shortOnly, 4).size(), 4u);

    struct Case {
        DeviceServiceProcess::Channel* channel;
        const char* command;
        const char* reply;
    } cases[] = {
        {&channel, "00 84 00 00", "67 00"},           // no Le
        {&channel, "00 84 00 00 01 AA 08", "67 00"},  // data
        {&channel, "00 84 00 00 00 00 10", "67 00"},  // extended Le
        {&channel, "00 84 01 00 08", "6A 86"},
        {&shortOnly, "00 84 00 00 10", "67 00"},
        {&shortOnly, "00 84 00 00 00", "67 00"},
        {&shortOnly, "00 84 00 00 01", "67 00"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.channel->Exchange(HexBytes(c.command)), HexBytes(c.reply)) << c.command;
}

TEST(PinCommands, TokenKeyIsTheStoredDeviceKey)
{
    DeviceServiceProcess service;
    uint32_t slot = service.Provision();
    DeviceServiceProcess::Channel channel(slot);
    ByteString modulus = channel.Exchange(HexBytes("E0 B4 01 1B 02 20 00"));
    ByteString exponent = channel.Exchange(HexBytes("E0 B4 02 1B 02 20 00"));

    std::ifstream pem(service.StateDir() + "/tokens/" + std::to_string(slot) + "/keys/1B.pem");
    std::stringstream text;
    text << pem.rdbuf();
    auto key = devsvc::RsaKey::FromPem(text.str());
    ASSERT_TRUE(key);
    EXPECT_EQ(modulus, key->Modulus() + HexBytes("90 00"));
    EXPECT_EQ(DataOf(modulus).size(), 128u);
    EXPECT_EQ(exponent, HexBytes("01 00 01 90 00"));

    struct Case {
        const char* command;
        const char* reply;
    } cases[] = {
        {"E0 B4 01 1B 02 00 80", ""},      // room for exactly the modulus
        {"E0 B4 01 1B 02 00 7F", "67 00"}, // room for less
        {"E0 B4 02 1B 02 00 03", "01 00 01 90 00"},
        {"E0 B4 01 1B 01 20", "67 00"},
        {"E0 B4 01 1B 02 20 00 00", "67 00"}, // an Le
        {"E0 B4 01 1C 02 20 00", "6A 88"},    // no such key
        {"E0 B4 03 1B 02 20 00", "6A 86"},
    };
    for (const Case& c : cases) {
        ByteString reply = channel.Exchange(HexBytes(c.command));
        if (*c.reply)
            EXPECT_EQ(reply, HexBytes(c.reply)) << c.command;
        else
            EXPECT_EQ(reply, modulus) << c.command;
    }
}

// A token with three user PIN tries and a channel that has read its key.
class UserPin : public ::testing::Test {
protected:
    void SetUp() override
    {
        slot = service.Provision({"user_pin_tries=3", "so_pin_tries=2"});
        channel = std::make_unique<DeviceServiceProcess::Channel>(slot);
        key = ReadTokenKey(*channel);
    }

    DeviceServiceProcess service;
    uint32_t slot = 0;
    std::unique_ptr<DeviceServiceProcess::Channel> channel;
    PublicKey key;
};

TEST_F(UserPin, WrongPinsCountDownAndLockForGoodAcrossRestarts)
{
    uint64_t time = StatusTime(slot);
    EXPECT_EQ(VerifyPin(*channel, key, kFactoryPin), HexBytes("90 00"));
    EXPECT_EQ(StatusTime(slot), time) << "nothing changed: every try was left";

    EXPECT_EQ(VerifyPin(*channel, key, Ascii("60913521")), HexBytes("63 C2"));
    EXPECT_EQ(UserPinState(*channel), HexBytes("01 03 02 00 90 00"));
    uint64_t afterWrong = StatusTime(slot);
    EXPECT_GT(afterWrong, time) << "a used try is a stored change";

    EXPECT_EQ(VerifyPin(*channel, key, kFactoryPin), HexBytes("90 00"));
    EXPECT_EQ(UserPinState(*channel), HexBytes("01 03 03 00 90 00")) << "the right PIN gives back every try";
    EXPECT_GT(StatusTime(slot), afterWrong);

    EXPECT_EQ(VerifyPin(*channel, key, Ascii("6091352")), HexBytes("63 C2")) << "a prefix is wrong";
    EXPECT_EQ(VerifyPin(*channel, key, kFactoryPin + Ascii("0")), HexBytes("63 C1")) << "so is a longer PIN";
    EXPECT_EQ(VerifyPin(*channel, key, Ascii("00000000")), HexBytes("63 C0"));
    EXPECT_EQ(UserPinState(*channel), HexBytes("01 03 00 01 90 00"));
    EXPECT_EQ(VerifyPin(*channel, key, kFactoryPin), HexBytes("69 83")) << "locked, even for the right PIN";
    EXPECT_EQ(VerifyPin(*channel, key, Ascii("1")), HexBytes("69 83"));

    channel.reset();
    service.Restart();
    DeviceServiceProcess::Channel again(slot);
    EXPECT_EQ(UserPinState(again), HexBytes("01 03 00 01 90 00"));
    EXPECT_EQ(VerifyPin(again, ReadTokenKey(again), kFactoryPin), HexBytes("69 83"));
    EXPECT_EQ(again.Exchange(HexBytes("10 F6 00 11 04")), HexBytes("01 02 02 00 90 00")) << "the SO PIN is apart";
}

TEST_F(UserPin, TriesSurviveARestartMidway)
{
    EXPECT_EQ(VerifyPin(*channel, key, Ascii("11111111")), HexBytes("63 C2"));
    channel.reset();
    service.Restart();
    DeviceServiceProcess::Channel again(slot);
    PublicKey sameKey = ReadTokenKey(again);
    EXPECT_EQ(VerifyPin(again, sameKey, Ascii("11111111")), HexBytes("63 C1"));
    EXPECT_EQ(VerifyPin(again, sameKey, kFactoryPin), HexBytes("90 00"));
}

TEST_F(UserPin, ChallengeIsGoodForOneVerifyOnItsOwnConnection)
{
    const ByteString wrongChallenge = HexBytes("00 11 22 33 44 55 66 77");

    // None yet.
    EXPECT_EQ(channel->Exchange(VerifyCommand(Encrypt(key, kFactoryPin + wrongChallenge))), HexBytes("69 85"));

    // Replayed: the first use took the challenge.
    ByteString cipher = Encrypt(key, kFactoryPin + Challenge(*channel));
    EXPECT_EQ(channel->Exchange(VerifyCommand(cipher)), HexBytes("90 00"));
    EXPECT_EQ(channel->Exchange(VerifyCommand(cipher)), HexBytes("69 85"));

    // Stale: a newer challenge replaced it.
    ByteString stale = Challenge(*channel);
    Challenge(*channel);
    EXPECT_EQ(channel->Exchange(VerifyCommand(Encrypt(key, kFactoryPin + stale))), HexBytes("69 85"));

    // Another connection's challenge.
    DeviceServiceProcess::Channel other(slot);
    ByteString othersChallenge = Challenge(other);
    EXPECT_EQ(channel->Exchange(VerifyCommand(Encrypt(key, kFactoryPin + othersChallenge))), HexBytes("69 85"));

    // A 4-byte challenge is too short for VERIFY.
    ByteString shortChallenge = Challenge(*channel, 4);
    EXPECT_EQ(channel->Exchange(VerifyCommand(Encrypt(key, kFactoryPin + shortChallenge + shortChallenge))),
              HexBytes("69 85"));

    // A refused VERIFY uses the challenge up as well.
    ByteString used = Challenge(*channel);
    EXPECT_EQ(channel->Exchange(HexBytes("84 20 00 00 04 01 02 03 04")), HexBytes("67 00"));
    EXPECT_EQ(channel->Exchange(VerifyCommand(Encrypt(key, kFactoryPin + used))), HexBytes("69 85"));

    // Garbage and a block without the challenge: the same answer.
    Challenge(*channel);
    EXPECT_EQ(channel->Exchange(VerifyCommand(ByteString(128, 0x5A))), HexBytes("69 85"));
    Challenge(*channel);
    EXPECT_EQ(channel->Exchange(VerifyCommand(Encrypt(key, kFactoryPin))), HexBytes("69 85"));

    // Other commands between GET CHALLENGE and VERIFY leave the challenge.
    ByteString kept = Challenge(*channel);
    ReadTokenKey(*channel);
    EXPECT_EQ(StatusOf(UserPinState(*channel)), 0x9000);
    EXPECT_EQ(channel->Exchange(VerifyCommand(Encrypt(key, kFactoryPin + kept))), HexBytes("90 00"));

    EXPECT_EQ(UserPinState(*channel), HexBytes("01 03 03 00 90 00")) << "no refusal cost a try";
}

TEST_F(UserPin, VerifyCommandForms)
{
    struct Case {
        const char* what;
        std::function<ByteString(const ByteString&)> command;
        const char* reply;
    } cases[] = {
        {"no data", [](const ByteString&) { return HexBytes("84 20 00 00"); }, "67 00"},
        {"extended Lc", [](const ByteString& c) { return HexBytes("84 20 00 00 00 00 80") + c; }, "90 00"},
        {"P2 01", [](const ByteString& c) { return HexBytes("84 20 00 01 80") + c; }, "6A 86"},
        {"short block", [](const ByteString& c) { return HexBytes("84 20 00 00 7F") + ByteString(c.begin() + 1, c.end()); },
         "67 00"},
        {"with Le", [](const ByteString& c) { return VerifyCommand(c) + HexBytes("00"); }, "67 00"},
    };
    for (const Case& c : cases) {
        ByteString cipher = Encrypt(key, kFactoryPin + Challenge(*channel));
        EXPECT_EQ(channel->Exchange(c.command(cipher)), HexBytes(c.reply)) << c.what;
    }
}

TEST(PinCommands, TokenComparesThePinAsItStoresIt)
{
    DeviceServiceProcess service;
    const ByteString pin = Ascii("abc123");
    struct Case {
        std::vector<std::string> profile;
        ByteString accepted;
        ByteString refused;
    } cases[] = {
        {{"user_pin=abc123"}, pin, Md5(pin)},
        {{"user_pin=abc123", "hash_user_pin=yes"}, Md5(pin), pin},
        {{"user_pin=abc123", "option_version=1"}, Md5(pin), pin},
        {{"user_pin=abc123", "hash_so_pin=yes"}, pin, Md5(pin)}, // the SO option leaves the user PIN alone
        {{"user_pin=" + std::string(32, '7')}, ByteString(32, '7'), ByteString(31, '7')},
    };
    for (const Case& c : cases) {
        uint32_t slot = service.Provision(c.profile);
        DeviceServiceProcess::Channel channel(slot);
        PublicKey key = ReadTokenKey(channel);
        EXPECT_EQ(VerifyPin(channel, key, c.refused), HexBytes("63 C5")) << c.profile.back();
        EXPECT_EQ(VerifyPin(channel, key, c.accepted), HexBytes("90 00")) << c.profile.back();
    }
}

TEST_F(UserPin, SoPinByExternalAuthenticate)
{
    EXPECT_EQ(AuthenticateSo(*channel, kSoPin), HexBytes("90 00"));
    EXPECT_EQ(AuthenticateSo(*channel, Ascii("12345679")), HexBytes("90 00")) << "DES keys ignore the low bit of each byte";
    EXPECT_EQ(AuthenticateSo(*channel, Ascii("12345670")), HexBytes("63 C1"));
    EXPECT_EQ(channel->Exchange(HexBytes("10 F6 00 11 04")), HexBytes("01 02 01 00 90 00"));
    EXPECT_EQ(UserPinState(*channel), HexBytes("01 03 03 00 90 00")) << "the user PIN is apart";
    EXPECT_EQ(AuthenticateSo(*channel, kSoPin), HexBytes("90 00"));
    EXPECT_EQ(channel->Exchange(HexBytes("10 F6 00 11 04")), HexBytes("01 02 02 00 90 00"));

    ByteString challenge = Challenge(*channel);
    ByteString cryptogram = SoCryptogram(kSoPin, challenge);
    struct Case {
        ByteString command;
        const char* reply;
    } cases[] = {
        {HexBytes("00 82 00 00 04") + cryptogram, "90 00"},
        {HexBytes("00 82 00 00 04") + cryptogram, "69 85"}, // replayed
        {HexBytes("00 82 00 01 04") + cryptogram, "6A 88"}, // no unlock key on the token
        {HexBytes("00 82 01 00 04") + cryptogram, "6A 86"},
        {HexBytes("00 82 00 00 03 01 02 03"), "67 00"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(channel->Exchange(c.command), HexBytes(c.reply)) << HexText(c.command);

    ByteString shortChallenge = Challenge(*channel, 4);
    EXPECT_EQ(channel->Exchange(HexBytes("00 82 00 00 04") + SoCryptogram(kSoPin, shortChallenge + shortChallenge)),
              HexBytes("69 85"))
        << "the cryptogram needs an 8-byte challenge";

    EXPECT_EQ(AuthenticateSo(*channel, Ascii("0")), HexBytes("63 C1"));
    EXPECT_EQ(AuthenticateSo(*channel, Ascii("0")), HexBytes("63 C0"));
    EXPECT_EQ(AuthenticateSo(*channel, kSoPin), HexBytes("69 83"));
    EXPECT_EQ(channel->Exchange(HexBytes("10 F6 00 11 04")), HexBytes("01 02 00 01 90 00"));
}

TEST(PinCommands, SoPinKeyBlocks)
{
    DeviceServiceProcess service;
    const ByteString pin = Ascii("admin-pin");
    struct Case {
        std::vector<std::string> profile;
        ByteString key; // what the client turns into the key block
        const char* reply;
    } cases[] = {
        {{"so_pin=admin-pin", "hash_so_pin=yes"}, Md5(pin), "90 00"},
        {{"so_pin=admin-pin", "option_version=1"}, Md5(pin), "90 00"},
        {{"so_pin=admin-pin", "hash_so_pin=yes"}, pin, "63 C5"},
        {{"so_pin=0123456789ABCDEF"}, Ascii("0123456789ABCDEF"), "90 00"}, // 16 bytes: no padding
        {{"so_pin=0123456789ABCDEFG"}, Ascii("0123456789ABCDEF"), "69 84"}, // no key block holds 17 bytes
    };
    for (const Case& c : cases) {
        DeviceServiceProcess::Channel channel(service.Provision(c.profile));
        EXPECT_EQ(AuthenticateSo(channel, c.key), HexBytes(c.reply)) << c.profile.front() << " " << c.profile.back();
    }
}

// The service's whole output with --verbose while PINs are verified.
TEST(PinCommands, VerboseOutputNeverShowsPinsOrCipherTexts)
{
    char path[] = "/tmp/pin-output-XXXXXX";
    int file = ::mkstemp(path);
    ASSERT_GE(file, 0);
    int savedOut = ::dup(1);
    int savedErr = ::dup(2);
    ::dup2(file, 1);
    ::dup2(file, 2);
    ByteString challenge;
    ByteString cipher;
    {
        DeviceServiceProcess service("", true, {"--verbose"});
        uint32_t slot = service.Provision({"user_pin=43218765", "so_pin=87651234"});
        DeviceServiceProcess::Channel channel(slot);
        PublicKey key = ReadTokenKey(channel);
        challenge = Challenge(channel);
        cipher = Encrypt(key, Ascii("43218765") + challenge);
        channel.Exchange(VerifyCommand(cipher));
        VerifyPin(channel, key, Ascii("43218766"));
        AuthenticateSo(channel, Ascii("87651234"));
    }
    std::fflush(stdout);
    ::dup2(savedOut, 1);
    ::dup2(savedErr, 2);
    ::close(savedOut);
    ::close(savedErr);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    ::close(file);
    ::unlink(path);
    std::string output = text.str();
    for (char& ch : output)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    ASSERT_NE(output.find("8420 -> 9000"), std::string::npos) << output;
    for (const std::string& secret : {std::string("43218765"), std::string("87651234"), HexText(Ascii("43218765")),
                                      HexText(Ascii("87651234")), HexText(challenge),
                                      HexText(ByteString(cipher.begin(), cipher.begin() + 8))}) {
        std::string plain;
        for (char ch : secret)
            if (ch != ' ')
                plain += ch;
        EXPECT_EQ(output.find(secret), std::string::npos) << secret;
        EXPECT_EQ(output.find(plain), std::string::npos) << plain;
    }
}

} // namespace
