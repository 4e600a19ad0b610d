// The token core against the real device service with real virtual tokens:
// context and slots, device information as provisioned, settings that
// survive a restart, and a token pulled out while a caller waits.
#include "DeviceServiceProcess.h"
#include "KavixToken.h"
#include "VYRException.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <string>
#include <vector>

using namespace Kavix;
using test::DeviceServiceProcess;

namespace {

std::vector<uint32_t> Slots()
{
    uint32_t slots[128];
    uint32_t count = 128;
    EXPECT_EQ(KavixT_GetSlotList(1, slots, &count), 0);
    std::vector<uint32_t> list(slots, slots + count);
    std::sort(list.begin(), list.end());
    return list;
}

std::string Text(const _S_DEV_CONFIG& record, uint32_t offset, size_t size)
{
    return std::string(reinterpret_cast<const char*>(&record) + offset, size);
}

_S_DEV_CONFIG DeviceInfo(uint32_t slot, int64_t* result = nullptr)
{
    _S_DEV_CONFIG record{};
    record.ulSize = sizeof(record);
    int64_t rv = KavixT_GetDeviceInfo(slot, 0xE0000, &record);
    if (result)
        *result = rv;
    else
        EXPECT_EQ(rv, 0);
    return record;
}

TEST(DeviceService, ContextAndSlotListWithNoneOneAndSeveralTokens)
{
    DeviceServiceProcess service;
    uint32_t context = 0xFFFFFFFF;
    ASSERT_EQ(KavixT_ContextInit(&context), 0);
    EXPECT_TRUE(Slots().empty());

    uint32_t first = service.Provision();
    EXPECT_EQ(Slots(), std::vector<uint32_t>{first});
    uint32_t second = service.Provision();
    uint32_t third = service.Provision();
    std::vector<uint32_t> all{first, second, third};
    std::sort(all.begin(), all.end());
    EXPECT_EQ(Slots(), all);

    // A caller's room bounds what is written.
    uint32_t slots[4] = {0xEEEEEEEE, 0xEEEEEEEE, 0xEEEEEEEE, 0xEEEEEEEE};
    uint32_t count = 2;
    ASSERT_EQ(KavixT_GetSlotList(1, slots, &count), 0);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(slots[2], 0xEEEEEEEE);

    // Plugging in moved the event stream forward.
    uint32_t later = 0;
    ASSERT_EQ(KavixT_ContextInit(&later), 0);
    EXPECT_GT(later, context);
}

TEST(DeviceService, DeviceInformationIsWhatTheProfileSays)
{
    DeviceServiceProcess service;
    uint32_t slot = service.Provision({"serial=SN20261212000001", "serial2=0000000000000000",
                                       "serial3=TH20261212000003", "label=Payroll key", "key_slots=16",
                                       "option_version=1", "display_variant=9365", "param303=7"});
    _S_DEV_CONFIG record = DeviceInfo(slot);
    // The second serial is all zeros: the third is the token's serial.
    EXPECT_EQ(Text(record, DevConfig::kSerial, 16), "TH20261212000003");
    EXPECT_EQ(Text(record, DevConfig::kTokenInfoSerial, 16), "TH20261212000003");
    EXPECT_EQ(Text(record, 168, 11), "Payroll key");
    EXPECT_EQ(*RecordAt(&record, DevConfig::kKeySlots), 16);
    EXPECT_EQ(Text(record, DevConfig::kDisplayVariant, 4), "9365");
    EXPECT_EQ(*RecordAt(&record, DevConfig::kOptionFlags) & 0x60, 0x60); // option version 00 01
    EXPECT_EQ(*RecordAt(&record, DevConfig::kParam303), 7);
    EXPECT_NE(*RecordAt(&record, DevConfig::kUserPinState), 0) << "the factory PIN is still set";

    unsigned char name[256];
    uint32_t length = sizeof(name);
    ASSERT_EQ(KavixT_GetDevName(slot, name, &length), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(name), length), "MPHVX Virtual Token");
}

TEST(DeviceService, SettingsSurviveARestart)
{
    DeviceServiceProcess service;
    uint32_t slot = service.Provision();
    unsigned char label[32];
    std::memset(label, ' ', sizeof(label));
    std::memcpy(label, "Renamed token", 13);
    ASSERT_EQ(KavixT_ManTokenParam(slot, 1, label), 0);
    unsigned char value[4] = {0x11, 0x22, 0x33, 0x44};
    ASSERT_EQ(KavixT_ManTokenParam(slot, 2, value), 0);
    unsigned char on = 1;
    ASSERT_EQ(KavixT_ManTokenParam(slot, 8, &on), 0);
    unsigned char setting = 0x5A;
    ASSERT_EQ(KavixT_ManTokenParam(slot, 21, &setting), 0);

    service.Restart();

    _S_DEV_CONFIG record = DeviceInfo(slot);
    EXPECT_EQ(Text(record, 168, 32), std::string(reinterpret_cast<char*>(label), 32));
    EXPECT_EQ(Text(record, DevConfig::kParam2, 4), "\x11\x22\x33\x44");
    EXPECT_EQ(*RecordAt(&record, DevConfig::kParam8 + 1) & 1, 1);
    unsigned char read = 0;
    ASSERT_EQ(KavixT_ManTokenParam(slot, 23, &read), 0);
    EXPECT_EQ(read, 0x5A);
}

TEST(DeviceService, TokenSettingsAreaAndDeviceSignature)
{
    DeviceServiceProcess service;
    uint32_t slot = service.Provision({"setting.0101=ABCD"});
    unsigned char two[2] = {};
    ASSERT_EQ(KavixT_ManTokenParam(slot, 25, two), 0);
    EXPECT_EQ(two[0], 0xAB);
    EXPECT_EQ(two[1], 0xCD);
    unsigned char request[1 + 255] = {3, 'a', 'b', 'c'};
    ASSERT_EQ(KavixT_ManTokenParam(slot, 203, request), 0);
    unsigned char area[1024];
    ASSERT_EQ(KavixT_ManTokenParam(slot, 410, area), 0);
    unsigned char stored[4 + 3] = {3, 0, 0, 0, 'x', 'y', 'z'};
    ASSERT_EQ(KavixT_ManTokenParam(slot, 16, stored), 0);

#pragma pack(push, 1)
    struct {
        const unsigned char* data;
        uint32_t dataLength, keyId, algorithm;
        unsigned char* output;
        uint32_t* outputLength;
    } signature;
#pragma pack(pop)
    const unsigned char data[] = "transaction 0001";
    unsigned char out[512];
    uint32_t outLength = sizeof(out);
    signature = {data, 16, 0x1B, 2, out, &outLength}; // the token hashes with SHA-256
    ASSERT_EQ(KavixT_ManTokenParam(slot, 409, &signature), 0);
    EXPECT_EQ(outLength, 128u); // the token's own RSA-1024 key
    uint32_t small = 16;
    signature.outputLength = &small;
    EXPECT_EQ(KavixT_ManTokenParam(slot, 409, &signature), KAVIX_ERR_OUTMEMORY);
    EXPECT_EQ(small, 128u);
}

TEST(DeviceService, StatusTimeNoticesChangesByOthers)
{
    DeviceServiceProcess service;
    uint32_t slot = service.Provision();
    unsigned char changed = 0;
    ASSERT_EQ(KavixT_ManTokenParam(slot, 414, nullptr), 0);
    ASSERT_EQ(KavixT_ManTokenParam(slot, 413, &changed), 0);
    EXPECT_EQ(changed, 0);
    unsigned char value[4] = {1, 2, 3, 4};
    ASSERT_EQ(KavixT_ManTokenParam(slot, 3, value), 0);
    ASSERT_EQ(KavixT_ManTokenParam(slot, 413, &changed), 0);
    EXPECT_EQ(changed, 1);
}

TEST(DeviceService, UnpluggedTokenFailsAndAWaitingCallerHearsOfIt)
{
    DeviceServiceProcess service;
    uint32_t slot = service.Provision();
    uint32_t offset = 0;
    ASSERT_EQ(KavixT_ContextInit(&offset), 0);

    auto waiter = std::async(std::launch::async, [offset]() mutable {
        _KAVIX_EVENT_INFO event{};
        // Blocking waits end after a while without an event; keep waiting.
        for (int i = 0; i < 20; ++i)
            if (KavixT_WaitForEvent(0, 0, &event, &offset) == 0)
                return event;
        return _KAVIX_EVENT_INFO{};
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    service.Unplug(slot);
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    _KAVIX_EVENT_INFO event = waiter.get();
    EXPECT_EQ(event.type, EVENT_TOKEN_LEFT);
    EXPECT_EQ(event.slotId, slot);

    int64_t result = 0;
    DeviceInfo(slot, &result);
    EXPECT_EQ(result, KAVIX_ERR_TOKEN_ABSENT);
    unsigned char data[4] = {};
    EXPECT_EQ(KavixT_ManTokenParam(slot, 2, data), KAVIX_ERR_TOKEN_ABSENT);
    std::vector<uint32_t> present = Slots();
    EXPECT_TRUE(std::find(present.begin(), present.end(), slot) == present.end());

    service.Plug(slot);
    _KAVIX_EVENT_INFO arrived{};
    uint32_t next = event.eventNumber;
    ASSERT_EQ(KavixT_WaitForEvent(EVENT_WAIT_DONT_BLOCK, 0, &arrived, &next), 0);
    EXPECT_EQ(arrived.type, EVENT_TOKEN_ARRIVED);
    DeviceInfo(slot);
}

TEST(DeviceService, PostedEventsReachOtherCallers)
{
    DeviceServiceProcess service;
    uint32_t slot = service.Provision();
    uint32_t offset = 0;
    ASSERT_EQ(KavixT_ContextInit(&offset), 0);
    _KAVIX_EVENT_INFO posted{};
    posted.type = EVENT_CERTIFICATES_ADDED;
    posted.slotId = slot;
    std::memcpy(posted.data, "cert", 4);
    ASSERT_EQ(KavixT_AppendEventInfo(0, &posted), 0);

    _KAVIX_EVENT_INFO seen{};
    ASSERT_EQ(KavixT_WaitForEvent(EVENT_WAIT_DONT_BLOCK, 0, &seen, &offset), 0);
    EXPECT_EQ(seen.type, EVENT_CERTIFICATES_ADDED);
    EXPECT_EQ(seen.slotId, slot);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(seen.data), 4), "cert");
    EXPECT_EQ(KavixT_WaitForEvent(EVENT_WAIT_DONT_BLOCK, 0, &seen, &offset), KAVIX_ERR_NO_EVENT);
}

} // namespace
