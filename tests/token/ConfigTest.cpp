// Loading the device configuration record: what lands where, the serial
// rule, the hashed-PIN switch, and tokens with missing files.
#include "KavixToken.h"
#include "ScriptedToken.h"
#include "VYRException.h"

#include <gtest/gtest.h>

using namespace Kavix;
using test::HexBytes;
using test::ScriptedService;
using test::ScriptedToken;

namespace {

std::string Field(const _S_DEV_CONFIG& record, uint32_t offset, size_t size)
{
    return std::string(reinterpret_cast<const char*>(&record) + offset, size);
}

struct Config : ::testing::Test {
    ScriptedToken token;
    _S_DEV_CONFIG record{};
    int64_t Load()
    {
        ScriptedService service(ScriptedService::SlotPath(1), [this](const test::Bytes& c) { return token(c); });
        record = {};
        record.ulSize = sizeof(record);
        return KavixT_GetDeviceInfo(1, 0xE0000, &record);
    }
};

TEST_F(Config, FieldsLandAtTheirOffsets)
{
    token.SetText(token.info, 20, "SN00000000000001");
    token.SetText(token.info, 36, "SECOND0000000002");
    token.info[78] = 1;
    token.info[80] = 0x33;
    token.files[0xA310][8] = 16;
    token.files[0xA310][11] = 0x04;
    token.SetText(token.files[0xA311], 4, "My Token");
    token.files[0xA311][100] = 0x11;
    ASSERT_EQ(Load(), 0);
    EXPECT_EQ(Field(record, DevConfig::kSerial, 16), "SN00000000000001");
    EXPECT_EQ(Field(record, DevConfig::kSerial2, 16), "SECOND0000000002");
    EXPECT_EQ(Field(record, DevConfig::kTokenInfoSerial, 16), "SN00000000000001");
    EXPECT_EQ(*RecordAt(&record, DevConfig::kAlgTranslate), 1);
    EXPECT_EQ(*RecordAt(&record, DevConfig::kParam303), 0x33);
    EXPECT_EQ(*RecordAt(&record, DevConfig::kKeySlots), 16);
    EXPECT_EQ(*RecordAt(&record, DevConfig::kOptionFlags), 0x04);
    EXPECT_EQ(Field(record, 168, 8), "My Token");
    EXPECT_EQ(*RecordAt(&record, DevConfig::kTokenFlags), 0x11);
    EXPECT_EQ(test::Bytes(RecordAt(&record, DevConfig::kUserPinState), RecordAt(&record, DevConfig::kUserPinState) + 8),
              HexBytes("01 00 06 00 00 00 0A 00"));
}

TEST_F(Config, SerialRule)
{
    struct Case {
        const char* second;
        bool useThird;
    };
    for (const Case& c : {Case{"0000000000000000", true}, Case{"", true}, Case{"0000000000000001", false}}) {
        token = ScriptedToken();
        token.SetText(token.info, 20, "FIRST00000000001");
        token.SetText(token.info, 36, c.second);
        token.SetText(token.info, 52, "THIRD00000000003");
        ASSERT_EQ(Load(), 0);
        std::string expected = c.useThird ? "THIRD00000000003" : "FIRST00000000001";
        EXPECT_EQ(Field(record, DevConfig::kSerial, 16), expected) << c.second;
        EXPECT_EQ(Field(record, DevConfig::kTokenInfoSerial, 16), expected) << c.second;
    }
}

TEST_F(Config, OptionVersionSwitchesHashedPinsOn)
{
    token.files[0xA310][2] = 0x00;
    token.files[0xA310][3] = 0x01;
    ASSERT_EQ(Load(), 0);
    EXPECT_EQ(*RecordAt(&record, DevConfig::kOptionFlags) & 0x60, 0x60);
}

TEST_F(Config, MissingFiles)
{
    // Options that cannot be read after their SELECT: loads with them zero.
    token.answers["00 B0"] = "69 82";
    token.files[0xA311][20] = 0x77;
    ASSERT_EQ(Load(), 0);
    EXPECT_EQ(*RecordAt(&record, DevConfig::kTokenInfo + 20), 0);

    // A token without the options file throws from the SELECT.
    token = ScriptedToken();
    token.files.erase(0xA310);
    try {
        Load();
        FAIL() << "no exception";
    } catch (const CVYRException& e) {
        EXPECT_EQ(e.GetCode(), 0xE0E06A82);
    }
}

TEST_F(Config, FailuresAndOverlongReplies)
{
    token.answers["F0 F6"] = "69 85";
    EXPECT_EQ(Load(), 0xE0E06985);

    // The record holds an information block of up to 128 bytes; a longer
    // one is not cut but refused.
    token = ScriptedToken();
    token.answers["F0 F6"] = test::HexText(test::Bytes(128, 0x41)) + " 90 00";
    ASSERT_EQ(Load(), 0);
    EXPECT_EQ(*RecordAt(&record, 131), 0x41);
    EXPECT_EQ(*RecordAt(&record, DevConfig::kOptions), 0); // from A310
    token.answers["F0 F6"] = test::HexText(test::Bytes(129, 0x41)) + " 90 00";
    EXPECT_EQ(Load(), KAVIX_ERR_INVAILDDATA);

    // A PIN state reply of one byte fills one byte.
    token = ScriptedToken();
    token.answers["10 F6 00 10"] = "07 90 00";
    ASSERT_EQ(Load(), 0);
    EXPECT_EQ(test::Bytes(RecordAt(&record, DevConfig::kUserPinState), RecordAt(&record, DevConfig::kUserPinState) + 4),
              HexBytes("07 00 00 00"));

    EXPECT_THROW(KavixT_GetDeviceInfo(1, 0, nullptr), CVYRException);
}

TEST(DeviceInfo, AbsentTokenReportsItself)
{
    _S_DEV_CONFIG record{};
    EXPECT_EQ(KavixT_GetDeviceInfo(9, 0xE0000, &record), 0x8010002E);
}

} // namespace
