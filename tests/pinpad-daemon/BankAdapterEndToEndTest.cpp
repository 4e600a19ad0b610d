// The bank adapter against the real device service with virtual tokens and
// the real daemon on a private X server: dialogs raised by the daemon, typed
// into with xdotool as a user would, and the codes the bank's software gets.
#include "DaemonTestSupport.h"
#include "DeviceServiceProcess.h"
#include "IssuedSoPin.h"
#include "KavixToken.h"
#include "PinpadDaemonClient.h"
#include "SystemPaths.h"
#include "TempDir.h"
#include "ZelException.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <cstring>
#include <functional>
#include <future>
#include <string>

namespace {

using namespace std::chrono_literals;
using test::XSession;

constexpr char kDaemonClass[] = "pinpad-daemon";
// The PIN a freshly provisioned token accepts: each test logs in with it straight after
// service.Provision() and gets 0.
constexpr char kFactoryPin[] = "60913520";
// Titles that WaitForWindow matches to tell the verify, change and message dialogs apart, all
// under kDaemonClass.
const std::string kVerifyTitle = "验证";
const std::string kChangeTitle = "修改";
const std::string kMessageTitle = "提示";

// Turns any token call into one number: the call's own result, the code carried by a
// CZelException, or -1 for anything else thrown, so assertions can compare outcomes without try
// blocks.
int64_t Code(const std::function<int64_t()>& call)
{
    try {
        return call();
    } catch (const ZEL::CZelException& e) {
        return int64_t(e.GetCode());
    } catch (...) {
        return -1;
    }
}

// User type 2 is the same value test::Request puts in dwUserType; returns 0 on success, otherwise
// the exception's code.
int64_t Login(uint32_t slot, const std::string& pin)
{
    return Code([&] {
        return KavixT_Login(slot, 2, reinterpret_cast<const unsigned char*>(pin.data()), uint32_t(pin.size()));
    });
}

// Returns -1 when the device query fails, otherwise one byte of the info record; the tests read
// that byte as the tries left, 5 after one wrong PIN and 6 again after a right one.
int TriesLeft(uint32_t slot)
{
    _S_DEV_CONFIG record;
    // Zeroed so any byte the query leaves alone reads as 0, and ulSize carries the record's own
    // size into the call.
    std::memset(&record, 0, sizeof(record));
    record.ulSize = sizeof(record);
    if (Code([&] { return KavixT_GetDeviceInfo(slot, 0xE0000, &record); }) != 0)
        return -1;
    // The byte is read unsigned, so a successful query gives 0..255 and never collides with the -1
    // for a failed query.
    return reinterpret_cast<const uint8_t*>(&record)[390];
}

// Finds the dialog, gives it the focus and types into it.
void TypeInto(const std::string& title, const std::string& keysBefore, const std::string& text,
              const std::string& keysAfter)
{
    // A fatal assertion inside a helper returns only from the helper, so a missing window ends
    // TypeInto while the calling test goes on and reports the failure.
    const std::string window = XSession::WaitForWindow(kDaemonClass, title);
    ASSERT_FALSE(window.empty()) << "no window \"" << title << "\"";
    // Without the focus, xdotool's keys would land in whatever window had it, not in the dialog.
    XSession::Focus(window);
    // Each empty string skips its step; for example, TypeInto(kMessageTitle, "", "", "Return")
    // only presses Return.
    if (!keysBefore.empty())
        XSession::Key(keysBefore);
    if (!text.empty())
        XSession::Type(text);
    if (!keysAfter.empty())
        XSession::Key(keysAfter);
}

class BankAdapterEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!XSession::ToolsPresent())
            GTEST_SKIP() << "Xvfb, openbox or xdotool missing";
        // The session is a function-local static, so the first test makes the X server and every
        // later test reuses it.
        test::Session();
        // A daemon left by an earlier test would own the lock and answer in place of the one the
        // adapter starts.
        test::StopAnyDaemon(); // the adapter starts it through the start script
    }
    // Each test then starts with no daemon, whichever way it ended.
    void TearDown() override { test::StopAnyDaemon(); }

    // Declared before bank, so the service is built first and destroyed last.
    test::DeviceServiceProcess service;
    // Loads libMPHVX.so on construction and throws if any of the seven functions is missing, which
    // fails the test before SetUp.
    test::BankAdapter bank;
};

TEST_F(BankAdapterEndToEnd, VerifyThroughTheDaemonCountsDownAndThenLogsIn)
{
    const uint32_t slot = service.Provision();
    // VerifyPIN blocks until the dialog is answered, so it runs on its own thread; a future from
    // std::async waits in its destructor, so an early return still joins that thread.
    auto verify = std::async(std::launch::async, [&] { return bank.VerifyPIN(); });
    // 15 s leaves room for the start script to launch the daemon before the dialog appears.
    ASSERT_FALSE(XSession::WaitForWindow(kDaemonClass, kVerifyTitle, 15000).empty())
        << "the start script brought the daemon up and it shows the verify dialog";
    EXPECT_TRUE(test::Screenshot("daemon-verify.png"));

    // While the dialog is open the daemon is busy for everybody else.
    auto other = test::Request(Pinpad::DAEMON_PIN_REQUEST, Pinpad::PADPARAM_FUNC_VERIFY_PIN);
    other.padParam.dwSlotID = slot;
    // 0xE011F004 is the code this test expects from a direct request while the verify dialog is
    // open.
    EXPECT_EQ(Pinpad::sendToAndRecvFromPinpadDaemon(-1, reinterpret_cast<uint8_t*>(&other),
                                                    Pinpad::kDaemonRequestSize, false),
              0xE011F004u);
    // ChangePIN reports 1 while the daemon is taken by the verify.
    EXPECT_EQ(bank.ChangePIN(), 1) << "a busy daemon makes the change fail";

    // A wrong PIN, which must bring up the message dialog instead of ending the verify.
    TypeInto(kVerifyTitle, "", "11223344", "Return");
    ASSERT_FALSE(XSession::WaitForWindow(kDaemonClass, kMessageTitle).empty()) << "the retry message";
    EXPECT_TRUE(test::Screenshot("daemon-wrong-pin.png"));
    EXPECT_EQ(TriesLeft(slot), 5) << "the wrong PIN cost a try";
    TypeInto(kMessageTitle, "", "", "Return");
    // Waiting for the message to close first keeps the next keys from reaching it in place of the
    // verify dialog shown again.
    ASSERT_TRUE(XSession::WaitUntilGone(kDaemonClass, kMessageTitle));
    TypeInto(kVerifyTitle, "", kFactoryPin, "Return");

    // Asserted first so get() is never called on a future that would block the test forever.
    ASSERT_EQ(verify.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(verify.get(), 0);
    EXPECT_EQ(bank.GetLastErrCode(), 0);
    EXPECT_EQ(TriesLeft(slot), 6);
    // A null PIN of length 0 only works because the verify left the token logged in for this
    // process.
    EXPECT_EQ(Code([&] { return KavixT_Login(slot, 2, nullptr, 0); }), 0)
        << "a silent login works in this process afterwards";

    // Neither PIN reached a trace, whichever process wrote it.
    for (const char* log : {ZEL::Paths::kTokenLog, ZEL::Paths::kPinpadLog}) {
        const std::string text = test::ReadFile(log);
        EXPECT_EQ(text.find(kFactoryPin), std::string::npos) << log;
        EXPECT_EQ(text.find("11223344"), std::string::npos) << log;
    }
}

TEST_F(BankAdapterEndToEnd, ChangePinAndCancel)
{
    const uint32_t slot = service.Provision();
    const std::string newPin = "Qx7m2Lp9";
    auto change = std::async(std::launch::async, [&] { return bank.ChangePIN(); });
    const std::string window = XSession::WaitForWindow(kDaemonClass, kChangeTitle, 15000);
    ASSERT_FALSE(window.empty());
    // Tab moves through the three fields in order: current PIN, new PIN, new PIN again.
    XSession::Focus(window);
    XSession::Type(kFactoryPin);
    XSession::Key("Tab");
    XSession::Type(newPin);
    XSession::Key("Tab");
    XSession::Type(newPin);
    XSession::Key("Return");
    ASSERT_EQ(change.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(change.get(), 0);
    EXPECT_EQ(Login(slot, newPin), 0) << "the token takes the new PIN";
    // The old PIN is refused, and the login after it shows the failed try did not undo the change.
    EXPECT_NE(Login(slot, kFactoryPin), 0);
    EXPECT_EQ(Login(slot, newPin), 0);

    auto cancelled = std::async(std::launch::async, [&] { return bank.ChangePIN(); });
    // Escape cancels the dialog; the adapter then returns 2 and keeps 2 as its last error.
    TypeInto(kChangeTitle, "", "", "Escape");
    ASSERT_EQ(cancelled.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(cancelled.get(), 2);
    EXPECT_EQ(bank.GetLastErrCode(), 2);
}

// The token core hands its device socket to the daemon, whose confirmation
// dialog follows the virtual token's button.
TEST_F(BankAdapterEndToEnd, ConfirmationFollowsTheTokensButton)
{
    // button=manual means the virtual button only answers when the test calls service.Press.
    const uint32_t slot = service.Provision({"button_on_delete_key=yes", "key_slots=4", "button=manual"});
    // Logged in first so the key pair can be generated.
    ASSERT_EQ(Login(slot, kFactoryPin), 0);
    struct Case {
        const char* press;
        int64_t result;
    };
    // Cancel runs before ok; each case generates its own key pair to remove.
    for (const Case& c : {Case{"cancel", int64_t(Kavix::KAVIX_ERR_USER_CANCEL)}, Case{"ok", 0}}) {
        SCOPED_TRACE(c.press);
        uint32_t keySlot = 0;
        ASSERT_EQ(Code([&] { return KavixT_GeneratePairKey(slot, &keySlot, 1024, nullptr, 0); }), 0);
        auto removal = std::async(std::launch::async, [&] {
            // keySlot fits in a byte here, as the token is provisioned with four key slots.
            unsigned char index = static_cast<unsigned char>(keySlot);
            // Parameter 20 with the slot index is the call this test treats as a removal that
            // waits for the button.
            return Code([&] { return KavixT_ManTokenParam(slot, 20, &index); });
        });
        // An empty title matches any daemon window.
        ASSERT_FALSE(XSession::WaitForWindow(kDaemonClass, "", 15000).empty()) << "the daemon shows ConfirmGui";
        // Still pending after 1 s shows the removal blocks on the button, not on the dialog alone.
        EXPECT_EQ(removal.wait_for(1s), std::future_status::timeout) << "it waits for the button";
        if (std::string(c.press) == "ok") {
            EXPECT_TRUE(test::Screenshot("daemon-confirm.png"));
        }
        service.Press(slot, c.press);
        ASSERT_EQ(removal.wait_for(20s), std::future_status::ready);
        EXPECT_EQ(removal.get(), c.result);
        // The dialog must be gone before the next case, or the next WaitForWindow would find this
        // one.
        EXPECT_TRUE(XSession::WaitUntilGone(kDaemonClass, ""));
    }
}

TEST_F(BankAdapterEndToEnd, InitialiseInBothModes)
{
    const uint32_t slot = service.Provision({"so_pin=MPHVX-SO-PIN-001"});
    // Mode 1: the default user PIN, no dialog.
    EXPECT_EQ(bank.InitKey(1), 0);
    EXPECT_EQ(Login(slot, kFactoryPin), 0);

    // Other modes: the user enters the PIN, and the token keeps it.
    auto init = std::async(std::launch::async, [&] { return bank.InitKey(0); });
    TypeInto(kVerifyTitle, "", kFactoryPin, "Return");
    ASSERT_EQ(init.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(init.get(), 0);
    EXPECT_EQ(Login(slot, kFactoryPin), 0);

    // Cancelled entry: the initialisation fails.
    auto cancelled = std::async(std::launch::async, [&] { return bank.InitKey(2); });
    TypeInto(kVerifyTitle, "", "", "Escape");
    ASSERT_EQ(cancelled.wait_for(20s), std::future_status::ready);
    // A cancelled PIN entry makes InitKey return -6.
    EXPECT_EQ(cancelled.get(), -6);

    // The issued SO PIN went to the token twice (the adapter's copy and the
    // PIN pad library's): no log under /tmp holds it, as text or in hex.
    std::string hex;
    // Two upper-case hex digits per byte, e.g. 0x0A becomes "0A", matched against the upper-cased
    // log.
    for (unsigned char c : Pinpad::Issued::kSoPin) {
        char two[3];
        std::snprintf(two, sizeof(two), "%02X", c);
        hex += two;
    }
    // The raw bytes, for logs that hold the PIN as text.
    const std::string text(reinterpret_cast<const char*>(Pinpad::Issued::kSoPin), sizeof(Pinpad::Issued::kSoPin));
    int logs = 0;
    // If the folder cannot be opened, logs stays 0 and the final check fails.
    if (DIR* tmp = ::opendir(ZEL::Paths::kTmpDir)) {
        while (dirent* entry = ::readdir(tmp)) {
            const std::string name = entry->d_name;
            // Only names ending in ".log"; a name shorter than four characters cannot.
            if (name.size() < 4 || name.compare(name.size() - 4, 4, ".log") != 0)
                continue;
            std::ifstream in(std::string(ZEL::Paths::kTmpDir) + "/" + name, std::ios::binary);
            const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            std::string upper = content;
            // The cast to unsigned char keeps std::toupper defined for bytes above 127;
            // upper-casing lets lower-case hex in a log match too.
            for (char& c : upper)
                c = char(std::toupper(static_cast<unsigned char>(c)));
            EXPECT_EQ(content.find(text), std::string::npos) << name;
            EXPECT_EQ(upper.find(hex), std::string::npos) << name;
            ++logs;
        }
        ::closedir(tmp);
    }
    // At least one log must have been searched, or the checks above proved nothing.
    EXPECT_GT(logs, 0) << "the token core's log at least";
}

// The codes that need no dialog: version, serial number, forgetting the
// PIN, no token and two tokens.
TEST(BankAdapterCodes, TokenCountSerialAndForgetting)
{
    // A plain test with no fixture: no X session, and no device service until later.
    test::BankAdapter bank;
    char text[64];
    // Filled with 'x' so EXPECT_STREQ also proves the adapter wrote the terminator.
    std::memset(text, 'x', sizeof(text));
    int length = -1;
    EXPECT_EQ(bank.GetVersion(text, &length), 0);
    EXPECT_STREQ(text, "9.0.5-8");
    EXPECT_EQ(length, 7);
    // A null buffer gives -4 even though length is valid.
    EXPECT_EQ(bank.GetVersion(nullptr, &length), -4);

    // No device service at all: the token core fails.
    length = 5;
    // length starts at 5 so seeing 0 proves the failure cleared it.
    EXPECT_EQ(bank.GetKeySN(text, &length), -4);
    EXPECT_EQ(length, 0);
    char anySerial[] = "ABCDEFGHIJ123456";
    // clearPIN reports -4 and keeps it as the last error when the token core throws.
    EXPECT_EQ(bank.clearPIN(anySerial), -4) << "a throwing token core is no success";
    EXPECT_EQ(bank.GetLastErrCode(), -4);

    test::DeviceServiceProcess service;
    struct Expect {
        int sn, verify, change, init;
    };
    // Runs every adapter call in one order; length is set to 9 first so an error must visibly
    // reset it to 0.
    auto check = [&](const Expect& e) {
        length = 9;
        EXPECT_EQ(bank.GetKeySN(text, &length), e.sn);
        if (e.sn != 0) {
            EXPECT_EQ(length, 0) << "no length after an error";
        }
        EXPECT_EQ(bank.GetLastErrCode(), e.sn);
        EXPECT_EQ(bank.VerifyPIN(), e.verify);
        EXPECT_EQ(bank.ChangePIN(), e.change);
        EXPECT_EQ(bank.InitKey(1), e.init);
        EXPECT_EQ(bank.InitKey(0), e.init);
    };
    {
        SCOPED_TRACE("no token");
        // A running service with no token: every call gives -2.
        check({-2, -2, -2, -2});
    }

    const uint32_t slot = service.Provision({"serial=ABCDEFGHIJ123456"});
    length = -1;
    ASSERT_EQ(bank.GetKeySN(text, &length), 0);
    // The 64-byte buffer takes all 16 serial bytes plus the terminator.
    EXPECT_STREQ(text, "ABCDEFGHIJ123456") << "all 16 bytes, terminated";
    EXPECT_EQ(length, 16);
    EXPECT_EQ(bank.GetKeySN(nullptr, &length), -4);

    char empty[] = "";
    // An empty or null serial gives -106 straight away.
    EXPECT_EQ(bank.clearPIN(empty), -106);
    EXPECT_EQ(bank.clearPIN(nullptr), -106);
    char shorter[] = "ABCDEFGHIJ12345";
    // A serial one byte short or long returns 0 but leaves -4 as the last error, unlike the
    // matching serial below.
    EXPECT_EQ(bank.clearPIN(shorter), 0);
    EXPECT_EQ(bank.GetLastErrCode(), -4);
    char longer[] = "ABCDEFGHIJ1234567";
    EXPECT_EQ(bank.clearPIN(longer), 0);
    EXPECT_EQ(bank.GetLastErrCode(), -4);
    ASSERT_EQ(Login(slot, kFactoryPin), 0);
    // A silent login working here shows the token core holds the PIN that clearPIN is to forget.
    ASSERT_EQ(Code([&] { return KavixT_Login(slot, 2, nullptr, 0); }), 0);
    char serial[] = "ABCDEFGHIJ123456";
    // The matching serial returns 1 with last error 0.
    EXPECT_EQ(bank.clearPIN(serial), 1);
    EXPECT_EQ(bank.GetLastErrCode(), 0);

    // A second token: every call now gives -3.
    service.Provision();
    {
        SCOPED_TRACE("two tokens");
        check({-3, -3, -3, -3});
    }
}

} // namespace
