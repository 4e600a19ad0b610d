// This process keeps the token's configuration and signs without logging in
// while the token is verified. Another process changes the token between
// two signatures; the second signature must come out as a silent login
// followed by the signature always gave: signed, or refused with the same
// code. And the configuration this process hands out must be the token's
// current one, never a kept copy of what changed.
#include "DeviceConfig.h"
#include "DeviceServiceProcess.h"
#include "KavixSocketIns.h"
#include "KavixToken.h"
#include "PinTestSupport.h"
#include "SystemPaths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

using namespace Kavix;
using test::DeviceServiceProcess;
using namespace pintest;

namespace {

const std::string kFactoryPin = "60913520";
constexpr uint32_t kHashSm3 = 0x800000;

const unsigned char* Bytes(const std::string& text) { return reinterpret_cast<const unsigned char*>(text.data()); }

// An SM2 signature of a fixed digest with the key pair in key slot 1.
int64_t Sign(uint32_t slot)
{
    unsigned char digest[32];
    for (unsigned i = 0; i < sizeof(digest); ++i)
        digest[i] = uint8_t(i + 1);
    unsigned char signature[128];
    uint32_t length = sizeof(signature);
    return CodeOf([&] { return KavixT_EccSign(slot, 1, kHashSm3, digest, 32, signature, &length); });
}

// What this process hands out, and what the token holds now.
std::string HandedOut(uint32_t slot)
{
    _S_DEV_CONFIG record{};
    record.ulSize = sizeof(record);
    EXPECT_EQ(CodeOf([&] { return KavixT_GetDeviceInfo(slot, 0xE0000, &record); }), 0);
    return std::string(reinterpret_cast<const char*>(&record), sizeof(record));
}

std::string OnTheToken(uint32_t slot)
{
    CKavixSocketIns channel;
    CSlotAutoConnectAndLock scope(channel, slot);
    _S_DEV_CONFIG record{};
    EXPECT_EQ(Kavix_LoadFreshConfig(channel, &record), 0);
    return std::string(reinterpret_cast<const char*>(&record), sizeof(record));
}

// Runs an action in another process and returns its exit status.
int InOtherProcess(const std::function<int64_t()>& action)
{
    pid_t child = fork();
    if (child == 0)
        _exit(action() == 0 ? 0 : 1);
    int status = -1;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A token with an SM2 key pair in key slot 1, its user logged in here.
uint32_t PreparedToken(const DeviceServiceProcess& service, const std::vector<std::string>& settings = {})
{
    const uint32_t slot = service.Provision(settings);
    EXPECT_EQ(Login(slot, kFactoryPin), 0);
    EXPECT_EQ(DeviceServiceProcess::Exchange(slot, test::HexBytes("E0 46 01 01 02 01 84")), test::HexBytes("90 00"));
    return slot;
}

struct CachesAcrossProcesses : ::testing::Test {
    void SetUp() override
    {
        // The token shows PIN changes and initialisations and waits for its
        // button; the fixture PIN pad daemon confirms.
        const std::string fixture = std::string(ZEL::Paths::kAppDir) + "pinpad-fixture-daemon";
        setenv("MPHVX_PINPAD_DAEMON", fixture.c_str(), 1);
        std::ofstream("/tmp/.pinpad-fixture") << "poll_ms=10\n";
    }
};

TEST_F(CachesAcrossProcesses, SecondSignatureAfterAnotherProcessChangedTheToken)
{
    const std::string newPin = "k7Pq2mZ9";
    struct Case {
        const char* what;
        std::function<void(DeviceServiceProcess&, uint32_t&)> change;
        int64_t second; // the second signature's result
    };
    const Case cases[] = {
        {"nothing happens", [](DeviceServiceProcess&, uint32_t&) {}, 0},
        {"the PIN is changed",
         [&](DeviceServiceProcess&, uint32_t& slot) {
             ASSERT_EQ(InOtherProcess([&] {
                           return KavixT_ChangePin(slot, 2, Bytes(kFactoryPin), 8, Bytes(newPin), 8);
                       }),
                       0);
         },
         // The service's record is a newer one than this process logged in with.
         KAVIX_ERR_FAILED},
        {"the PIN is changed and the other process logs in again",
         [&](DeviceServiceProcess&, uint32_t& slot) {
             ASSERT_EQ(InOtherProcess([&] {
                           int64_t changed = KavixT_ChangePin(slot, 2, Bytes(kFactoryPin), 8, Bytes(newPin), 8);
                           return changed != 0 ? changed : SilentLogin(slot);
                       }),
                       0);
         },
         // The token is verified again, but not for this process.
         KAVIX_ERR_FAILED},
        {"a wrong PIN is entered",
         [](DeviceServiceProcess&, uint32_t& slot) {
             ASSERT_EQ(InOtherProcess([&] { return Login(slot, "99999999") == KAVIX_ERR_PIN_INCORRECT + 5 ? 0 : 1; }),
                       0);
         },
         0},
        {"the user logs out",
         [](DeviceServiceProcess&, uint32_t& slot) {
             ASSERT_EQ(InOtherProcess([&] { return KavixT_Logout(slot, 2); }), 0);
         },
         0},
        {"the token is initialised",
         [&](DeviceServiceProcess&, uint32_t& slot) {
             ASSERT_EQ(InOtherProcess([&] {
                           _S_DEV_INITINFO info{};
                           info.size = sizeof(info);
                           info.reserved1 = info.reserved2 = 0xFFFFFFFF;
                           info.userPin = Bytes(newPin);
                           info.userPinLength = 8;
                           return CodeOf([&] { return KavixT_InitToken(slot, &info); });
                       }),
                       0);
         },
         KAVIX_ERR_FAILED},
        {"the token is pulled and plugged back",
         [](DeviceServiceProcess& service, uint32_t& slot) {
             service.Unplug(slot);
             service.Plug(slot);
         },
         // The service forgot the PIN record with the token.
         KAVIX_ERR_FAILED},
        {"the token is pulled, plugged back and logged in by the other process",
         [](DeviceServiceProcess& service, uint32_t& slot) {
             service.Unplug(slot);
             service.Plug(slot);
             ASSERT_EQ(InOtherProcess([&] { return Login(slot, kFactoryPin); }), 0);
         },
         // A record with the same index as before, for a later plug-in.
         KAVIX_ERR_FAILED},
        {"another token is plugged into the slot",
         [](DeviceServiceProcess& service, uint32_t& slot) {
             service.Remove(slot);
             ASSERT_EQ(service.Provision({"slot=" + std::to_string(slot), "serial=VTOTHER000000001"}), slot);
             EXPECT_EQ(DeviceServiceProcess::Exchange(slot, test::HexBytes("E0 46 01 01 02 01 84")),
                       test::HexBytes("90 00"));
         },
         KAVIX_ERR_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DeviceServiceProcess service;
        uint32_t slot = PreparedToken(service);
        ASSERT_EQ(Sign(slot), 0);
        const std::string before = HandedOut(slot);
        ASSERT_EQ(before, OnTheToken(slot));

        c.change(service, slot);
        EXPECT_EQ(HandedOut(slot), OnTheToken(slot)) << "the configuration after the change";
        EXPECT_EQ(Sign(slot), c.second);
        EXPECT_EQ(HandedOut(slot), OnTheToken(slot)) << "the configuration after the second signature";
    }
}

// Two signatures in a row cost the set-up and the signature only, in one
// exchange with the check that the token is unchanged (11 11 0F); the
// configuration is kept and the login is not repeated while
// the token stays verified; a log-out elsewhere brings the login back once,
// and the login keeps the configuration it did not change.
TEST_F(CachesAcrossProcesses, SignaturesSendOnlyTheirOwnCommands)
{
    DeviceServiceProcess service;
    const uint32_t slot = PreparedToken(service);
    ASSERT_EQ(Sign(slot), 0);
    auto sends = [] {
        std::ifstream log(ZEL::Paths::kTokenLog);
        std::string line;
        std::vector<std::string> sent;
        bool dumpFollows = false;
        while (std::getline(log, line)) {
            if (dumpFollows)
                sent.back() += line; // a command of more than 16 bytes is dumped below its label
            dumpFollows = false;
            if (line.find("Send Data to Slot id") != std::string::npos) {
                sent.push_back(line);
                dumpFollows = line.back() == ':';
            }
        }
        return sent;
    };
    auto sentBy = [&](const std::function<void()>& call) {
        const size_t before = sends().size();
        call();
        std::vector<std::string> all = sends();
        return std::vector<std::string>(all.begin() + long(before), all.end());
    };
    std::vector<std::string> sent = sentBy([&] { EXPECT_EQ(Sign(slot), 0); });
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_NE(sent[0].find("(11 11 0F if state "), std::string::npos) << "the question goes with the commands";
    EXPECT_NE(sent[0].find("E0 22 41 B6"), std::string::npos);
    EXPECT_NE(sent[1].find("(11 11 0F, then)"), std::string::npos) << "in the same exchange";
    EXPECT_NE(sent[1].find("E0 2A 9E 9A"), std::string::npos);

    ASSERT_EQ(InOtherProcess([&] { return KavixT_Logout(slot, 2); }), 0);
    sent = sentBy([&] { EXPECT_EQ(Sign(slot), 0); });
    size_t verifies = 0;
    for (const std::string& command : sent)
        verifies += command.find("84 20 00 00") != std::string::npos;
    EXPECT_EQ(verifies, 1u) << "one login after the token forgot it";
    for (const std::string& command : sent)
        EXPECT_EQ(command.find("F0 F6 00 00 00"), std::string::npos) << "the configuration read again";
    EXPECT_EQ(sentBy([&] { EXPECT_EQ(Sign(slot), 0); }).size(), 2u);
}

// This process's own logins keep the configuration only while it is the
// token's: wrong PINs count the tries down, a right one gives them back, and
// what this process hands out after each is what the token holds.
TEST_F(CachesAcrossProcesses, OwnLoginsLeaveTheConfigurationTrue)
{
    DeviceServiceProcess service;
    const uint32_t slot = PreparedToken(service);
    ASSERT_EQ(HandedOut(slot), OnTheToken(slot));
    const struct {
        const char* pin;
        int64_t result;
    } logins[] = {
        {"60913520", 0},
        {"99999999", KAVIX_ERR_PIN_INCORRECT + 5},
        {"99999999", KAVIX_ERR_PIN_INCORRECT + 4},
        {"60913520", 0},
        {"60913520", 0},
    };
    for (const auto& login : logins) {
        SCOPED_TRACE(login.pin);
        EXPECT_EQ(Login(slot, login.pin), login.result);
        EXPECT_EQ(HandedOut(slot), OnTheToken(slot));
    }
}

// Calls in a row share one kept connection per slot; it survives a service
// restart (a new connection, transparently), and a child after fork never
// uses its parent's connection: it connects on its own.
TEST_F(CachesAcrossProcesses, KeptConnectionRestartAndFork)
{
    DeviceServiceProcess service;
    const uint32_t slot = PreparedToken(service);
    auto connections = [](pid_t pid) {
        std::ifstream log(ZEL::Paths::kTokenLog);
        std::string line;
        const std::string who = "[PID:" + std::to_string(pid) + "]";
        int count = 0;
        while (std::getline(log, line))
            count += line.find("Connected to /tmp/.VYR_MPHVX_") != std::string::npos && line.find(who) != std::string::npos;
        return count;
    };
    const std::string first = HandedOut(slot);
    const int before = connections(::getpid());
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(HandedOut(slot), first);
    EXPECT_EQ(connections(::getpid()), before) << "five calls on the kept connection";

    service.Restart();
    EXPECT_EQ(HandedOut(slot), first) << "after a service restart";
    EXPECT_EQ(connections(::getpid()), before + 1);

    pid_t child = ::fork();
    if (child == 0) {
        _S_DEV_CONFIG record{};
        record.ulSize = sizeof(record);
        const int64_t result = CodeOf([&] { return KavixT_GetDeviceInfo(slot, 0xE0000, &record); });
        ::_exit(result == 0 ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(connections(child), 1) << "the child connects on its own";
    EXPECT_EQ(HandedOut(slot), first) << "the parent's kept connection still works";
}

} // namespace
