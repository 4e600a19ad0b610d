// PIN change, SO PIN change, reload, unlock key, token initialisation and
// clearing against the real device service and a virtual token, with the
// fixture PIN pad daemon confirming the token's button. Checks that the PIN
// kept by the service follows every change, so silent logins (here and in a
// child process) keep working, and that no PIN reaches a log.
#include "DeviceServiceProcess.h"
#include "KavixSocketIns.h"
#include "KavixToken.h"
#include "OsslHelpers.h"
#include "P11TokenApi.h"
#include "PinRecord.h"
#include "LogScan.h"
#include "PinTestSupport.h"
#include "PinpadDaemonParam.h"
#include "PinpadSocketIo.h"
#include "SystemPaths.h"
#include "VYRException.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <string>
#include <vector>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Kavix;
using test::DeviceServiceProcess;
using namespace pintest;

namespace {

const std::string kFactoryPin = "60913520";
const std::string kSoPin = "12345678";
const std::string kNewPin = "k7Pq2mZ9";
const std::string kOtherPin = "Wr0ngPin";
const std::string kNewSoPin = "Adm1nS0p";
const std::string kReloadPin = "Re10aD";
const std::string kUnlockKey = "unlock key of the test";

// Bytes gives a view of the string's own bytes and Size gives its length as 32 bits. The pointer
// stays valid only while the string lives and is unchanged, so each wrapper below uses it only
// within the call it is built for.
const unsigned char* Bytes(const std::string& text) { return reinterpret_cast<const unsigned char*>(text.data()); }
uint32_t Size(const std::string& text) { return uint32_t(text.size()); }

// Runs the change through CodeOf and returns what CodeOf yields. userType defaults to 2, the user;
// the SO tests pass 1, the type they also log in with. No old or new PIN is checked here, so the
// tests below see the token's and the service's own refusals.
int64_t Change(uint32_t slot, const std::string& oldPin, const std::string& newPin, uint32_t userType = 2)
{
    return CodeOf([&] { return KavixT_ChangePin(slot, userType, Bytes(oldPin), Size(oldPin), Bytes(newPin), Size(newPin)); });
}

// Same shape as Change but calls KavixT_SetPin. The tests show the two calls can return different
// codes for the same wrong old PIN: ChangePin gives +4 and the next SetPin +3 in the SO test.
int64_t Set(uint32_t slot, const std::string& oldPin, const std::string& newPin, uint32_t userType = 2)
{
    return CodeOf([&] { return KavixT_SetPin(slot, userType, Bytes(oldPin), Size(oldPin), Bytes(newPin), Size(newPin)); });
}

// The SO PIN comes first and the new user PIN second. An empty new PIN is passed through as length
// 0, which the reload test expects to be refused.
int64_t Reload(uint32_t slot, const std::string& soPin, const std::string& newPin)
{
    return CodeOf([&] { return KavixT_ReloadPin(slot, Bytes(soPin), Size(soPin), Bytes(newPin), Size(newPin)); });
}

// Parameters 121 and 122: a 4-byte length, then the key.
int64_t UnlockKeyParameter(uint32_t slot, uint32_t code, const std::string& key)
{
    // Layout traced for kUnlockKey: it has 22 characters, so the buffer holds 26 bytes, with 22 in
    // host byte order in the first four. An empty key gives a 4-byte buffer holding length 0.
    std::vector<unsigned char> data(4 + key.size());
    uint32_t length = Size(key);
    std::memcpy(data.data(), &length, 4);
    std::memcpy(data.data() + 4, key.data(), key.size());
    // No buffer size is passed, so the length prefix is all that tells the callee how many key
    // bytes follow.
    return CodeOf([&] { return KavixT_ManTokenParam(slot, code, data.data()); });
}

// ulSize is set on a zeroed record before the call so the callee is given the record's size. A
// failing call is only a nonfatal expectation, and the record is still returned as filled so far.
_S_DEV_CONFIG Config(uint32_t slot)
{
    _S_DEV_CONFIG record{};
    record.ulSize = sizeof(record);
    EXPECT_EQ(KavixT_GetDeviceInfo(slot, 0xE0000, &record), 0);
    return record;
}

uint8_t UserTries(uint32_t slot)
{
    _S_DEV_CONFIG record = Config(slot);
    // Reads the byte two past kUserPinState. With user_pin_tries=3 it reads 2 after one wrong old
    // PIN, so the tests use it as the tries left.
    return *RecordAt(&record, DevConfig::kUserPinState + 2);
}

std::string Label(uint32_t slot)
{
    _S_DEV_CONFIG record = Config(slot);
    // Copies exactly 32 bytes as they lie in the record, padding included. That is why the
    // expected labels below are filled out with spaces to 32.
    return std::string(reinterpret_cast<const char*>(RecordAt(&record, 168)), 32);
}

uint32_t TokenFlags(uint32_t slot)
{
    _S_DEV_CONFIG record = Config(slot);
    uint32_t flags;
    // memcpy reads the four bytes whatever their alignment in the record.
    std::memcpy(&flags, RecordAt(&record, DevConfig::kTokenFlags), 4);
    return flags;
}

std::string Md5(const std::string& text)
{
    // The buffer is larger than needed, but only 16 bytes are expected back. They are kept as raw
    // bytes, not as text, matching what StoredPin returns for a hashed PIN.
    unsigned char digest[64];
    EXPECT_EQ(ALG_Digest(Bytes(text), Size(text), digest, 0), 16u);
    return std::string(reinterpret_cast<char*>(digest), 16);
}

void WriteFixtureScript(const std::string& text)
{
    // Opening the stream truncates the file, so each call replaces the whole script. The stream
    // closes when it leaves scope, so the text is written before the function returns.
    std::ofstream script("/tmp/.pinpad-fixture");
    script << text;
}

_S_DEV_INITINFO InitRecord(const std::string& userPin, const std::string* label = nullptr,
                           const std::string* soPin = nullptr)
{
    // The record points into the caller's strings, so those strings must outlive every use of the
    // record. Label and SO PIN stay null with length 0 unless given, and both reserved fields are
    // set to all ones.
    _S_DEV_INITINFO info{};
    info.size = sizeof(info);
    info.reserved1 = info.reserved2 = 0xFFFFFFFF;
    info.userPin = Bytes(userPin);
    info.userPinLength = Size(userPin);
    if (label) {
        info.label = Bytes(*label);
        info.labelLength = Size(*label);
    }
    if (soPin) {
        info.soPin = Bytes(*soPin);
        info.soPinLength = Size(*soPin);
    }
    return info;
}

int64_t Init(uint32_t slot, const _S_DEV_INITINFO& info)
{
    return CodeOf([&] { return KavixT_InitToken(slot, &info); });
}

struct PinChange : ::testing::Test {
    DeviceServiceProcess service;

    void SetUp() override
    {
        // The daemon path is set in the environment, overwriting any earlier value, before any
        // test provisions a slot. The script is reset to only a poll interval, so one test's
        // script does not carry into the next.
        std::string fixture = std::string(ZEL::Paths::kAppDir) + "pinpad-fixture-daemon";
        setenv("MPHVX_PINPAD_DAEMON", fixture.c_str(), 1);
        WriteFixtureScript("poll_ms=10\n");
    }
    // A token whose user is logged in with the factory PIN (stored index 1).
    uint32_t LoggedIn(const std::vector<std::string>& settings = {})
    {
        // Provisioning applies the test's settings first; the login then makes the service store
        // the factory PIN, which every later StoredIndex check counts from.
        uint32_t slot = service.Provision(settings);
        EXPECT_EQ(Login(slot, kFactoryPin), 0);
        return slot;
    }
};

TEST_F(PinChange, UserPinChangeFollowsInTheServiceAndInAnotherProcess)
{
    // The token_flags setting sets bit 0x80000, checked first. After the change the flags read
    // 0x40D, which is 0x8040D with that bit cleared.
    uint32_t slot = LoggedIn({"token_flags=0x8040D"});
    ASSERT_NE(TokenFlags(slot) & 0x80000, 0u);

    ASSERT_EQ(Change(slot, kFactoryPin, kNewPin), 0);
    // Each accepted change moves the stored index up by one, from 1 to 2 here and to 3 after the
    // second change below.
    EXPECT_EQ(StoredIndex(slot), 2u);
    EXPECT_EQ(StoredPin(slot), kNewPin);
    EXPECT_EQ(TokenFlags(slot), 0x40Du) << "the PIN-must-be-changed flag goes with the first change";
    EXPECT_EQ(SilentLogin(slot), 0) << "the changing process knows the new PIN";

    // A child authorised by this process (in step with the service after the
    // change) logs in silently with the new PIN the service now keeps.
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    // Order matters. The child sends parameter 417 and then blocks on the pipe; the parent
    // registers the child's pid with parameter 412 and only then writes the byte that lets the
    // child try its silent login.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        KavixT_ManTokenParam(slot, 417, nullptr);
        char byte;
        (void)!read(go[0], &byte, 1);
        // _exit ends the child without running the parent's atexit handlers or the test
        // framework's teardown in the copy.
        _exit(SilentLogin(slot) == 0 ? 0 : 1);
    }
    // The pid is packed most significant byte first; for example, pid 0x00012345 becomes 00 01 23
    // 45.
    unsigned char childPid[4] = {uint8_t(child >> 24), uint8_t(child >> 16), uint8_t(child >> 8), uint8_t(child)};
    EXPECT_EQ(KavixT_ManTokenParam(slot, 412, childPid), 0);
    (void)!write(go[1], "g", 1);
    ::close(go[0]);
    ::close(go[1]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's silent login with the new record";

    // The number added to KAVIX_ERR_PIN_INCORRECT follows the tries left; in the refused-changes
    // test three tries give +2, then +1, then +0.
    EXPECT_EQ(Login(slot, kFactoryPin), KAVIX_ERR_PIN_INCORRECT + 5) << "the old PIN is gone";
    EXPECT_EQ(Login(slot, kNewPin), 0);
    // A second change after a fresh login still moves the index on, and the flags stay at 0x40D
    // because the cleared bit is not set again.
    ASSERT_EQ(Change(slot, kNewPin, kOtherPin), 0);
    EXPECT_EQ(StoredIndex(slot), 3u);
    EXPECT_EQ(TokenFlags(slot), 0x40Du);
}

TEST_F(PinChange, RefusedChangesChangeNothing)
{
    uint32_t slot = LoggedIn({"user_pin_tries=3"});
    struct Case {
        const char* what;
        std::string oldPin, newPin;
        int64_t result;
    };
    // The list mixes policy refusals (KAVIX_ERR_FAILED), a 34-character new PIN refused as a
    // parameter error, and a wrong old PIN. The loop checks after each case that the stored index
    // is still 1 and the PIN is still the factory PIN.
    const Case cases[] = {
        {"unchanged", kFactoryPin, kFactoryPin, KAVIX_ERR_FAILED},
        {"six ascending digits", kFactoryPin, "123456", KAVIX_ERR_FAILED},
        {"the factory PIN", "Abcdef12", kFactoryPin, KAVIX_ERR_FAILED},
        {"not letters or digits", kFactoryPin, "abc-1234", KAVIX_ERR_FAILED},
        {"a common password", kFactoryPin, "password", KAVIX_ERR_FAILED},
        {"longer than the token keeps", kFactoryPin, std::string(33, 'a') + "1", KAVIX_ERR_INVAILDPARAM},
        {"wrong old PIN", kOtherPin, kNewPin, KAVIX_ERR_PIN_INCORRECT + 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Change(slot, c.oldPin, c.newPin), c.result) << c.what;
        EXPECT_EQ(StoredIndex(slot), 1u) << c.what;
        EXPECT_EQ(StoredPin(slot), kFactoryPin) << c.what;
    }
    // A null old PIN with a nonzero length is refused as a parameter error.
    EXPECT_EQ(CodeOf([&] { return KavixT_ChangePin(slot, 2, nullptr, 3, Bytes(kNewPin), Size(kNewPin)); }),
              KAVIX_ERR_INVAILDPARAM);

    // SetButton makes the fixture answer the button with cancel, then timeout, mapped to
    // KAVIX_ERR_USER_CANCEL and KAVIX_ERR_PINPAD_FAILED. The button is set back to confirm so that
    // later calls in this test are confirmed.
    service.SetButton(slot, "cancel");
    EXPECT_EQ(Change(slot, kFactoryPin, kNewPin), KAVIX_ERR_USER_CANCEL);
    service.SetButton(slot, "timeout");
    EXPECT_EQ(Change(slot, kFactoryPin, kNewPin), KAVIX_ERR_PINPAD_FAILED);
    service.SetButton(slot, "confirm");
    EXPECT_EQ(StoredIndex(slot), 1u);
    // Three tries minus the single wrong-old-PIN case leaves 2.
    EXPECT_EQ(UserTries(slot), 2) << "only the wrong old PIN cost a try";

    // The two remaining tries count down to +0. After that, even the right old PIN gets +0 because
    // the user PIN is locked, and the stored PIN is still the factory one.
    EXPECT_EQ(Change(slot, kOtherPin, kNewPin), KAVIX_ERR_PIN_INCORRECT + 1);
    EXPECT_EQ(Change(slot, kOtherPin, kNewPin), KAVIX_ERR_PIN_INCORRECT);
    EXPECT_EQ(Change(slot, kFactoryPin, kNewPin), KAVIX_ERR_PIN_INCORRECT) << "locked";
    EXPECT_EQ(StoredPin(slot), kFactoryPin);
}

TEST_F(PinChange, SetPinChecksTheOldPinAfterTheButton)
{
    uint32_t slot = LoggedIn();
    // The wrong old PIN is only reported after the button has been confirmed, and it leaves the
    // stored record at index 1.
    EXPECT_EQ(Set(slot, kOtherPin, kNewPin), KAVIX_ERR_PIN_INCORRECT + 5)
        << "a confirmed button is no success when the token refused the old PIN";
    EXPECT_EQ(StoredIndex(slot), 1u);
    EXPECT_EQ(StoredPin(slot), kFactoryPin);

    ASSERT_EQ(Set(slot, kFactoryPin, kNewPin), 0);
    EXPECT_EQ(StoredIndex(slot), 2u);
    EXPECT_EQ(StoredPin(slot), kNewPin);
    EXPECT_EQ(SilentLogin(slot), 0);
}

TEST_F(PinChange, HashedUserPinIsChangedAsItsDigest)
{
    uint32_t slot = LoggedIn({"hash_user_pin=yes"});
    ASSERT_EQ(Change(slot, kFactoryPin, kNewPin), 0);
    // With hashing on, the service stores the 16-byte digest of the new PIN, yet a plain login
    // with the new PIN still succeeds.
    EXPECT_EQ(StoredPin(slot), Md5(kNewPin));
    EXPECT_EQ(SilentLogin(slot), 0);
    EXPECT_EQ(Login(slot, kNewPin), 0);
}

TEST_F(PinChange, SoPinChangeLeavesTheUserRecordAlone)
{
    uint32_t slot = LoggedIn();
    // userType 1 changes the SO PIN.
    ASSERT_EQ(Change(slot, kSoPin, kNewSoPin, 1), 0);
    EXPECT_EQ(StoredIndex(slot), 1u) << "an SO PIN is never stored for silent logins";
    EXPECT_EQ(StoredPin(slot), kFactoryPin);
    EXPECT_EQ(SilentLogin(slot), 0);
    EXPECT_EQ(Login(slot, kNewSoPin, 1), 0);
    EXPECT_EQ(Login(slot, kSoPin, 1), KAVIX_ERR_PIN_INCORRECT + 5);

    // The token refuses a MAC made with the wrong old SO PIN and counts the try.
    EXPECT_EQ(Change(slot, "87654321", kSoPin, 1), KAVIX_ERR_PIN_INCORRECT + 4);
    // The SO count goes from +4 on the ChangePin to +3 on this SetPin, so each wrong SO try is
    // counted whichever call makes it.
    EXPECT_EQ(Set(slot, "87654321", kSoPin, 1), KAVIX_ERR_PIN_INCORRECT + 3) << "thrown, named Kavix_SetPin";
    // A 17-character new SO PIN is refused as a parameter error before reaching the token.
    EXPECT_EQ(Change(slot, kNewSoPin, std::string(17, 'a'), 1), KAVIX_ERR_INVAILDPARAM);
    ASSERT_EQ(Set(slot, kNewSoPin, kSoPin, 1), 0);
    EXPECT_EQ(Login(slot, kSoPin, 1), 0);
}

TEST_F(PinChange, ReloadResetsALockedUserPin)
{
    // Each setting gets a freshly provisioned slot. Two tries and two wrong logins leave the user
    // PIN locked at +0 before the reload.
    for (const std::string setting : {"hash_user_pin=no", "hash_user_pin=yes"}) {
        uint32_t slot = LoggedIn({"user_pin_tries=2", setting});
        EXPECT_EQ(Login(slot, kOtherPin), KAVIX_ERR_PIN_INCORRECT + 1);
        EXPECT_EQ(Login(slot, kOtherPin), KAVIX_ERR_PIN_INCORRECT);

        // A wrong SO PIN is refused with the token's code, and the next reload with the right SO
        // PIN still succeeds.
        EXPECT_EQ(Reload(slot, "87654321", kReloadPin), 0xE0E063C5) << setting;
        ASSERT_EQ(Reload(slot, kSoPin, kReloadPin), 0) << setting;
        // The reload gives back the configured two tries and stores the reloaded PIN as index 2,
        // in both the hashed and the plain setting.
        EXPECT_EQ(UserTries(slot), 2) << setting;
        EXPECT_EQ(StoredIndex(slot), 2u) << setting;
        EXPECT_EQ(SilentLogin(slot), 0) << setting << ": the service keeps the reloaded PIN";
        EXPECT_EQ(Login(slot, kReloadPin), 0) << setting;
        EXPECT_EQ(Login(slot, kSoPin, 1), 0) << setting << ": the SO tries are back as well";
    }
    uint32_t slot = LoggedIn();
    // Three reloads refused as parameter errors: a 17-character new PIN, a 17-character SO PIN,
    // and an empty new PIN.
    EXPECT_EQ(Reload(slot, kSoPin, std::string(17, 'a')), KAVIX_ERR_INVAILDPARAM);
    EXPECT_EQ(Reload(slot, std::string(17, '1'), kReloadPin), KAVIX_ERR_INVAILDPARAM);
    EXPECT_EQ(Reload(slot, kSoPin, ""), KAVIX_ERR_INVAILDPARAM);
}

TEST_F(PinChange, UnlockKeyRestoresTheFactoryPin)
{
    for (const std::string setting : {"unlock_key_mac=0", "unlock_key_mac=1"}) {
        // Provisioned without a login. The PIN change below is what first stores a record, and it
        // changes the PIN away from the factory one so that the restore can be seen.
        uint32_t slot = service.Provision({"user_pin_tries=2", setting});
        // Parameter 122 is refused while no key has been written with 121.
        EXPECT_EQ(UnlockKeyParameter(slot, 122, kUnlockKey), 0xE0E06A88) << "no unlock key written yet";
        ASSERT_EQ(Change(slot, kFactoryPin, kNewPin), 0) << setting;
        ASSERT_EQ(UnlockKeyParameter(slot, 121, kUnlockKey), 0) << setting;
        EXPECT_EQ(Login(slot, kOtherPin), KAVIX_ERR_PIN_INCORRECT + 1);
        EXPECT_EQ(Login(slot, kOtherPin), KAVIX_ERR_PIN_INCORRECT);

        EXPECT_EQ(UnlockKeyParameter(slot, 122, "another key"), 0xE0E063C5) << setting << ": wrong key, wrong MAC";
        // With the right key, 122 restores the factory PIN, the stored record, two tries and a
        // user PIN state of 1, even though the user PIN was locked.
        ASSERT_EQ(UnlockKeyParameter(slot, 122, kUnlockKey), 0) << setting;
        EXPECT_EQ(StoredPin(slot), kFactoryPin) << "silent logins use the factory PIN now";
        EXPECT_EQ(SilentLogin(slot), 0) << setting;
        EXPECT_EQ(UserTries(slot), 2);
        _S_DEV_CONFIG record = Config(slot);
        EXPECT_EQ(*RecordAt(&record, DevConfig::kUserPinState), 1) << "the factory PIN is set again";
    }
    uint32_t slot = service.Provision();
    // An empty key (length prefix 0) is refused as a parameter error.
    EXPECT_EQ(UnlockKeyParameter(slot, 121, ""), KAVIX_ERR_INVAILDPARAM);
}

TEST_F(PinChange, InitialisationWritesPinAndLabel)
{
    struct Case {
        const char* what;
        std::string label;
        bool withLabel;
        std::string expected;
    };
    const std::string forty = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
    // Labels are padded with spaces or cut to 32 bytes. With no label the token shows "MPHVX
    // Token" (11 characters plus 21 spaces); 40 bytes keep the first 32; "Short" gets 27 spaces.
    const Case cases[] = {
        {"no label", "", false, "MPHVX Token" + std::string(21, ' ')},
        {"40-byte label", forty, true, forty.substr(0, 32)},
        {"5-byte label", "Short", true, "Short" + std::string(27, ' ')},
    };
    for (const Case& c : cases) {
        uint32_t slot = LoggedIn();
        uint32_t number = 0;
        const unsigned char data[] = {1, 2, 3};
        // An object is created first so the count of 0 after initialising proves it was removed.
        ASSERT_EQ(KavixT_CreateObject(slot, 2, &number, data, 3, 0), 0);

        _S_DEV_INITINFO info = InitRecord(kNewPin, c.withLabel ? &c.label : nullptr);
        ASSERT_EQ(Init(slot, info), 0) << c.what;
        EXPECT_EQ(Label(slot), c.expected) << c.what;
        EXPECT_EQ(StoredIndex(slot), 2u) << c.what;
        EXPECT_EQ(StoredPin(slot), kNewPin) << c.what;
        EXPECT_EQ(SilentLogin(slot), 0) << c.what;
        EXPECT_EQ(Login(slot, kFactoryPin), KAVIX_ERR_PIN_INCORRECT + 5) << c.what;
        // The count is set to 99 beforehand so a call that leaves it untouched fails the check.
        uint32_t count = 99;
        EXPECT_EQ(KavixT_GetObjectList(slot, 2, nullptr, &count), 0) << c.what;
        EXPECT_EQ(count, 0u) << c.what << ": initialising removes the objects";
    }
}

TEST_F(PinChange, InitialisationThatNeedsTheSoPinOrTheUnlockKey)
{
    uint32_t slot = LoggedIn({"option_flags=0x0C"});
    std::string wrong = "87654321";
    // With option 0x0C, a wrong SO PIN gets the token's refusal and a 17-character one a parameter
    // error. A record with flags 0x10000 and no SO PIN is refused with another code, and none of
    // these moves the stored index.
    EXPECT_EQ(Init(slot, InitRecord(kNewPin, nullptr, &wrong)), 0xE0E063C5);
    std::string tooLong(17, '1');
    EXPECT_EQ(Init(slot, InitRecord(kNewPin, nullptr, &tooLong)), KAVIX_ERR_INVAILDPARAM);
    _S_DEV_INITINFO unchecked = InitRecord(kNewPin);
    unchecked.flags = 0x10000;
    EXPECT_EQ(Init(slot, unchecked), 0xE0E06982) << "a refused initialise is the channel's error number";
    EXPECT_EQ(StoredIndex(slot), 1u);
    ASSERT_EQ(Init(slot, InitRecord(kNewPin, nullptr, &kSoPin)), 0);
    EXPECT_EQ(Login(slot, kNewPin), 0);

    // Option 0x10 picks the unlock key (the digest written by parameter 121).
    uint32_t keyed = LoggedIn({"option_flags=0x1C"});
    ASSERT_EQ(UnlockKeyParameter(keyed, 121, kUnlockKey), 0);
    std::string digest = Md5(kUnlockKey);
    _S_DEV_INITINFO withKey = InitRecord(kNewPin);
    std::string wrongDigest = Md5("another key");
    // unlockKey has no length field beside it. It points at a 16-byte digest string that must stay
    // alive until the Init calls are done.
    withKey.unlockKey = Bytes(wrongDigest);
    EXPECT_EQ(Init(keyed, withKey), 0xE0E063C5);
    withKey.unlockKey = Bytes(digest);
    ASSERT_EQ(Init(keyed, withKey), 0);
    EXPECT_EQ(Login(keyed, kNewPin), 0);
}

TEST_F(PinChange, InitialisationRefusesBadRecordsBeforeTheToken)
{
    uint32_t slot = LoggedIn();
    // All four records are refused as parameter errors: a null record, a 33-character PIN, a null
    // PIN pointer, and a label length of 4 with no label pointer. The stored record and the
    // factory PIN login are untouched afterwards.
    EXPECT_EQ(CodeOf([&] { return KavixT_InitToken(slot, nullptr); }), KAVIX_ERR_INVAILDPARAM);
    std::string tooLong(33, '7');
    EXPECT_EQ(Init(slot, InitRecord(tooLong)), KAVIX_ERR_INVAILDPARAM);
    _S_DEV_INITINFO nullPin = InitRecord(kNewPin);
    nullPin.userPin = nullptr;
    EXPECT_EQ(Init(slot, nullPin), KAVIX_ERR_INVAILDPARAM);
    _S_DEV_INITINFO nullLabel = InitRecord(kNewPin);
    nullLabel.labelLength = 4;
    EXPECT_EQ(Init(slot, nullLabel), KAVIX_ERR_INVAILDPARAM);
    EXPECT_EQ(StoredIndex(slot), 1u);
    EXPECT_EQ(Login(slot, kFactoryPin), 0);
}

TEST_F(PinChange, InitialisationWithTheStoredPin)
{
    uint32_t slot = service.Provision();
    _S_DEV_INITINFO info = InitRecord("");
    // With a null user PIN, parameter 416 initialises with the PIN the service keeps, so it fails
    // until a login has stored one.
    info.userPin = nullptr;
    EXPECT_EQ(CodeOf([&] { return KavixT_ManTokenParam(slot, 416, &info); }), KAVIX_ERR_FAILED)
        << "nothing stored yet";
    ASSERT_EQ(Login(slot, kFactoryPin), 0);
    ASSERT_EQ(Change(slot, kFactoryPin, kNewPin), 0);
    ASSERT_EQ(CodeOf([&] { return KavixT_ManTokenParam(slot, 416, &info); }), 0);
    // The change made index 2 and initialising with the kept PIN makes 3. The PIN stays kNewPin
    // and the user PIN state returns to 1.
    EXPECT_EQ(StoredIndex(slot), 3u);
    EXPECT_EQ(StoredPin(slot), kNewPin);
    EXPECT_EQ(SilentLogin(slot), 0);
    _S_DEV_CONFIG record = Config(slot);
    EXPECT_EQ(*RecordAt(&record, DevConfig::kUserPinState), 1) << "an initialised token carries an issued PIN";
}

TEST_F(PinChange, ClearingRemovesObjectsAndAnnouncesIt)
{
    uint32_t slot = LoggedIn();
    uint32_t number = 0;
    const unsigned char data[] = {9, 8, 7};
    ASSERT_EQ(KavixT_CreateObject(slot, 2, &number, data, 3, 0), 0);
    uint32_t offset = 0;
    // The event cursor is taken before the clear, so the later non-blocking wait from it finds the
    // event the clear raises.
    ASSERT_EQ(KavixT_ContextInit(&offset), 0);
    // An object of the slot in this process's object cache.
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    CK_ATTRIBUTE object[] = {{CKA_CLASS, &dataClass, sizeof(dataClass)}};
    CK_OBJECT_HANDLE handle = 0;
    // A P11 object in the same slot; the first attribute read proves the handle works before the
    // clear.
    ASSERT_EQ(P11_TOKEN_CreateObjcet(slot, 1, object, 1, &handle), 0u);
    CK_ATTRIBUTE query{CKA_CLASS, nullptr, 0};
    ASSERT_EQ(P11_TOKEN_GetAttribute(handle, &query, 1), 0u);

    // The argument 1 also resets the label. Afterwards the object list is empty, the label is 32
    // spaces, and the stored PIN index is still 1.
    ASSERT_EQ(KavixT_ClearToken(slot, 1), 0);
    EXPECT_EQ(P11_TOKEN_GetAttribute(handle, &query, 1), CK_RV(0xE0110052)) << "the slot's cache is dropped too";
    uint32_t count = 99;
    EXPECT_EQ(KavixT_GetObjectList(slot, 2, nullptr, &count), 0);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(Label(slot), std::string(32, ' '));
    _KAVIX_EVENT_INFO event{};
    ASSERT_EQ(KavixT_WaitForEvent(EVENT_WAIT_DONT_BLOCK, 0, &event, &offset), 0);
    EXPECT_EQ(event.type, EVENT_CERTIFICATES_REMOVED);
    EXPECT_EQ(event.slotId, slot);
    EXPECT_EQ(StoredIndex(slot), 1u) << "clearing leaves the PIN alone";

    // After a clear, creating an object must still succeed. A clear with 0 must then succeed while
    // leaving the already blank label as it was.
    ASSERT_EQ(KavixT_CreateObject(slot, 2, &number, data, 3, 0), 0) << "a fresh directory is laid out";
    ASSERT_EQ(KavixT_ClearToken(slot, 0), 0);
    EXPECT_EQ(Label(slot), std::string(32, ' ')) << "the label is only reset when asked";
}

// Takes the PIN pad daemon's lock, stopping the fixture daemons of this test
// program that hold it (those that earlier confirmations started in the
// background may still take it as it comes free). The lock's descriptor, or
// -1.
int TakeDaemonLock()
{
    // O_CLOEXEC keeps the descriptor from passing into exec'd programs. The lock covers the whole
    // file, because the zeroed l_start and l_len mean from offset 0 to the end.
    int lock = ::open(ZEL::Paths::kPinpadLock, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    flock whole{};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    // Up to 500 rounds 10 ms apart, about five seconds. Each round tries the lock without waiting;
    // on failure it asks F_GETLK who holds it and sends that process SIGTERM.
    for (int round = 0; lock >= 0 && round < 500; ++round) {
        if (::fcntl(lock, F_SETLK, &whole) == 0)
            return lock;
        flock holder = whole;
        // F_GETLK needs the region filled in, so it starts from the same description as the lock
        // attempt.
        if (::fcntl(lock, F_GETLK, &holder) == 0 && holder.l_type != F_UNLCK)
            kill(holder.l_pid, SIGTERM);
        ::usleep(10 * 1000);
    }
    if (lock >= 0)
        ::close(lock);
    return -1;
}

// The fixture daemon would outlive the test program in its private /tmp.
struct StopFixtureDaemon : ::testing::Environment {
    void TearDown() override
    {
        // Runs once after every test. Holding the lock a while means a fixture daemon that starts
        // now finds it taken and ends, and closing the descriptor then releases the lock.
        int lock = TakeDaemonLock();
        if (lock >= 0) {
            ::usleep(300 * 1000); // a fixture daemon started late finds the lock taken and ends
            ::close(lock);
        }
    }
};
// Registered during static initialisation so it exists before the tests run; the test framework
// takes ownership of the environment.
const auto* const g_stopFixtureDaemon = ::testing::AddGlobalTestEnvironment(new StopFixtureDaemon);

// Stands in for the PIN pad daemon for one request, in a process of its own:
// it takes the daemon's lock (stopping the fixture daemon that holds it, so
// that the start script cannot put one back), checks that the request is the
// initialisation with the factory PIN and no dialog, and initialises the
// token itself as the daemon does; the fixture daemon, started again,
// confirms the button. (The fixture daemon answers only verification
// requests itself.)
class InitialisingDaemon {
public:
    explicit InitialisingDaemon(uint32_t slot)
    {
        // The parent blocks on the pipe until the child writes 'r' once it is listening. If the
        // child exits first, the write end closes and read returns 0, so Ready is false.
        int ready[2];
        if (pipe(ready) != 0)
            return;
        m_pid = fork();
        if (m_pid == 0) {
            ::close(ready[0]);
            _exit(Serve(slot, ready[1]));
        }
        ::close(ready[1]);
        char byte = 0;
        // A failed fork also leaves m_ready false, because the parent closes its only write end
        // and the read returns 0.
        m_ready = read(ready[0], &byte, 1) == 1 && byte == 'r';
        ::close(ready[0]);
    }
    bool Ready() const { return m_ready; }
    // The stand-in's exit code: 0 when the request was the expected one.
    int Finish()
    {
        // Waits for the child once and resets m_pid, so the destructor does not signal a pid that
        // has already been reaped.
        int status = 0;
        if (m_pid > 0)
            waitpid(m_pid, &status, 0);
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ~InitialisingDaemon()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            Finish();
        }
    }

private:
    static int Serve(uint32_t slot, int ready)
    {
        // Exit codes mark where it stopped: 9 for the lock, 10 for bind or listen, 11 for accept
        // or I/O, 12 for an unexpected request, and 0 for success. The lock is taken first so that
        // no fixture daemon can be listening on the socket path.
        int lock = TakeDaemonLock();
        if (lock < 0)
            return 9;
        ::unlink(ZEL::Paths::kPinpadSocket);
        int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", ZEL::Paths::kPinpadSocket);
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(listener, 4) != 0)
            return 10;
        (void)!write(ready, "r", 1);
        int client = ::accept(listener, nullptr, nullptr);
        const uint32_t idle = 0;
        Pinpad::tagPinpadDaemonParam request;
        // A 4-byte zero word is sent first and then exactly one fixed-size request is read; a
        // short read or write counts as failure.
        if (client < 0 || Pinpad::Writen(client, &idle, 4) != 4 ||
            Pinpad::Readn(client, &request, sizeof(request)) != ssize_t(sizeof(request)))
            return 11;
        const tagPADPARAM& pad = request.padParam;
        const bool expected = request.nFunctionType == Pinpad::DAEMON_PIN_REQUEST &&
                              request.nPadType == Pinpad::PADPARAM_FUNC_INIT_TOKEN &&
                              pad.dwFunction == Pinpad::PADPARAM_FUNC_INIT_TOKEN && pad.dwSlotID == slot &&
                              pad.dwUserType == 2 && pad.dwOption == 16 && pad.bRetryLeft == 0;
        // The initialisation waits for the token's button, and its
        // confirmation goes to the daemon: give the place back so that the
        // fixture daemon is started for it.
        ::close(listener);
        ::unlink(ZEL::Paths::kPinpadSocket);
        ::close(lock);
        // Sent back unchanged when the request was not the expected one.
        uint32_t result = 0xE011FFFF;
        if (expected) {
            // What the daemon hands the token core for an initialisation
            // without a dialog: the factory PIN, the label kept.
            static const unsigned char soPin[16] = {0x5A, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                                    0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
            static const char label[] = "MPHVX";
            _S_DEV_INITINFO info{};
            info.size = sizeof(info);
            info.soPinLength = 16;
            info.soPin = soPin;
            // The label is given without a length, and the test below expects the token's label to
            // be kept.
            info.reserved2 = 6;
            info.userPin = Bytes(kFactoryPin);
            info.userPinLength = Size(kFactoryPin);
            info.label = reinterpret_cast<const unsigned char*>(label);
            result = uint32_t(CodeOf([&] { return KavixT_InitToken(slot, &info); }));
        }
        // The reply is the four bytes 4, 0, 0, 0 and then the result with the most significant
        // byte first; for example, 0xE011FFFF is sent as E0 11 FF FF.
        const unsigned char reply[8] = {4, 0, 0, 0, uint8_t(result >> 24), uint8_t(result >> 16),
                                        uint8_t(result >> 8), uint8_t(result)};
        Pinpad::Writen(client, reply, sizeof(reply));
        ::close(client);
        return expected ? 0 : 12;
    }

    pid_t m_pid = -1;
    bool m_ready = false;
};

TEST_F(PinChange, InitialisationThroughThePinPad)
{
    uint32_t slot = LoggedIn();
    ASSERT_EQ(Change(slot, kFactoryPin, kNewPin), 0); // the fixture daemon confirms the button
    ASSERT_EQ(StoredIndex(slot), 2u);

    // A null data pointer for parameter 415 is refused before any daemon is asked.
    EXPECT_EQ(CodeOf([&] { return KavixT_ManTokenParam(slot, 415, nullptr); }), KAVIX_ERR_INVAILDPARAM);
    {
        InitialisingDaemon daemon(slot);
        ASSERT_TRUE(daemon.Ready());
        // The script is written again so the restarted fixture daemon starts from the plain poll
        // interval.
        WriteFixtureScript("poll_ms=10\n");
        unsigned char unused = 0;
        // Only the low 16 bits of the slot reach the daemon.
        EXPECT_EQ(CodeOf([&] { return KavixT_ManTokenParam(slot | 0x30000, 415, &unused); }), 0);
        EXPECT_EQ(daemon.Finish(), 0) << "the daemon got the initialisation request it expects";
    }
    // The change made index 2 and the daemon's initialisation with the factory PIN made 3, which
    // this process now uses for silent logins.
    EXPECT_EQ(StoredIndex(slot), 3u);
    EXPECT_EQ(StoredPin(slot), kFactoryPin);
    EXPECT_EQ(SilentLogin(slot), 0) << "this process adopted the record the daemon's initialisation left";
    _S_DEV_CONFIG record = Config(slot);
    EXPECT_EQ(*RecordAt(&record, DevConfig::kUserPinState), 1);
    EXPECT_EQ(Label(slot), "MPHVX Token" + std::string(21, ' ')) << "the label is kept";

    // The fixture daemon is started again for the next confirmation.
    EXPECT_EQ(Change(slot, kFactoryPin, kNewPin), 0);
}

// Every log file of this program's run: no PIN, no unlock key.
TEST(PinChangeLogs, NoSecretReachesALog)
{
    // The PIN and key constants are listed with two further byte strings as written. The helper's
    // return must be positive for the test to pass.
    const std::vector<std::string> secrets = {kFactoryPin, kSoPin, kNewPin, kOtherPin, kNewSoPin, kReloadPin, kUnlockKey,
                                   "36 30 39 31 33 35 32 30", "6B 37 50 71 32 6D 5A 39"};
    EXPECT_GT(test::ExpectNoSecretInLogs(secrets), 0);
}

} // namespace
