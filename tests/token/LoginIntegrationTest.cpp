// Login against the real device service and a virtual token: the shared PIN
// record and the per-process cache, silent logins in this and other
// processes, wrong PINs and the lock, the hashed-PIN option, the PIN pad
// daemon's login, and no PIN in any log.
#include "DeviceServiceProcess.h"
#include "KavixSocketIns.h"
#include "KavixToken.h"
#include "OsslHelpers.h"
#include "PinRecord.h"
#include "LogScan.h"
#include "PinTestSupport.h"
#include "SystemPaths.h"
#include "TempDir.h"
#include "VYRException.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>
#include <sys/wait.h>
#include <unistd.h>

using namespace Kavix;
using test::DeviceServiceProcess;
using namespace pintest;

namespace {

const std::string kUserPin = "60913520"; // the virtual token's factory PIN
const std::string kSoPin = "12345678";

// Runs body in a child process that starts with no PIN cache of its own;
// returns the child's exit code.
template <typename Body> int InChild(Body&& body)
{
    pid_t child = fork();
    if (child == 0) {
        KavixT_ManTokenParam(0, 417, nullptr); // nothing cached for slot 0; keeps the call path warm
        _exit(body());
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct LoginTest : ::testing::Test {
    DeviceServiceProcess service;

    // The scripted PIN pad daemon stands in for the real one; script is what
    // it reads from /tmp/.pinpad-fixture (pin=, busy=, poll_ms=).
    static void UseFixtureDaemon(const std::string& script)
    {
        std::string fixture = std::string(ZEL::Paths::kAppDir) + "pinpad-fixture-daemon";
        setenv("MPHVX_PINPAD_DAEMON", fixture.c_str(), 1);
        std::ofstream("/tmp/.pinpad-fixture") << script;
    }

    // A call that makes the token wait for its button, under each answer of
    // the button: confirmed, cancelled on the token, timed out.
    void ExpectButtonOutcomes(uint32_t slot, const std::function<int64_t()>& call)
    {
        struct Case {
            const char* policy;
            int64_t result;
        };
        const Case cases[] = {
            {"confirm", 0},
            {"cancel", KAVIX_ERR_USER_CANCEL},
            {"timeout", KAVIX_ERR_PINPAD_FAILED},
        };
        for (const Case& c : cases) {
            service.SetButton(slot, c.policy);
            EXPECT_EQ(call(), c.result) << c.policy;
        }
    }
};

TEST_F(LoginTest, RightPinSavesTheRecordAndTheCache)
{
    uint32_t slot = service.Provision();
    EXPECT_EQ(SilentLogin(slot), KAVIX_ERR_FAILED) << "nothing stored yet";
    EXPECT_EQ(StoredIndex(slot), 0u);

    ASSERT_EQ(Login(slot, kUserPin), 0);
    EXPECT_EQ(StoredIndex(slot), 1u);
    EXPECT_EQ(StoredPin(slot), kUserPin);
    EXPECT_EQ(SilentLogin(slot), 0);

    // Logging out forgets this process's entry: the stored PIN needs a new login.
    ASSERT_EQ(KavixT_Logout(slot, 2), 0);
    EXPECT_EQ(SilentLogin(slot), KAVIX_ERR_FAILED);
    ASSERT_EQ(Login(slot, kUserPin), 0);
    EXPECT_EQ(StoredIndex(slot), 1u) << "a login does not renew a stored record";
    EXPECT_EQ(SilentLogin(slot), 0);
}

TEST_F(LoginTest, AnotherProcessNeedsItsParentsAuthorisation)
{
    uint32_t slot = service.Provision();
    ASSERT_EQ(Login(slot, kUserPin), 0);

    int toChild[2], toParent[2];
    ASSERT_EQ(pipe(toChild), 0);
    ASSERT_EQ(pipe(toParent), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        KavixT_ManTokenParam(slot, 417, nullptr); // a new process has no cache entry
        char first = SilentLogin(slot) == KAVIX_ERR_FAILED ? 'F' : 'x';
        (void)!write(toParent[1], &first, 1);
        char go;
        (void)!read(toChild[0], &go, 1);
        _exit(SilentLogin(slot) == 0 ? 0 : 1);
    }
    char first = 0;
    ASSERT_EQ(read(toParent[0], &first, 1), 1);
    EXPECT_EQ(first, 'F') << "an unauthorised process must not use the stored PIN";
    unsigned char childPid[4] = {uint8_t(child >> 24), uint8_t(child >> 16), uint8_t(child >> 8), uint8_t(child)};
    EXPECT_EQ(KavixT_ManTokenParam(slot, 412, childPid), 0);
    (void)!write(toChild[1], "g", 1);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the authorised child logs in silently";

    // A process out of step with the service cannot authorise anyone.
    KavixT_ManTokenParam(slot, 417, nullptr);
    EXPECT_EQ(KavixT_ManTokenParam(slot, 412, childPid), KAVIX_ERR_FAILED);
}

TEST_F(LoginTest, ReplugEndsSilentLogins)
{
    uint32_t slot = service.Provision();
    ASSERT_EQ(Login(slot, kUserPin), 0);
    ASSERT_EQ(SilentLogin(slot), 0);
    service.Unplug(slot);
    service.Plug(slot);
    EXPECT_EQ(SilentLogin(slot), KAVIX_ERR_FAILED);
    ASSERT_EQ(Login(slot, kUserPin), 0);
    EXPECT_EQ(SilentLogin(slot), 0);
}

TEST_F(LoginTest, PrivateStoreIsOfferedOnlyToAProcessInStep)
{
    uint32_t slot = service.Provision({"object_load_word=0x20000"});
    uint32_t loadType = 0;
    ASSERT_EQ(KavixT_ManTokenParam(slot, 100001, &loadType), 0);
    EXPECT_EQ(loadType, 2u) << "nobody logged in yet";
    ASSERT_EQ(Login(slot, kUserPin), 0);
    ASSERT_EQ(KavixT_ManTokenParam(slot, 100001, &loadType), 0);
    EXPECT_EQ(loadType, 3u);
    ASSERT_EQ(KavixT_ManTokenParam(slot, 417, nullptr), 0);
    ASSERT_EQ(KavixT_ManTokenParam(slot, 100001, &loadType), 0);
    EXPECT_EQ(loadType, 2u) << "this process forgot its login";
}

TEST_F(LoginTest, WrongPinsCountDownAndLock)
{
    uint32_t slot = service.Provision({"user_pin_tries=3"});
    ASSERT_EQ(Login(slot, kUserPin), 0);
    EXPECT_EQ(Login(slot, "11111111"), KAVIX_ERR_PIN_INCORRECT + 2);
    EXPECT_EQ(SilentLogin(slot), KAVIX_ERR_FAILED) << "a rejected login drops the cache entry";
    EXPECT_EQ(Login(slot, "22222222"), KAVIX_ERR_PIN_INCORRECT + 1);
    EXPECT_EQ(Login(slot, kUserPin), 0) << "a right PIN restores the tries";
    EXPECT_EQ(Login(slot, "1"), KAVIX_ERR_PIN_INCORRECT + 2);
    EXPECT_EQ(Login(slot, "2"), KAVIX_ERR_PIN_INCORRECT + 1);
    EXPECT_EQ(Login(slot, "3"), KAVIX_ERR_PIN_INCORRECT);
    EXPECT_EQ(Login(slot, kUserPin), KAVIX_ERR_PIN_INCORRECT) << "locked";
    _S_DEV_CONFIG record{};
    ASSERT_EQ(KavixT_GetDeviceInfo(slot, 0xE0000, &record), 0);
    EXPECT_EQ(*RecordAt(&record, DevConfig::kUserPinState + 2), 0);
}

TEST_F(LoginTest, HashedPinOptionSendsTheDigest)
{
    uint32_t slot = service.Provision({"hash_user_pin=yes"});
    ASSERT_EQ(Login(slot, kUserPin), 0);
    unsigned char digest[64];
    ASSERT_EQ(ALG_Digest(reinterpret_cast<const unsigned char*>(kUserPin.data()), uint32_t(kUserPin.size()), digest, 0),
              16u);
    EXPECT_EQ(StoredPin(slot), std::string(reinterpret_cast<char*>(digest), 16));
    EXPECT_EQ(SilentLogin(slot), 0);
    EXPECT_EQ(Login(slot, "00000000"), KAVIX_ERR_PIN_INCORRECT + 5);
}

TEST_F(LoginTest, SoLoginIsNeverShared)
{
    uint32_t slot = service.Provision();
    EXPECT_EQ(Login(slot, kSoPin, 1), 0);
    EXPECT_EQ(StoredIndex(slot), 0u);
    EXPECT_EQ(Login(slot, "87654321", 1), KAVIX_ERR_PIN_INCORRECT + 5);
    EXPECT_EQ(Login(slot, std::string(17, '1'), 1), KAVIX_ERR_INVAILDPARAM);
    EXPECT_EQ(Login(slot, std::string(33, '1')), KAVIX_ERR_INVAILDPARAM);
}

TEST_F(LoginTest, PinPadDaemonLogsIn)
{
    uint32_t slot = service.Provision();
    UseFixtureDaemon("pin=" + kUserPin + "\n");
    ASSERT_EQ(KavixT_LoginEx(slot), 0);
    EXPECT_EQ(StoredIndex(slot), 1u);
    EXPECT_EQ(SilentLogin(slot), 0) << "the daemon's login was adopted";

    UseFixtureDaemon("busy=1\n");
    EXPECT_EQ(KavixT_LoginEx(slot), KAVIX_ERR_PINPAD_BUSY_LOGIN);
}

TEST_F(LoginTest, VerificationThatNeedsTheButton)
{
    uint32_t slot = service.Provision({"button_on_verify=yes"});
    UseFixtureDaemon("poll_ms=20\n");
    ExpectButtonOutcomes(slot, [&] { return Login(slot, kUserPin); });

    // The daemon is busy and no PIN pad library can be loaded here: the
    // confirmation ends the token's wait and fails cleanly.
    UseFixtureDaemon("busy=1\n");
    service.SetButton(slot, "confirm");
    EXPECT_EQ(Login(slot, kUserPin), KAVIX_ERR_FAILED);
    UseFixtureDaemon("poll_ms=20\n");
    EXPECT_EQ(Login(slot, kUserPin), 0) << "the token is not left waiting";
}

// The confirmation setting (code 301) on a token that shows the change and
// waits for its button.
TEST_F(LoginTest, ConfirmSettingThatNeedsTheButton)
{
    uint32_t slot = service.Provision({"button_on_confirm_setting=yes"});
    UseFixtureDaemon("poll_ms=20\n");
    ExpectButtonOutcomes(slot, [&] {
        unsigned char value = 1;
        return KavixT_ManTokenParam(slot, 301, &value);
    });
}

// Every log file of this test program's run: no PIN, no PIN digest.
TEST(LoginLogs, NoPinReachesALog)
{
    std::vector<std::string> secrets = {kUserPin, kSoPin, "11111111", "22222222", "87654321", "36 30 39 31 33 35 32 30",
                             "31 32 33 34 35 36 37 38"};
    unsigned char digest[64];
    ALG_Digest(reinterpret_cast<const unsigned char*>(kUserPin.data()), uint32_t(kUserPin.size()), digest, 0);
    char hex[3 * 16 + 1] = {};
    for (int i = 0; i < 16; ++i)
        std::snprintf(hex + 3 * i, 4, "%02X ", digest[i]);
    secrets.push_back(std::string(hex, 47)); // the PIN's digest
    EXPECT_GT(test::ExpectNoSecretInLogs(secrets), 0) << "the logins above wrote their trace";
}

} // namespace
