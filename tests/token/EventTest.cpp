// Waiting for device events and posting them, byte by byte.
#include "KavixToken.h"
#include "ScriptedService.h"
#include "VYRException.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace Kavix;
using test::Answer;
using test::HexBytes;
using test::ScriptedService;

namespace {

std::string EventReply(uint32_t type, uint32_t number, uint32_t slot, size_t recordBytes)
{
    test::Bytes record(332, 0xCD);
    std::memcpy(record.data(), &type, 4);
    std::memcpy(record.data() + 8, &number, 4);
    std::memcpy(record.data() + 12, &slot, 4);
    record.resize(recordBytes);
    return "01 01 4C " + test::HexText(record) + " 90 00";
}

TEST(Events, WaitRequestAndReplyForms)
{
    struct Case {
        const char* what;
        std::string reply;
        int64_t result;
        uint32_t offsetAfter;
    };
    const Case cases[] = {
        {"an event", EventReply(2, 17, 3, 332), 0, 17},
        {"no event", "08 00 00 90 00", KAVIX_ERR_NO_EVENT, 5},
        {"a record of 15 bytes", EventReply(1, 9, 3, 15), KAVIX_ERR_NO_EVENT, 5},
    };
    for (const Case& c : cases) {
        std::string reply = c.reply;
        ScriptedService service(ScriptedService::SlotPath(0), [&](const test::Bytes&) { return Answer(reply); });
        _KAVIX_EVENT_INFO event;
        std::memset(&event, 0xEE, sizeof(event));
        uint32_t offset = 5;
        EXPECT_EQ(KavixT_WaitForEvent(1, 0x01020304, &event, &offset), c.result) << c.what;
        EXPECT_EQ(offset, c.offsetAfter) << c.what;
        EXPECT_EQ(service.Commands().at(0), HexBytes("04 00 09 01 02 03 04 01 00 00 00 05")) << c.what;
        if (c.result == 0) {
            EXPECT_EQ(event.type, 2u);
            EXPECT_EQ(event.slotId, 3u);
            EXPECT_EQ(event.data[0], 0xCD);
        }
    }
}

TEST(Events, OverlongEventRecordIsCutAndShortOneZeroFilled)
{
    test::Bytes record(400, 0xAB);
    uint32_t number = 21;
    std::memcpy(record.data() + 8, &number, 4);
    std::string reply = "01 01 90 " + test::HexText(record) + " 90 00";
    ScriptedService service(ScriptedService::SlotPath(0), [&](const test::Bytes&) { return Answer(reply); });
    struct {
        _KAVIX_EVENT_INFO event;
        unsigned char guard[16];
    } area;
    std::memset(&area, 0xEE, sizeof(area));
    uint32_t offset = 0;
    ASSERT_EQ(KavixT_WaitForEvent(0, 0, &area.event, &offset), 0);
    EXPECT_EQ(offset, 21u);
    EXPECT_EQ(area.guard[0], 0xEE);

    std::string shortReply = EventReply(1, 22, 4, 20);
    ScriptedService other(ScriptedService::SlotPath(0), [&](const test::Bytes&) { return Answer(shortReply); });
    std::memset(&area, 0xEE, sizeof(area));
    ASSERT_EQ(KavixT_WaitForEvent(0, 0, &area.event, &offset), 0);
    EXPECT_EQ(area.event.slotId, 4u);
    EXPECT_EQ(area.event.data[3], 0xCD);
    EXPECT_EQ(area.event.data[4], 0x00);
}

TEST(Events, WaitFailuresEscape)
{
    _KAVIX_EVENT_INFO event{};
    uint32_t offset = 0;
    EXPECT_THROW(KavixT_WaitForEvent(0, 0, nullptr, &offset), CVYRException);
    EXPECT_THROW(KavixT_WaitForEvent(0, 0, &event, &offset), CVYRException); // no service
    ScriptedService service(ScriptedService::SlotPath(0), [](const test::Bytes&) { return Answer("6F 00"); });
    try {
        KavixT_WaitForEvent(0, 0, &event, &offset);
        FAIL();
    } catch (const CVYRException& e) {
        EXPECT_EQ(e.GetCode(), 0xE0E06F00);
    }
}

TEST(Events, AppendSendsTheRecordAndReportsRefusal)
{
    _KAVIX_EVENT_INFO event{};
    event.type = EVENT_CERTIFICATES_ADDED;
    event.slotId = 3;
    {
        ScriptedService service(ScriptedService::SlotPath(0), [](const test::Bytes&) { return Answer("01 00 00 90 00"); });
        EXPECT_EQ(KavixT_AppendEventInfo(0, &event), 0);
        test::Bytes sent = service.Commands().at(0);
        ASSERT_EQ(sent.size(), 335u);
        EXPECT_EQ(test::Bytes(sent.begin(), sent.begin() + 7), HexBytes("06 01 4C 65 00 00 00"));
        EXPECT_EQ(sent[3 + 12], 3);
    }
    {
        ScriptedService service(ScriptedService::SlotPath(0), [](const test::Bytes&) { return Answer("E0 11 FF FF FF FF"); });
        EXPECT_EQ(KavixT_AppendEventInfo(0, &event), 0xE011FFFF);
    }
    EXPECT_THROW(KavixT_AppendEventInfo(0, nullptr), CVYRException);
    EXPECT_EQ(KavixT_CancelWaitForDevEvent(), 0);
}

} // namespace
