// Operations that wait for the token's button: VERIFY on a token whose
// profile wants the button, the poll and end-wait commands, and the button
// policies, against the real daemon.
#include "DeviceServiceProcess.h"
#include "PinClient.h"
#include "ServiceBytes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using namespace test;

const ByteString kPin = Ascii("60913520");
const ByteString kWrongPin = Ascii("60913521");
const ByteString kPoll = HexBytes("FD 00 00 00 00");
const ByteString kEndWait = HexBytes("FD 09 00 00 00");
const ByteString kAbortDisplay = HexBytes("FD 00 00 DA 00");

class Button : public ::testing::Test {
protected:
    void SetUp() override { slot = service.Provision({"button_on_verify=yes", "user_pin_tries=5"}); }

    // A connection that has read the token key.
    struct Client {
        explicit Client(uint32_t slot) : channel(slot), key(ReadTokenKey(channel)) {}
        ByteString Verify(const ByteString& pin) { return VerifyPin(channel, key, pin); }
        ByteString Poll() { return channel.Exchange(kPoll); }
        DeviceServiceProcess::Channel channel;
        PublicKey key;
    };

    DeviceServiceProcess service;
    uint32_t slot = 0;
};

TEST_F(Button, PolicyDecidesHowTheWaitEnds)
{
    struct Case {
        const char* policy;
        const char* press; // with the manual policy: pressed after the first poll
        ByteString pin;
        std::vector<const char*> polls; // the answers, the last one ending the wait
        const char* pinState;
    } cases[] = {
        {"confirm", "", kPin, {"90 00"}, "01 05 05 00"},
        {"confirm", "", kWrongPin, {"63 C4"}, "01 05 04 00"}, // the PIN is compared when confirmed
        {"cancel", "", kPin, {"90 0C"}, "01 05 05 00"},
        {"cancel", "", kWrongPin, {"90 0C"}, "01 05 05 00"},  // a cancelled VERIFY costs no try
        {"timeout", "", kWrongPin, {"90 01", "90 01", "90 0F"}, "01 05 05 00"},
        {"manual", "ok", kPin, {"90 01", "90 00"}, "01 05 05 00"},
        {"manual", "ok", kWrongPin, {"90 01", "63 C4"}, "01 05 04 00"},
        {"manual", "cancel", kWrongPin, {"90 01", "90 0C"}, "01 05 05 00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.policy) + " " + c.press + " " + std::string(c.pin.begin(), c.pin.end()));
        service.SetButton(slot, c.policy);
        Client client(slot);
        EXPECT_EQ(client.Verify(c.pin), HexBytes("90 01"));
        EXPECT_EQ(DeviceServiceProcess::Exchange(slot, HexBytes("10 F6 00 10 04")), HexBytes("01 05 05 00 90 00"))
            << "nothing compared before the button";
        for (size_t i = 0; i < c.polls.size(); ++i) {
            EXPECT_EQ(client.Poll(), HexBytes(c.polls[i])) << "poll " << i + 1;
            if (i == 0 && *c.press)
                service.Press(slot, c.press);
        }
        EXPECT_EQ(client.Poll(), HexBytes("69 85")) << "the wait is over";
        EXPECT_EQ(UserPinState(client.channel), HexBytes(c.pinState) + HexBytes("90 00"));
        // Back to every try for the next case.
        service.SetButton(slot, "confirm");
        ASSERT_EQ(client.Verify(kPin), HexBytes("90 01"));
        ASSERT_EQ(client.Poll(), HexBytes("90 00"));
    }
}

TEST_F(Button, TimeoutPolicyEndsTheWaitAfterTwoSeconds)
{
    service.SetButton(slot, "timeout");
    Client client(slot);
    ASSERT_EQ(client.Verify(kPin), HexBytes("90 01"));
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    EXPECT_EQ(client.Poll(), HexBytes("90 0F")) << "the first poll, but late";
}

TEST_F(Button, PressMadeBeforeTheWaitCountsAtItsFirstPoll)
{
    service.SetButton(slot, "manual");
    service.Press(slot, "ok");
    Client client(slot);
    ASSERT_EQ(client.Verify(kPin), HexBytes("90 01"));
    EXPECT_EQ(client.Poll(), HexBytes("90 00"));

    ASSERT_EQ(client.Verify(kPin), HexBytes("90 01"));
    EXPECT_EQ(client.Poll(), HexBytes("90 01")) << "the press was used up";
    EXPECT_EQ(client.channel.Exchange(kEndWait), HexBytes("90 00"));
}

TEST_F(Button, WaitBelongsToItsConnectionAndBlocksItsOtherCommands)
{
    service.SetButton(slot, "manual");
    Client waiting(slot);
    Client other(slot);
    ASSERT_EQ(waiting.Verify(kWrongPin), HexBytes("90 01"));

    EXPECT_EQ(other.Poll(), HexBytes("69 85"));
    EXPECT_EQ(other.channel.Exchange(kEndWait), HexBytes("69 85"));
    EXPECT_EQ(other.channel.Exchange(HexBytes("EB 1E 01 E4 04 00 12 34 00")), HexBytes("69 85"));
    EXPECT_EQ(UserPinState(other.channel), HexBytes("01 05 05 00 90 00")) << "other connections go on";

    EXPECT_EQ(UserPinState(waiting.channel), HexBytes("69 85"));
    EXPECT_EQ(waiting.channel.Exchange(HexBytes("00 84 00 00 08")), HexBytes("69 85"));
    EXPECT_EQ(waiting.channel.Exchange(HexBytes("EB 1E 01 E4 04 00 12 34 00")), HexBytes("90 00"));
    EXPECT_EQ(waiting.channel.Exchange(HexBytes("EB 1E 01 E4 03 00 12 34")), HexBytes("67 00"));
    EXPECT_EQ(waiting.channel.Exchange(HexBytes("FD 00 00 00 01 00")), HexBytes("67 00"));
    EXPECT_EQ(waiting.Poll(), HexBytes("90 01")) << "still waiting";

    service.Press(slot, "ok");
    EXPECT_EQ(waiting.Poll(), HexBytes("63 C4"));
    EXPECT_EQ(UserPinState(waiting.channel), HexBytes("01 05 04 00 90 00")) << "commands run again";
}

TEST_F(Button, EndingTheWaitDropsTheOperation)
{
    service.SetButton(slot, "manual");
    for (const ByteString& end : {kEndWait, kAbortDisplay}) {
        Client client(slot);
        ASSERT_EQ(client.Verify(kWrongPin), HexBytes("90 01"));
        EXPECT_EQ(client.channel.Exchange(end), HexBytes("90 00")) << HexText(end);
        EXPECT_EQ(client.channel.Exchange(end), HexBytes("69 85")) << "nothing left to end";
        service.Press(slot, "ok");
        EXPECT_EQ(client.Poll(), HexBytes("69 85"));
        EXPECT_EQ(UserPinState(client.channel), HexBytes("01 05 05 00 90 00")) << "the wrong PIN was never compared";
        service.SetButton(slot, "manual"); // forgets the unused press
    }

    // Closing the connection ends its wait too.
    {
        Client client(slot);
        ASSERT_EQ(client.Verify(kWrongPin), HexBytes("90 01"));
    }
    service.Press(slot, "ok");
    Client next(slot);
    ASSERT_EQ(next.Verify(kPin), HexBytes("90 01"));
    EXPECT_EQ(next.Poll(), HexBytes("90 00")) << "the press went to the new wait";
    EXPECT_EQ(UserPinState(next.channel), HexBytes("01 05 05 00 90 00"));
}

TEST_F(Button, UnpluggingEndsTheWait)
{
    service.SetButton(slot, "manual");
    Client client(slot);
    ASSERT_EQ(client.Verify(kWrongPin), HexBytes("90 01"));
    service.Unplug(slot);
    EXPECT_EQ(client.Poll(), ServiceError(0x8010002E));
    service.Plug(slot);
    service.Press(slot, "ok");
    EXPECT_EQ(client.Poll(), HexBytes("69 85"));
    EXPECT_EQ(UserPinState(client.channel), HexBytes("01 05 05 00 90 00"));
}

TEST_F(Button, CheckableErrorsComeAtOnceWithoutAWait)
{
    service.SetButton(slot, "manual");
    Client client(slot);
    // No challenge, garbage: answered at once, nothing to poll.
    EXPECT_EQ(client.channel.Exchange(VerifyCommand(Encrypt(client.key, kPin + ByteString(8, 0)))), HexBytes("69 85"));
    EXPECT_EQ(client.Poll(), HexBytes("69 85"));

    // Lock the PIN (the button confirms every try), then even the right one is refused at once.
    service.SetButton(slot, "confirm");
    for (int left = 4; left >= 0; --left) {
        ASSERT_EQ(client.Verify(kWrongPin), HexBytes("90 01"));
        ASSERT_EQ(StatusOf(client.Poll()), 0x63C0 + left);
    }
    EXPECT_EQ(client.Verify(kPin), HexBytes("69 83"));
    EXPECT_EQ(client.Poll(), HexBytes("69 85"));
}

TEST(ButtonProfile, OnlyTokensThatAskForItWaitAndTheChoicePersists)
{
    DeviceServiceProcess service;
    uint32_t plain = service.Provision({"button=manual"});
    uint32_t asking = service.Provision({"button_on_verify=yes"});
    uint32_t undone = service.Provision({"button_on_verify=yes", "button_on_verify=no"});
    EXPECT_NE(service.Cli({"provision", "button_on_sign=yes"}).exitCode, 0) << "not an operation of the token";
    EXPECT_NE(service.Cli({"provision", "button_on_verify=maybe"}).exitCode, 0);

    service.Restart();
    for (auto [slot, answer] : {std::pair<uint32_t, const char*>{plain, "90 00"}, {asking, "90 01"}, {undone, "90 00"}}) {
        DeviceServiceProcess::Channel channel(slot);
        PublicKey key = ReadTokenKey(channel);
        EXPECT_EQ(VerifyPin(channel, key, kPin), HexBytes(answer)) << slot;
        EXPECT_EQ(StatusOf(channel.Exchange(kPoll)), std::string(answer) == "90 01" ? 0x9000 : 0x6985) << slot;
    }
}

} // namespace
