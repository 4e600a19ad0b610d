// Token commands of the virtual tokens against the real daemon: the file
// commands, the information and settings commands and the device signature.
#include "DeviceServiceProcess.h"
#include "ServiceBytes.h"

#include "RsaKey.h"
#include "TokenState.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

using namespace test;

std::string Text(const ByteString& bytes, size_t offset, size_t length)
{
    return std::string(bytes.begin() + offset, bytes.begin() + offset + length);
}

ByteString Read(DeviceServiceProcess::Channel& channel, const char* file, size_t length)
{
    EXPECT_EQ(channel.Exchange(HexBytes(std::string("00 A4 00 00 02 ") + file)), HexBytes("90 00")) << file;
    ByteString command = length <= 255 ? HexBytes("00 B0 00 00") + ByteString{static_cast<unsigned char>(length)}
                                       : HexBytes("00 B0 00 00 00") + ByteString{static_cast<unsigned char>(length >> 8),
                                                                                 static_cast<unsigned char>(length)};
    ByteString reply = channel.Exchange(command);
    EXPECT_EQ(StatusOf(reply), 0x9000) << file;
    return DataOf(reply);
}

TEST(TokenCommands, InformationBlockAndFilesFollowTheProfile)
{
    DeviceServiceProcess service;
    uint32_t slot = service.Provision({"serial=SN-0001", "serial2=0000000000000000", "serial3=SN-0003",
                                       "model_code=193V", "algorithm_translation=1", "param303=7",
                                       "label=Branch token", "public_memory=8192", "private_memory=8192",
                                       "key_slots=8", "display_variant=9365", "hash_user_pin=yes",
                                       "unlock_key_mac=1", "files=A310 A311 A312 A313 A314 A316 5031"});
    ByteString info = DataOf(DeviceServiceProcess::Exchange(slot, HexBytes("F0 F6 00 00 00")));
    ASSERT_EQ(info.size(), 128u);
    EXPECT_EQ(Text(info, 4, 4), "193V");
    EXPECT_EQ(Text(info, 20, 16), std::string("SN-0001") + std::string(9, '\0'));
    EXPECT_EQ(Text(info, 36, 16), "0000000000000000");
    EXPECT_EQ(Text(info, 52, 16), std::string("SN-0003") + std::string(9, '\0'));
    EXPECT_EQ(info[78], 1);
    EXPECT_EQ(info[80], 7);

    DeviceServiceProcess::Channel channel(slot);
    ByteString options = Read(channel, "A3 10", 18);
    EXPECT_EQ(options[2], 0x00);
    EXPECT_EQ(options[3], 0x00);
    EXPECT_EQ(Text(options, 4, 4), "9365");
    EXPECT_EQ(options[8], 8);
    EXPECT_EQ(options[11], 0x24) << "extended algorithms and the hashed user PIN";
    EXPECT_EQ(options[15], 1);

    ByteString tokenInfo = Read(channel, "A3 11", 184);
    EXPECT_EQ(Text(tokenInfo, 4, 32), "Branch token" + std::string(20, ' '));
    EXPECT_EQ(Text(tokenInfo, 84, 16), "SN-0001" + std::string(9, ' '));
    EXPECT_EQ(Le32(tokenInfo.data() + 100), 0x40Du);
    EXPECT_EQ(Le32(tokenInfo.data() + 128), 8192u);
    EXPECT_EQ(Le32(tokenInfo.data() + 136), 8192u);

    EXPECT_EQ(Read(channel, "A3 12", 228), ByteString(228, 0)) << "a fresh, empty directory";
    EXPECT_EQ(Read(channel, "A3 16", 1024).size(), 1024u);
    // "193V" tokens use 128-byte blocks split at 24: 192 public and 64 private blocks.
    EXPECT_EQ(channel.Exchange(HexBytes("00 A4 00 00 02 A3 14")), HexBytes("90 00"));
    EXPECT_EQ(StatusOf(channel.Exchange(HexBytes("00 B0 5F FF 01"))), 0x9000);
    EXPECT_EQ(channel.Exchange(HexBytes("00 B0 60 00 01")), HexBytes("6B 00"));
    EXPECT_EQ(channel.Exchange(HexBytes("00 A4 00 00 02 50 31")), HexBytes("90 00"));

    uint32_t plain = service.Provision();
    EXPECT_EQ(DeviceServiceProcess::Exchange(plain, HexBytes("00 A4 00 00 02 50 31")), HexBytes("6A 82"))
        << "5031 only where the profile has it";
}

TEST(TokenCommands, PinStates)
{
    DeviceServiceProcess service;
    uint32_t slot = service.Provision({"user_pin_tries=3", "so_pin_tries=10"});
    struct Case {
        const char* command;
        const char* reply;
    } cases[] = {
        {"10 F6 00 10 04", "01 03 03 00 90 00"}, // factory PIN set, 3 of 3 tries
        {"10 F6 00 10 00", "01 03 03 00 90 00"}, // Le 00: the whole state
        {"10 F6 00 11 04", "01 0A 0A 00 90 00"},
        {"10 F6 00 10 02", "67 00"},
        {"10 F6 00 12 04", "6A 86"},
        {"10 F6 01 10 04", "6A 86"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DeviceServiceProcess::Exchange(slot, HexBytes(c.command)), HexBytes(c.reply)) << c.command;
}

TEST(TokenCommands, SelectReadAndUpdateInShortAndExtendedForms)
{
    DeviceServiceProcess service;
    uint32_t slot = service.Provision(); // 256-byte blocks: A314 holds 136 blocks (34816 bytes)
    DeviceServiceProcess::Channel channel(slot);
    struct Step {
        const char* command;
        const char* reply;
    } steps[] = {
        {"00 B0 00 00 04", "69 86"},                // nothing selected yet
        {"00 A4 00 00 02 12 34", "6A 82"},          // no such file
        {"00 A4 00 00 01 A3", "67 00"},
        {"00 A4 04 00 02 A3 12", "6A 86"},
        {"00 A4 00 00 02 DD FF", "90 00"},          // DF20: a folder
        {"00 B0 00 00 04", "69 86"},
        {"00 A4 00 00 02 00 00", "90 00"},          // 0000 is A312
        {"00 D6 00 02 03 01 02 03", "90 00"},
        {"00 B0 00 00 06", "00 00 01 02 03 00 90 00"},
        {"00 B0 00 E2 04", "00 00 62 82"},          // Le beyond the end: what there is
        {"00 B0 00 E4 01", "6B 00"},                // 228: the end
        {"00 D6 00 E2 04 01 02 03 04", "6A 84"},    // files do not grow
        {"00 D6 00 E4 01 01", "6B 00"},
        {"00 D6 00 00 04", "67 00"},                // no data
        {"00 B0 00 00 02 AA BB 04", "67 00"},       // READ with data
        {"00 B0 00 00", "67 00"},                   // READ without Le
        {"00 B0 00 00 00 40 00", "67 00"},          // Le beyond one reply
        {"00 A4 00 00 02 A3 10", "90 00"},
        {"00 B0 00 00 00 00 00", ""},               // extended Le 0000: to the end
    };
    for (const Step& s : steps) {
        ByteString reply = channel.Exchange(HexBytes(s.command));
        if (*s.reply)
            EXPECT_EQ(reply, HexBytes(s.reply)) << s.command;
        else
            EXPECT_EQ(reply.size(), 32u + 2) << s.command;
    }

    // Extended UPDATE and READ past offset 32767 of the public block file.
    ByteString data(300);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i * 7);
    ASSERT_EQ(channel.Exchange(HexBytes("00 A4 00 00 02 A3 14")), HexBytes("90 00"));
    EXPECT_EQ(channel.Exchange(HexBytes("00 D6 80 00 00 01 2C") + data), HexBytes("90 00"));
    EXPECT_EQ(channel.Exchange(HexBytes("00 B0 80 00 00 01 2C")), data + HexBytes("90 00"));
    EXPECT_EQ(channel.Exchange(HexBytes("00 B0 80 00 00 00 01 AA 01 2C")), HexBytes("67 00")) << "READ takes no data";

    service.Restart();
    DeviceServiceProcess::Channel again(slot);
    ASSERT_EQ(again.Exchange(HexBytes("00 A4 00 00 02 A3 14")), HexBytes("90 00"));
    EXPECT_EQ(again.Exchange(HexBytes("00 B0 80 00 00 01 2C")), data + HexBytes("90 00")) << "written data survives a restart";
}

TEST(TokenCommands, UnknownAndMalformedCommands)
{
    DeviceServiceProcess service;
    uint32_t slot = service.Provision();
    struct Case {
        const char* command;
        const char* reply;
    } cases[] = {
        {"80 CA 00 00 00", "6E 00"},       // a class the token does not know
        {"00 CA 00 00 00", "6D 00"},       // an instruction it does not know
        {"F0 F6 00 01 00", "6A 86"},
        {"F0 F6 00 00", "67 00"},          // no Le
        {"F0 FD 09 09 02", "6A 86"},       // no such setting
        {"F0 FD 00 00 01", "67 00"},
        {"F0 FE 00 01 02 01 02", "67 00"},
        {"F0 F2 00 00 03 00 00 01", "67 00"},
        {"E4 26 00 00", "67 00"},
        {"E0 22 41 E8 03 1C 20 01", "6A 80"},
        {"00 A4 00 00 00 00 03 3F 00 00", "67 00"}, // extended Lc 3 for a 2-byte file id
    };
    for (const Case& c : cases)
        EXPECT_EQ(DeviceServiceProcess::Exchange(slot, HexBytes(c.command)), HexBytes(c.reply)) << c.command;
}

TEST(TokenCommands, KeyTypesAndDeviceQuery)
{
    DeviceServiceProcess service;
    uint32_t slot = service.Provision();
    EXPECT_EQ(DeviceServiceProcess::Exchange(slot, HexBytes("F0 F8 00 00 0A DF 20 00 00 00 00 20 00 00 00")),
              HexBytes("4B 54 01 10 01") + ByteString(16, 0) + HexBytes("90 00"))
        << "16 empty key slots and an RSA-1024 device key";
    EXPECT_EQ(DeviceServiceProcess::Exchange(slot, HexBytes("F0 F8 00 00 0A DF 21 00 00 00 00 20 00 00 00")),
              HexBytes("6A 80"));
    EXPECT_EQ(DeviceServiceProcess::Exchange(slot, HexBytes("F0 F8 00 02 03 01 02 03")), HexBytes("01 02 03 90 00"));
    ByteString longest = HexBytes("F0 F8 00 02 FF") + ByteString(255, 0x42);
    EXPECT_EQ(DeviceServiceProcess::Exchange(slot, longest), ByteString(255, 0x42) + HexBytes("90 00"));
}

TEST(TokenCommands, SettingsAndStoredDataPersistAcrossRestarts)
{
    DeviceServiceProcess service;
    uint32_t slot = service.Provision({"setting.0101=ABCD"});
    uint64_t status = Be64(DeviceServiceProcess::Exchange(slot, HexBytes("11 11 0A")).data());
    struct Write {
        const char* command;
    } writes[] = {
        {"F0 FE 00 01 01 05"},
        {"F0 FE 00 02 01 01"},
        {"F0 F2 00 00 04 00 00 00 09"},
        {"F0 F2 00 05 08 80 01 02 03 04 05 06 07"},
        {"E4 26 00 00 04 CA FE BA BE"},
    };
    for (const Write& w : writes)
        EXPECT_EQ(DeviceServiceProcess::Exchange(slot, HexBytes(w.command)), HexBytes("90 00")) << w.command;
    EXPECT_GT(Be64(DeviceServiceProcess::Exchange(slot, HexBytes("11 11 0A")).data()), status);

    service.Restart();
    struct Read {
        const char* command;
        const char* reply;
    } reads[] = {
        {"F0 FD 00 00 02", "05 01 90 00"},
        {"F0 FD 01 01 02", "AB CD 90 00"},
        {"F0 FD 01 02 02", "00 00 90 00"},
        {"F0 FD 02 00 04", "00 00 00 09 90 00"},
        {"F0 FD 02 05 00", "80 01 02 03 04 05 06 07 90 00"},
    };
    for (const Read& r : reads)
        EXPECT_EQ(DeviceServiceProcess::Exchange(slot, HexBytes(r.command)), HexBytes(r.reply)) << r.command;
    service.Stop();
    devsvc::TokenState state = devsvc::TokenState::Load(service.StateDir() + "/tokens/" + std::to_string(slot));
    EXPECT_EQ(state.storedData, HexBytes("CA FE BA BE"));
}

class DeviceSignature : public ::testing::Test {
protected:
    void SetUp() override
    {
        slot = service.Provision();
        devsvc::TokenState state =
            devsvc::TokenState::Load(service.StateDir() + "/tokens/" + std::to_string(slot));
        key = devsvc::RsaKey::FromPem(state.keys.at(0x1B));
        ASSERT_TRUE(key);
        ASSERT_EQ(key->Bits(), 1024);
    }
    ByteString Sign(const ByteString& command)
    {
        DeviceServiceProcess::Channel channel(slot);
        EXPECT_EQ(channel.Exchange(HexBytes("E0 22 41 E8 03 1C 20 00")), HexBytes("90 00"));
        return channel.Exchange(command);
    }

    DeviceServiceProcess service;
    uint32_t slot = 0;
    std::optional<devsvc::RsaKey> key;
};

TEST_F(DeviceSignature, DigestsAndSignsInShortAndExtendedForms)
{
    ByteString message(251, 0x31);
    ByteString reply = Sign(HexBytes("E0 2A C6 C0 FE 02 07 22") + message); // Lc 254: SHA-256
    ASSERT_EQ(StatusOf(reply), 0x9000);
    EXPECT_TRUE(key->VerifyMessage("SHA256", message, DataOf(reply)));

    ByteString longer(252, 0x32);
    reply = Sign(HexBytes("E0 2A C6 C0 00 00 FF 02 07 20") + longer); // extended Lc: SHA-1
    ASSERT_EQ(StatusOf(reply), 0x9000);
    EXPECT_TRUE(key->VerifyMessage("SHA1", longer, DataOf(reply)));
    EXPECT_FALSE(key->VerifyMessage("SHA1", message, DataOf(reply)));
}

TEST_F(DeviceSignature, PreparedDataIsSignedAsGiven)
{
    ByteString block(40, 0x5A);
    ByteString reply = Sign(HexBytes("E0 2A C6 C0 2B 02 07 00") + block);
    ASSERT_EQ(StatusOf(reply), 0x9000);
    EXPECT_EQ(DataOf(reply), *key->SignRaw(block)) << "PKCS#1 v1.5 signatures are deterministic";
    EXPECT_EQ(Sign(HexBytes("E0 2A C6 C0 7A 02 07 00") + ByteString(119, 1)), HexBytes("67 00"))
        << "more than the key size less 11 bytes";
}

TEST_F(DeviceSignature, RefusesWithoutEnvironmentAndUnknownAlgorithms)
{
    EXPECT_EQ(DeviceServiceProcess::Exchange(slot, HexBytes("E0 2A C6 C0 04 02 07 22 01")), HexBytes("69 85"))
        << "the environment belongs to the connection that chose it";
    EXPECT_EQ(Sign(HexBytes("E0 2A C6 C0 04 02 07 06 01")), HexBytes("6A 81"));
    EXPECT_EQ(Sign(HexBytes("E0 2A C6 C0 04 02 07 27 01")), HexBytes("6A 80"));
    EXPECT_EQ(Sign(HexBytes("E0 2A C6 C0 04 00 07 22 01")), HexBytes("6A 80"));
    EXPECT_EQ(Sign(HexBytes("E0 2A C6 C0 02 02 07")), HexBytes("67 00"));
}

TEST(TokenCommands, UnpluggedSlotAnswersTokenAbsentToEverything)
{
    DeviceServiceProcess service;
    uint32_t slot = service.Provision();
    DeviceServiceProcess::Channel kept(slot);
    ASSERT_EQ(kept.Exchange(HexBytes("00 A4 00 00 02 A3 10")), HexBytes("90 00"));

    service.Unplug(slot);
    for (const char* command : {"F0 F6 00 00 00", "00 A4 00 00 02 A3 10", "11 11 08", "11 11 0C", "FF", "00 B0"})
        EXPECT_EQ(DeviceServiceProcess::Exchange(slot, HexBytes(command)), HexBytes("80 10 00 2E FF FF")) << command;
    EXPECT_EQ(kept.Exchange(HexBytes("00 B0 00 00 02")), HexBytes("80 10 00 2E FF FF"));

    service.Plug(slot);
    EXPECT_EQ(kept.Exchange(HexBytes("00 B0 00 00 02")), HexBytes("69 86")) << "a re-plugged token forgot the selection";
    EXPECT_EQ(StatusOf(DeviceServiceProcess::Exchange(slot, HexBytes("F0 F6 00 00 00"))), 0x9000);
}

} // namespace
