// The token context and the slot list, byte by byte.
#include "KavixToken.h"
#include "ScriptedService.h"
#include "VYRException.h"

#include <gtest/gtest.h>

using namespace Kavix;
using test::Answer;
using test::HexBytes;
using test::ScriptedService;

namespace {

template <typename F> int64_t Code(F&& call)
{
    try {
        return call();
    } catch (const ZEL::CZelException& e) {
        return e.GetCode();
    }
}

TEST(Context, ValueAndFailures)
{
    struct Case {
        const char* reply;
        int64_t result;
        uint32_t value;
    };
    const Case cases[] = {
        {"07 00 04 00 00 01 02 90 00", 0, 258},
        {"6F 00", 0xE0E06F00, 0},
        {"07 00 04 00 00 90 00", KAVIX_ERR_INVAILDDATA, 0}, // shorter than 7 bytes
        {"80 10 00 2E FF FF", 0x8010002E, 0},
    };
    for (const Case& c : cases) {
        ScriptedService service(ScriptedService::SlotPath(0), [&](const test::Bytes&) { return Answer(c.reply); });
        uint32_t value = 0;
        EXPECT_EQ(Code([&] { return KavixT_ContextInit(&value); }), c.result) << c.reply;
        EXPECT_EQ(value, c.value) << c.reply;
        EXPECT_EQ(service.Commands().at(0), HexBytes("07 00 02 FF FF"));
    }
    EXPECT_EQ(Code([] { return KavixT_ContextInit(nullptr); }), KAVIX_ERR_INVAILDPARAM);
    EXPECT_EQ(KavixT_ContextFinal(nullptr), 0);
    EXPECT_EQ(KavixT_OpenDevice(), 0);
    EXPECT_EQ(KavixT_AddCertToSystem(), 0);
}

TEST(SlotList, CountRoomAndMalformedReplies)
{
    struct Case {
        const char* reply;
        uint32_t room;     // the caller's preset count
        int64_t result;
        uint32_t count;    // ids written
    };
    const Case cases[] = {
        {"00 00 08 01 00 00 00 07 00 00 00 90 00", 10, 0, 2},
        {"00 00 08 01 00 00 00 07 00 00 00 90 00", 1, 0, 1},   // room for one
        {"00 00 08 01 00 00 00 07 00 00 00 90 00", 0, 0, 2},   // no room given: 10
        {"00 00 08 01 00 00 00 07 00 00 00 90 00", 500, 0, 2}, // beyond 128: 10
        {"00 00 00 90 00", 10, 0, 0},
        {"00 00 05 01 00 00 00 07 90 00", 10, KAVIX_ERR_INVAILDDATA, 0}, // not whole ids
        {"6A 82", 10, 0xE0E06A82, 0},
    };
    for (const Case& c : cases) {
        ScriptedService service(ScriptedService::SlotPath(0), [&](const test::Bytes&) { return Answer(c.reply); });
        uint32_t slots[12];
        std::fill(std::begin(slots), std::end(slots), 0xEEEEEEEEu);
        uint32_t count = c.room;
        EXPECT_EQ(Code([&] { return KavixT_GetSlotList(1, slots, &count); }), c.result) << c.reply;
        if (c.result != 0)
            continue;
        EXPECT_EQ(count, c.count) << c.reply << " room " << c.room;
        EXPECT_EQ(slots[c.count], 0xEEEEEEEEu) << "written past the ids";
        const uint32_t expected[] = {1, 7};
        for (uint32_t i = 0; i < c.count; ++i)
            EXPECT_EQ(slots[i], expected[i]);
        EXPECT_EQ(service.Commands().at(0), HexBytes("00 00 02 FF FF"));
    }
}

} // namespace
