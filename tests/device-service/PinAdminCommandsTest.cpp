// The virtual token's PIN change, SO PIN change, reload, initialisation and
// unlock-key commands on the bytes a client sends, with the protections
// built here with OpenSSL: the token takes the right ones, refuses wrong
// PINs, keys and MACs with the usual status words, counts the tries, and
// keeps what it changed across a restart.
#include "DeviceServiceProcess.h"
#include "PinClient.h"
#include "ServiceBytes.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <dirent.h>
#include <memory>
#include <string>

namespace {

using namespace test;

const ByteString kFactoryPin = Ascii("60913520");
const ByteString kSoPin = Ascii("12345678");
const ByteString kNewPin = Ascii("k7Pq2mZ9");
const ByteString kTransportSeed = Ascii("MPHVX unlock-key transport, version 1");

ByteString Slice(const ByteString& bytes, size_t from, size_t count)
{
    return ByteString(bytes.begin() + long(from), bytes.begin() + long(from + count));
}

// Two-key triple DES, zero IV.
ByteString TripleDes(bool cbc, bool padding, const ByteString& key, const ByteString& data)
{
    std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    const unsigned char iv[8] = {};
    ByteString out(data.size() + 8);
    int first = 0, last = 0;
    if (EVP_EncryptInit_ex(ctx.get(), cbc ? EVP_des_ede_cbc() : EVP_des_ede_ecb(), nullptr, key.data(), iv) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), padding ? 1 : 0) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out.data(), &first, data.data(), int(data.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out.data() + first, &last) != 1)
        throw std::runtime_error("cannot encrypt");
    out.resize(size_t(first + last));
    return out;
}

ByteString Block(ByteString pin, unsigned char pad)
{
    pin.resize(16, pad);
    return pin;
}

uint16_t Crc16(const ByteString& data)
{
    uint16_t crc = 0;
    for (unsigned char byte : data) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
    }
    return crc;
}

ByteString Poll(DeviceServiceProcess::Channel& channel) { return channel.Exchange(HexBytes("FD 00 00 00 00")); }

// 84 24: old PIN, 00, new PIN and the challenge under the token key.
ByteString ChangeCommand(DeviceServiceProcess::Channel& channel, const PublicKey& key, const ByteString& oldPin,
                         const ByteString& newPin)
{
    ByteString cipher = Encrypt(key, oldPin + ByteString{0x00} + newPin + Challenge(channel));
    return HexBytes("84 24 00 00") + ByteString{uint8_t(cipher.size())} + cipher;
}

// 84 D4 01 01: the new SO block under the old one, and the retail MAC.
ByteString SoChangeCommand(const ByteString& oldPin, const ByteString& newPin, const ByteString& challenge)
{
    ByteString key = Block(oldPin, 0x5A);
    ByteString cipher = TripleDes(false, false, key, ByteString{0x10} + Block(newPin, 0x5A) +
                                                         HexBytes("80 00 00 00 00 00 00"));
    ByteString header = HexBytes("84 D4 01 01 1C");
    ByteString input = header + cipher + HexBytes("80 00 00");
    for (size_t i = 0; i < 4; ++i)
        input[i] ^= challenge[i];
    ByteString half = Slice(key, 0, 8) + Slice(key, 0, 8);
    ByteString chain(8, 0);
    for (size_t at = 0; at < input.size(); at += 8) {
        for (size_t i = 0; i < 8; ++i)
            chain[i] ^= input[at + i];
        chain = TripleDes(false, false, at + 8 == input.size() ? key : half, chain);
    }
    return header + cipher + Slice(chain, 0, 4);
}

ByteString ReloadCommand(const ByteString& soPin, const ByteString& newPin, const ByteString& challenge)
{
    const ByteString mask = HexBytes("5E 17 A2 C9 04 7B 3D F6 5E 17 A2 C9 04 7B 3D F6");
    ByteString block = Block(newPin, 0xFF);
    for (size_t i = 0; i < 16; ++i)
        block[i] ^= mask[i] ^ challenge[i % 8];
    ByteString cryptogram = Slice(TripleDes(false, false, Block(soPin, 0x5A), challenge), 0, 4);
    return HexBytes("80 5E 00 00 14") + cryptogram + block;
}

// The unlock-key commands: secret and CRC (challenge over the first 8
// bytes) under triple DES CBC, then the MAC over header, cipher text and 80.
ByteString UnlockKeyCommand(const ByteString& header, const ByteString& secret, const ByteString& key,
                            const ByteString& challenge, bool macWithChallenge)
{
    uint16_t crc = Crc16(secret);
    ByteString plain = secret + ByteString{uint8_t(crc >> 8), uint8_t(crc)};
    for (size_t i = 0; i < 8; ++i)
        plain[i] ^= challenge[i];
    ByteString cipher = TripleDes(true, true, key, plain);
    ByteString input = header + cipher + ByteString{0x80};
    if (macWithChallenge)
        for (size_t i = 0; i < 8; ++i)
            input[i] ^= challenge[i];
    ByteString mac = TripleDes(true, false, key, input);
    return header + cipher + Slice(mac, mac.size() - 8, 4);
}

ByteString WriteUnlockKey(DeviceServiceProcess::Channel& channel, const ByteString& key, bool macWithChallenge = false)
{
    return channel.Exchange(UnlockKeyCommand(HexBytes("84 D4 11 01 00 00 1C"), Md5(key), Md5(kTransportSeed),
                                             Challenge(channel), macWithChallenge));
}

ByteString Unlock(DeviceServiceProcess::Channel& channel, const ByteString& key, bool macWithChallenge = false)
{
    return channel.Exchange(
        UnlockKeyCommand(HexBytes("84 D4 10 00 00 00 14"), kFactoryPin, Md5(key), Challenge(channel), macWithChallenge));
}

struct PinAdmin : ::testing::Test {
    DeviceServiceProcess service;
};

TEST_F(PinAdmin, UserPinChangeWaitsForTheButtonAndCountsTries)
{
    uint32_t slot = service.Provision({"user_pin_tries=3"});
    DeviceServiceProcess::Channel channel(slot);
    PublicKey key = ReadTokenKey(channel);

    // Wrong old PIN: compared when the button confirms, one try less.
    EXPECT_EQ(channel.Exchange(ChangeCommand(channel, key, kSoPin, kNewPin)), HexBytes("90 01"));
    EXPECT_EQ(Poll(channel), HexBytes("63 C2"));
    // Cancelled: nothing compared, nothing changed.
    service.SetButton(slot, "cancel");
    EXPECT_EQ(channel.Exchange(ChangeCommand(channel, key, kFactoryPin, kNewPin)), HexBytes("90 01"));
    EXPECT_EQ(Poll(channel), HexBytes("90 0C"));
    service.SetButton(slot, "confirm");
    EXPECT_EQ(DataOf(UserPinState(channel)), HexBytes("01 03 02 00"));

    uint64_t before = StatusTime(slot);
    ByteString command = ChangeCommand(channel, key, kFactoryPin, kNewPin);
    EXPECT_EQ(channel.Exchange(command), HexBytes("90 01"));
    EXPECT_EQ(Poll(channel), HexBytes("90 00"));
    EXPECT_GT(StatusTime(slot), before);
    EXPECT_EQ(DataOf(UserPinState(channel)), HexBytes("00 03 03 00")) << "no factory PIN, every try back";
    EXPECT_EQ(channel.Exchange(command), HexBytes("69 85")) << "a replayed command finds no challenge";

    // Refused before the button: no challenge, a cipher text of another
    // length, a new PIN the token cannot keep.
    EXPECT_EQ(channel.Exchange(HexBytes("84 24 00 00 80") + ByteString(128, 0x11)), HexBytes("69 85"));
    EXPECT_EQ(channel.Exchange(HexBytes("84 24 00 00 04 01 02 03 04")), HexBytes("67 00"));
    EXPECT_EQ(channel.Exchange(ChangeCommand(channel, key, kNewPin, Ascii(std::string(40, 'a')))), HexBytes("90 01"));
    EXPECT_EQ(Poll(channel), HexBytes("6A 80"));

    service.Restart();
    DeviceServiceProcess::Channel again(slot);
    EXPECT_EQ(VerifyPin(again, key, kNewPin), HexBytes("90 00")) << "the new PIN is stored with the token";
    EXPECT_EQ(VerifyPin(again, key, kFactoryPin), HexBytes("63 C2"));
}

TEST_F(PinAdmin, SoPinChangeChecksTheMac)
{
    uint32_t slot = service.Provision({"so_pin_tries=3"});
    DeviceServiceProcess::Channel channel(slot);
    const ByteString newSo = Ascii("Adm1nS0p");

    ByteString tampered = SoChangeCommand(kSoPin, newSo, Challenge(channel, 4));
    tampered.back() ^= 0x01;
    EXPECT_EQ(channel.Exchange(tampered), HexBytes("63 C2")) << "a wrong MAC is a wrong SO PIN";
    EXPECT_EQ(channel.Exchange(SoChangeCommand(Ascii("87654321"), newSo, Challenge(channel, 4))), HexBytes("63 C1"));
    EXPECT_EQ(channel.Exchange(SoChangeCommand(kSoPin, newSo, Challenge(channel, 8))), HexBytes("69 85"))
        << "the MAC takes a 4-byte challenge";
    EXPECT_EQ(channel.Exchange(HexBytes("84 D4 01 01 04 01 02 03 04")), HexBytes("67 00"));

    ByteString good = SoChangeCommand(kSoPin, newSo, Challenge(channel, 4));
    EXPECT_EQ(channel.Exchange(good), HexBytes("90 00"));
    EXPECT_EQ(channel.Exchange(good), HexBytes("69 85")) << "a replayed change finds no challenge";
    EXPECT_EQ(AuthenticateSo(channel, newSo), HexBytes("90 00"));
    EXPECT_EQ(AuthenticateSo(channel, kSoPin), HexBytes("63 C2"));

    // Locked: even the right MAC is refused.
    EXPECT_EQ(AuthenticateSo(channel, kSoPin), HexBytes("63 C1"));
    EXPECT_EQ(AuthenticateSo(channel, kSoPin), HexBytes("63 C0"));
    EXPECT_EQ(channel.Exchange(SoChangeCommand(newSo, kSoPin, Challenge(channel, 4))), HexBytes("69 83"));
}

TEST_F(PinAdmin, ReloadNeedsTheSoPin)
{
    uint32_t slot = service.Provision({"user_pin_tries=2"});
    DeviceServiceProcess::Channel channel(slot);
    PublicKey key = ReadTokenKey(channel);
    EXPECT_EQ(VerifyPin(channel, key, kNewPin), HexBytes("63 C1"));
    EXPECT_EQ(VerifyPin(channel, key, kNewPin), HexBytes("63 C0"));

    EXPECT_EQ(channel.Exchange(ReloadCommand(Ascii("87654321"), kNewPin, Challenge(channel))), HexBytes("63 C5"));
    Challenge(channel, 4);
    EXPECT_EQ(channel.Exchange(ReloadCommand(kSoPin, kNewPin, ByteString(8, 0))), HexBytes("69 85"))
        << "the cryptogram needs an 8-byte challenge";
    EXPECT_EQ(channel.Exchange(ReloadCommand(kSoPin, kNewPin, Challenge(channel))), HexBytes("90 00"));
    EXPECT_EQ(DataOf(UserPinState(channel)), HexBytes("00 02 02 00"));
    EXPECT_EQ(AuthenticateSo(channel, kSoPin), HexBytes("90 00")) << "the SO tries are back";
    EXPECT_EQ(VerifyPin(channel, key, kNewPin), HexBytes("90 00"));
}

TEST_F(PinAdmin, UnlockKeyWriteAndUnlock)
{
    for (bool macSwitch : {false, true}) {
        SCOPED_TRACE(macSwitch ? "MAC over the challenge" : "MAC without the challenge");
        uint32_t slot = service.Provision({"user_pin_tries=2", macSwitch ? "unlock_key_mac=1" : "unlock_key_mac=0"});
        DeviceServiceProcess::Channel channel(slot);
        PublicKey key = ReadTokenKey(channel);
        const ByteString unlockKey = Ascii("the unlock key");

        EXPECT_EQ(channel.Exchange(HexBytes("10 F6 01 11 04")), HexBytes("01 06 06 00 90 00")) << "none written";
        EXPECT_EQ(Unlock(channel, unlockKey, macSwitch), HexBytes("6A 88"));
        EXPECT_EQ(WriteUnlockKey(channel, unlockKey, !macSwitch), HexBytes("69 88")) << "MAC over the wrong input";
        ByteString wrongTransport = UnlockKeyCommand(HexBytes("84 D4 11 01 00 00 1C"), Md5(unlockKey),
                                                     Md5(Ascii("another transport key")), Challenge(channel), macSwitch);
        EXPECT_EQ(channel.Exchange(wrongTransport), HexBytes("69 88"));
        EXPECT_EQ(WriteUnlockKey(channel, unlockKey, macSwitch), HexBytes("90 00"));
        EXPECT_EQ(channel.Exchange(HexBytes("10 F6 01 11 04")), HexBytes("00 06 06 00 90 00"));

        EXPECT_EQ(VerifyPin(channel, key, kNewPin), HexBytes("63 C1"));
        EXPECT_EQ(VerifyPin(channel, key, kNewPin), HexBytes("63 C0"));
        EXPECT_EQ(Unlock(channel, Ascii("wrong key"), macSwitch), HexBytes("63 C5"));
        EXPECT_EQ(Unlock(channel, unlockKey, macSwitch), HexBytes("90 00"));
        EXPECT_EQ(DataOf(UserPinState(channel)), HexBytes("01 02 02 00"));
        EXPECT_EQ(VerifyPin(channel, key, kFactoryPin), HexBytes("90 00"));
        EXPECT_EQ(channel.Exchange(HexBytes("84 D4 10 00 14") + ByteString(20, 0)), HexBytes("67 00"))
            << "only the extended form";
    }
}

TEST_F(PinAdmin, InitialisationNeedsTheSoPinWhenTheOptionsSaySo)
{
    uint32_t slot = service.Provision({"option_flags=0x0C"});
    DeviceServiceProcess::Channel channel(slot);
    PublicKey key = ReadTokenKey(channel);
    // A key pair and a directory entry that initialising must take away.
    ASSERT_EQ(StatusOf(channel.Exchange(HexBytes("E0 46 03 01 02 01 10"))), 0x9000);
    ASSERT_EQ(StatusOf(channel.Exchange(HexBytes("00 A4 00 00 02 A3 12"))), 0x9000);
    ASSERT_EQ(StatusOf(channel.Exchange(HexBytes("00 D6 00 00 04 01 02 03 04"))), 0x9000);

    auto initialise = [&](const ByteString& pin) {
        ByteString cipher = Encrypt(key, pin + Challenge(channel));
        return channel.Exchange(HexBytes("E0 F0 00 00") + ByteString{uint8_t(cipher.size())} + cipher);
    };
    EXPECT_EQ(initialise(kNewPin), HexBytes("69 82")) << "the SO PIN was not checked";
    EXPECT_EQ(AuthenticateSo(channel, Ascii("87654321")), HexBytes("63 C5"));
    EXPECT_EQ(initialise(kNewPin), HexBytes("69 82"));
    EXPECT_EQ(AuthenticateSo(channel, kSoPin), HexBytes("90 00"));
    EXPECT_EQ(initialise(Ascii(std::string(33, 'x'))), HexBytes("6A 80"));
    EXPECT_EQ(initialise(kNewPin), HexBytes("90 01"));
    EXPECT_EQ(Poll(channel), HexBytes("90 00"));

    EXPECT_EQ(VerifyPin(channel, key, kNewPin), HexBytes("90 00"));
    EXPECT_EQ(DataOf(UserPinState(channel)), HexBytes("01 06 06 00"));
    EXPECT_EQ(AuthenticateSo(channel, kSoPin), HexBytes("90 00")) << "the SO PIN stays";
    EXPECT_EQ(StatusOf(channel.Exchange(HexBytes("00 A4 00 00 02 A3 12"))), 0x9000);
    EXPECT_EQ(DataOf(channel.Exchange(HexBytes("00 B0 00 00 04"))), HexBytes("00 00 00 00"));
    EXPECT_EQ(channel.Exchange(HexBytes("E0 B4 01 01 02 20 00")), HexBytes("6A 88")) << "the key pair is gone";
    DIR* keys = opendir((service.StateDir() + "/tokens/" + std::to_string(slot) + "/keys").c_str());
    ASSERT_NE(keys, nullptr);
    int files = 0;
    while (dirent* entry = readdir(keys))
        files += entry->d_name[0] != '.';
    closedir(keys);
    EXPECT_EQ(files, 1) << "only the token's own key is left on disk";
}

TEST_F(PinAdmin, UnlockKeyAuthenticatesForInitialisation)
{
    uint32_t slot = service.Provision({"option_flags=0x1C"});
    DeviceServiceProcess::Channel channel(slot);
    const ByteString unlockKey = Ascii("the unlock key");
    EXPECT_EQ(channel.Exchange(HexBytes("00 82 00 01 04") + SoCryptogram(Md5(unlockKey), Challenge(channel))),
              HexBytes("6A 88"))
        << "no unlock key yet";
    ASSERT_EQ(WriteUnlockKey(channel, unlockKey), HexBytes("90 00"));
    EXPECT_EQ(channel.Exchange(HexBytes("00 82 00 01 04") + SoCryptogram(Md5(kSoPin), Challenge(channel))),
              HexBytes("63 C5"));
    EXPECT_EQ(channel.Exchange(HexBytes("00 82 00 01 04") + SoCryptogram(Md5(unlockKey), Challenge(channel))),
              HexBytes("90 00"));

    PublicKey key = ReadTokenKey(channel);
    ByteString cipher = Encrypt(key, kNewPin + Challenge(channel));
    EXPECT_EQ(channel.Exchange(HexBytes("E0 F0 00 00") + ByteString{uint8_t(cipher.size())} + cipher),
              HexBytes("90 01"));
    EXPECT_EQ(Poll(channel), HexBytes("90 00"));
    EXPECT_EQ(VerifyPin(channel, key, kNewPin), HexBytes("90 00"));
}

} // namespace
