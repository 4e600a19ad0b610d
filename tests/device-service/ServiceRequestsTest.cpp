// The service's own requests against the real daemon: slot list, context
// value, events, and the 11 11 requests of a slot.
#include "DeviceServiceProcess.h"
#include "ServiceBytes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <future>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace test;
using Clock = std::chrono::steady_clock;

ByteString SlotRequest(uint32_t slot, const std::string& hex)
{
    return DeviceServiceProcess::Exchange(slot, HexBytes(hex));
}

long long MillisecondsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

TEST(ServiceRequests, SlotListAndContextWithNoneOneAndSeveralTokens)
{
    DeviceServiceProcess service;
    EXPECT_EQ(DeviceServiceProcess::Exchange(0, HexBytes("00 00 02 FF FF")), HexBytes("00 00 00 90 00"));
    EXPECT_EQ(DeviceServiceProcess::Exchange(0, HexBytes("07 00 02 FF FF")), HexBytes("07 00 04 00 00 00 00 90 00"));

    uint32_t first = service.Provision();
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(DeviceServiceProcess::Exchange(0, HexBytes("00 00 02 FF FF")), HexBytes("00 00 04 01 00 00 00 90 00"));
    EXPECT_EQ(ContextValue(), 1u) << "the arrival is event 1";

    // Slot ids travel in host byte order; an absent token is not listed.
    uint32_t absent = service.Provision({"present=no"});
    uint32_t big = service.Provision({"slot=300"});
    EXPECT_EQ(big, 300u);
    EXPECT_EQ(SlotList(), (std::vector<uint32_t>{first, big}));
    EXPECT_EQ(DeviceServiceProcess::Exchange(0, HexBytes("00 00 02 FF FF")),
              HexBytes("00 00 08 01 00 00 00 2C 01 00 00 90 00"));
    EXPECT_EQ(ContextValue(), 2u) << "a token provisioned absent raises no event";

    service.Plug(absent);
    EXPECT_EQ(SlotList(), (std::vector<uint32_t>{first, absent, big}));
}

TEST(ServiceRequests, PlugAndUnplugRaiseNumberedEvents)
{
    DeviceServiceProcess service;
    uint32_t slot = service.Provision();
    auto arrival = WaitForEvent(0, false);
    ASSERT_TRUE(arrival);
    EXPECT_EQ(arrival->type, 1u);
    EXPECT_EQ(arrival->slot, slot);
    EXPECT_EQ(arrival->number, 1u);
    uint64_t arrivedAt = Be64(DataOf(SlotRequest(slot, "11 11 09")).data());

    service.Unplug(slot);
    service.Unplug(slot); // already out: no second event
    service.Plug(slot);
    EXPECT_EQ(ContextValue(), 3u);

    auto left = WaitForEvent(1, false);
    ASSERT_TRUE(left);
    EXPECT_EQ(left->type, 2u);
    EXPECT_EQ(left->slot, slot);
    EXPECT_EQ(left->number, 2u);
    auto back = WaitForEvent(left->number, false);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->type, 1u);
    EXPECT_EQ(back->number, 3u);
    EXPECT_FALSE(WaitForEvent(3, false));

    uint64_t arrivedAgain = Be64(DataOf(SlotRequest(slot, "11 11 09")).data());
    EXPECT_GT(arrivedAgain, arrivedAt) << "a new arrival time each time the token is plugged in";
}

TEST(ServiceRequests, WaitsBlockUntilAnEventOrTheirLimit)
{
    DeviceServiceProcess service;
    uint32_t slot = service.Provision();
    uint32_t now = ContextValue();

    // Do not block: at once, reply type 8.
    auto start = Clock::now();
    EXPECT_EQ(DeviceServiceProcess::Exchange(0, WaitRequest(now, 0x01)), HexBytes("08 00 00 90 00"));
    EXPECT_LT(MillisecondsSince(start), 500);

    // Blocking with nothing happening: "no event" after about two seconds.
    start = Clock::now();
    EXPECT_EQ(DeviceServiceProcess::Exchange(0, WaitRequest(now, 0x00)), HexBytes("08 00 00 90 00"));
    EXPECT_GE(MillisecondsSince(start), 1500);
    EXPECT_LT(MillisecondsSince(start), 5000);

    // Blocking: returns as soon as the token is pulled out.
    auto waiting = std::async(std::launch::async, [now] { return WaitForEvent(now, true); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    start = Clock::now();
    service.Unplug(slot);
    auto event = waiting.get();
    EXPECT_LT(MillisecondsSince(start), 1500);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->type, 2u);
    EXPECT_EQ(event->number, now + 1);
}

TEST(ServiceRequests, AppendedEventsAreNumberedKeptAndWakeWaiters)
{
    DeviceServiceProcess service;
    uint32_t now = ContextValue();
    auto waiting = std::async(std::launch::async, [now] { return WaitForEvent(now, true); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    ByteString record(332, 0);
    record[0] = 101;               // type 101, little-endian
    record[4] = 0x55;              // not used by the service: kept
    record[8] = record[9] = 0xEE;  // the number is the service's to give
    record[12] = 7;                // slot 7
    for (size_t i = 16; i < 332; ++i)
        record[i] = static_cast<unsigned char>(i);
    EXPECT_EQ(DeviceServiceProcess::Exchange(0, HexBytes("06 01 4C") + record), HexBytes("06 00 00 90 00"));

    auto event = waiting.get();
    ASSERT_TRUE(event);
    ByteString expected = record;
    expected[8] = static_cast<unsigned char>(now + 1);
    expected[9] = 0;
    EXPECT_EQ(event->record, expected);
    EXPECT_EQ(ContextValue(), now + 1);
}

TEST(ServiceRequests, EventNumbersCarryOnAcrossRestarts)
{
    DeviceServiceProcess service;
    uint32_t slot = service.Provision();
    service.Unplug(slot);
    uint32_t before = ContextValue();
    ASSERT_EQ(before, 2u);
    service.Restart();
    EXPECT_EQ(ContextValue(), before) << "the context value is where a new process starts";
    service.Plug(slot);
    auto event = WaitForEvent(before, false);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->number, before + 1);
    EXPECT_FALSE(WaitForEvent(before + 1, false));
    EXPECT_FALSE(WaitForEvent(1000, false)) << "an offset beyond the current number counts as current";
}

TEST(ServiceRequests, MalformedServiceRequestsGetServiceErrors)
{
    DeviceServiceProcess service;
    struct Case {
        const char* request;
        uint32_t code;
    } cases[] = {
        {"04 00 08 00 00 00 00 00 00 00 00", 0xE0110001}, // a wait needs 9 bytes
        {"06 00 04 01 02 03 04", 0xE0110001},             // a record has 332 bytes
        {"11 11 00", 0xE0110003},                          // slot requests need a slot's socket
        {"09 00 02 FF FF", 0xE0110003},                    // unknown request
        {"A0", 0xE0110003},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DeviceServiceProcess::Exchange(0, HexBytes(c.request)), ServiceError(c.code)) << c.request;
    // A request whose payload never comes: 6700 after the short wait.
    EXPECT_EQ(DeviceServiceProcess::Exchange(0, HexBytes("00 00 02 FF")), HexBytes("67 00"));
}

TEST(SlotRequests, PinRecordIsKeptUntilTheTokenLeavesOrTheServiceRestarts)
{
    DeviceServiceProcess service;
    uint32_t slot = service.Provision();
    EXPECT_EQ(SlotRequest(slot, "11 11 07"), ByteString(56, 0) + HexBytes("90 00"));
    EXPECT_EQ(SlotRequest(slot, "11 11 08"), HexBytes("00 00 00 00 90 00"));

    ByteString record = HexBytes("00 00 00 05 00 00 00 08");
    for (int i = 0; i < 48; ++i)
        record.push_back(static_cast<unsigned char>(0xA0 + i));
    EXPECT_EQ(DeviceServiceProcess::Exchange(slot, HexBytes("11 11 06") + record), HexBytes("90 00"));
    EXPECT_EQ(SlotRequest(slot, "11 11 07"), record + HexBytes("90 00"));
    EXPECT_EQ(SlotRequest(slot, "11 11 08"), HexBytes("00 00 00 05 90 00"));
    SlotRequest(slot, "11 11 04 00"); // dropping the cache keeps the record and its index
    EXPECT_EQ(SlotRequest(slot, "11 11 08"), HexBytes("00 00 00 05 90 00"));

    service.Unplug(slot);
    service.Plug(slot);
    EXPECT_EQ(SlotRequest(slot, "11 11 08"), HexBytes("00 00 00 00 90 00"));

    DeviceServiceProcess::Exchange(slot, HexBytes("11 11 06") + record);
    service.Restart();
    EXPECT_EQ(SlotRequest(slot, "11 11 07"), ByteString(56, 0) + HexBytes("90 00"));
}

TEST(SlotRequests, FlagsWordCombinesPinFlagsAndTheProfile)
{
    DeviceServiceProcess service;
    uint32_t plain = service.Provision();
    uint32_t loading = service.Provision({"object_load_word=0x20000"});
    EXPECT_EQ(SlotRequest(plain, "11 11 00"), HexBytes("00 00 00 00 90 00"));
    EXPECT_EQ(SlotRequest(loading, "11 11 00"), HexBytes("00 02 00 00 90 00"));

    EXPECT_EQ(SlotRequest(plain, "11 11 01 00 02 00 00"), HexBytes("90 00"));
    EXPECT_EQ(SlotRequest(plain, "11 11 00"), HexBytes("00 02 00 00 90 00"));
    SlotRequest(plain, "11 11 04 00");
    EXPECT_EQ(SlotRequest(plain, "11 11 00"), HexBytes("00 00 00 00 90 00")) << "dropping the cache clears the PIN flags";

    SlotRequest(plain, "11 11 01 00 02 00 00");
    service.Unplug(plain);
    service.Plug(plain);
    EXPECT_EQ(SlotRequest(plain, "11 11 00"), HexBytes("00 00 00 00 90 00"));
}

TEST(SlotRequests, NameArrivalAndStatusTimes)
{
    DeviceServiceProcess service;
    uint32_t slot = service.Provision({"device_name=Teller 7"});
    const ByteString name{'T', 'e', 'l', 'l', 'e', 'r', ' ', '7', 0x90, 0x00};
    EXPECT_EQ(SlotRequest(slot, "11 11 05"), name);

    auto time = [&](const char* request) {
        ByteString reply = SlotRequest(slot, request);
        EXPECT_EQ(reply.size(), 10u);
        EXPECT_EQ(StatusOf(reply), 0x9000);
        return Be64(reply.data());
    };
    uint64_t status = time("11 11 0A");
    uint64_t arrival = time("11 11 09");
    EXPECT_NE(status, 0u);
    EXPECT_EQ(time("11 11 0A"), status) << "reading changes nothing";

    DeviceServiceProcess::Channel channel(slot);
    ASSERT_EQ(channel.Exchange(HexBytes("00 A4 00 00 02 A3 12")), HexBytes("90 00"));
    ASSERT_EQ(channel.Exchange(HexBytes("00 D6 00 00 02 5D 4D")), HexBytes("90 00"));
    uint64_t changed = time("11 11 0A");
    EXPECT_GT(changed, status) << "an UPDATE BINARY renews the status time";
    ASSERT_EQ(channel.Exchange(HexBytes("00 D6 00 E4 01 00")), HexBytes("6B 00")); // fails: no change
    EXPECT_EQ(time("11 11 0A"), changed);
    channel.Close();

    service.Restart();
    EXPECT_EQ(time("11 11 0A"), changed) << "the status time is kept with the token";
    EXPECT_GT(time("11 11 09"), arrival) << "a restart is a new arrival";
}

// 11 11 0F: token commands that run only while the slot is in the state the
// client gives (arrival, status time, PIN record index as 0E answers them),
// each after 90 00 to the one before; the reply starts with the state the
// commands met and how many ran.
TEST(SlotRequests, CommandsUnderAKeptStateRunOnlyInThatState)
{
    DeviceServiceProcess service;
    uint32_t slot = service.Provision();
    auto state = [&] {
        ByteString reply = SlotRequest(slot, "11 11 0E");
        EXPECT_EQ(reply.size(), 22u);
        reply.resize(20);
        return reply;
    };
    const ByteString before = state();
    DeviceServiceProcess::Channel channel(slot);
    auto underState = [&](const ByteString& kept, const std::vector<std::string>& commands) {
        ByteString request = HexBytes("11 11 0F") + kept + ByteString{uint8_t(commands.size())};
        for (const std::string& hex : commands) {
            const ByteString command = HexBytes(hex);
            request = request + ByteString{uint8_t(command.size() >> 8), uint8_t(command.size())} + command;
        }
        return channel.Exchange(request);
    };
    auto ran = [](const ByteString& kept, int count, const std::string& reply) {
        return kept + ByteString{uint8_t(count)} + HexBytes(reply);
    };

    // In step: the commands run, on the connection's own session.
    EXPECT_EQ(underState(before, {"00 A4 00 00 02 A3 12", "00 D6 00 00 02 5D 4D"}), ran(before, 2, "90 00"));
    const ByteString after = state();
    ASSERT_NE(after, before) << "the update moved the status time";
    EXPECT_EQ(underState(after, {"00 B0 00 00 02"}), ran(after, 1, "5D 4D 90 00"));
    // A command that fails ends the row: the update after it does not run.
    EXPECT_EQ(underState(after, {"00 A4 00 00 02 0B AD", "00 D6 00 00 02 11 22"}), ran(after, 1, "6A 82"));
    EXPECT_EQ(underState(after, {"00 A4 00 00 02 A3 12", "00 B0 00 00 02"}), ran(after, 2, "5D 4D 90 00"));

    // Out of step: the state now, and nothing ran.
    EXPECT_EQ(underState(before, {"00 D6 00 00 02 11 22"}), ran(after, 0, "90 00"));
    EXPECT_EQ(channel.Exchange(HexBytes("00 B0 00 00 02")), HexBytes("5D 4D 90 00"));
    EXPECT_EQ(state(), after);
    // A record with a newer index is another state too.
    ASSERT_EQ(DeviceServiceProcess::Exchange(slot, HexBytes("11 11 06 00 00 00 07 00 00 00 08") + ByteString(48, 0)),
              HexBytes("90 00"));
    EXPECT_EQ(underState(after, {"00 B0 00 00 02"}), ran(state(), 0, "90 00"));

    // What cannot go under a state.
    const ByteString now = state();
    EXPECT_EQ(underState(now, {"11 11 04 00"}), ServiceError(0xE0110001)) << "a request of the service's own";
    EXPECT_EQ(underState(now, {"00 B0 00"}), ServiceError(0xE0110001)) << "not a command";
    EXPECT_EQ(channel.Exchange(HexBytes("11 11 0F") + now + HexBytes("00")), HexBytes("67 00")) << "no command";
    EXPECT_EQ(channel.Exchange(HexBytes("11 11 0F") + now + HexBytes("01 00 05 00 B0 00")), HexBytes("67 00"))
        << "a command that never comes";
}

TEST(SlotRequests, ChildAuthorisationsLastWhileTheProcessesDo)
{
    DeviceServiceProcess service;
    uint32_t slot = service.Provision();
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    ByteString me = Be32Bytes(static_cast<uint32_t>(::getpid()));
    ByteString him = Be32Bytes(static_cast<uint32_t>(child));
    auto asked = [&](const ByteString& parent, const ByteString& own) {
        return DeviceServiceProcess::Exchange(slot, HexBytes("11 11 0D") + parent + own);
    };
    EXPECT_EQ(asked(me, him), HexBytes("00 00 00 00 90 00"));
    EXPECT_EQ(DeviceServiceProcess::Exchange(slot, HexBytes("11 11 0B") + me + him), HexBytes("90 00"));
    EXPECT_EQ(asked(me, him), HexBytes("00 00 00 01 90 00"));
    EXPECT_EQ(asked(him, me), HexBytes("00 00 00 00 90 00")) << "the pair has a direction";

    SlotRequest(slot, "11 11 04 00");
    EXPECT_EQ(asked(me, him), HexBytes("00 00 00 00 90 00")) << "dropping the cache forgets the pairs";

    DeviceServiceProcess::Exchange(slot, HexBytes("11 11 0B") + me + him);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(asked(me, him), HexBytes("00 00 00 00 90 00")) << "a process that is gone is not authorised";
}

TEST(SlotRequests, UnknownCodesAndWrongArguments)
{
    DeviceServiceProcess service;
    uint32_t slot = service.Provision();
    EXPECT_EQ(SlotRequest(slot, "11 11 0C"), ServiceError(0xE0110003));
    EXPECT_EQ(SlotRequest(slot, "11 11 04 01"), ServiceError(0xE0110001));
    EXPECT_EQ(SlotRequest(slot, "11 11 01 00 02"), HexBytes("67 00")) << "arguments that never come";
    EXPECT_EQ(SlotRequest(slot, "11 11 08 00"), HexBytes("67 00")) << "more than the request holds";
}

} // namespace
