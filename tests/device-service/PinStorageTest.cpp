// VERIFY on a token whose disk refuses every change: the try is not counted
// in memory either, and the answer does not tell whether the PIN was right.
#include "PinClient.h"

#include "Apdu.h"
#include "RsaKey.h"
#include "TokenProfile.h"
#include "TokenSession.h"
#include "TokenState.h"
#include "VirtualToken.h"

#include <gtest/gtest.h>

namespace {

using namespace test;

// Each test gets a fresh token whose state path sits under /nonexistent, so every save of token
// state fails.
class UnwritableToken : public ::testing::Test {
protected:
    UnwritableToken()
        : deviceKey(devsvc::RsaKey::Generate(1024)),
          token(devsvc::TokenState::FromProfile(profile, 1, "VT-UNWRITABLE", deviceKey, 1),
                "/nonexistent/unwritable-token"),
          key(MakePublicKey(deviceKey.Modulus(), deviceKey.PublicExponent()))
    {
        // Starting with all tries left means a right PIN has no counter to write back, which the
        // first test depends on.
        token.State().userPin.maxTries = 3;
        token.State().userPin.triesLeft = 3;
    }

    ByteString Run(const ByteString& bytes)
    {
        devsvc::Apdu command;
        EXPECT_EQ(devsvc::Apdu::Parse(bytes, command), devsvc::Apdu::Status::Complete);
        return token.Execute(session, command);
    }

    ByteString Verify(const ByteString& pin)
    {
        // Each VERIFY gets a fresh 8-byte challenge from GET CHALLENGE, appended to the PIN before
        // encryption with the device key.
        ByteString challenge = DataOf(Run(HexBytes("00 84 00 00 08")));
        return Run(VerifyCommand(Encrypt(key, pin + challenge)));
    }

    devsvc::TokenProfile profile;
    devsvc::RsaKey deviceKey;
    devsvc::VirtualToken token;
    devsvc::TokenSession session;
    PublicKey key;
};

TEST_F(UnwritableToken, WrongPinIsNotCountedAndNotTold)
{
    // The wrong-PIN answer 6581 stays the same whether or not the count could be stored.
    EXPECT_EQ(Verify(Ascii("00000000")), HexBytes("65 81"));
    EXPECT_EQ(token.State().userPin.triesLeft, 3u);
    EXPECT_EQ(Verify(Ascii("60913520")), HexBytes("90 00")) << "every try left: nothing to store";
    EXPECT_TRUE(token.IsUserVerified());
}

TEST_F(UnwritableToken, RightPinThatCannotGiveBackTheTriesIsNotTold)
{
    // With one try left, a right PIN must reset the counter to 3, a write that fails, so it
    // answers like a wrong PIN.
    token.State().userPin.triesLeft = 1;
    EXPECT_EQ(Verify(Ascii("60913520")), HexBytes("65 81"));
    EXPECT_EQ(token.State().userPin.triesLeft, 1u);
    EXPECT_FALSE(token.IsUserVerified());
}

} // namespace
