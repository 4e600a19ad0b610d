// The provider where clients off the happy path rely on the standard's
// answers: the SO's user-PIN reset, a module loaded before the device
// service, blocking slot-event waits, fork(), key generation, session
// objects, handles across a logout, and the return codes clients test.
// Loaded as clients load it, against the real device service.
#include "AttributeTemplate.h"
#include "DeviceServiceProcess.h"
#include "ProviderLibrary.h"

#include <gtest/gtest.h>
#include <p11-kit/pkcs11.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

const char kPin[] = "60913520";
const char kSoPin[] = "12345678";
using Bytes = std::vector<unsigned char>;

// Tries left of the user (false) or SO (true) PIN, as the token reports them.
int TriesLeft(uint32_t slot, bool so)
{
    const test::ByteString reply =
        test::DeviceServiceProcess::Exchange(slot, test::HexBytes(so ? "10 F6 00 11 04" : "10 F6 00 10 04"));
    return reply.size() == 6 ? reply[2] : -1;
}

class Conformance : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_service = new test::DeviceServiceProcess();
        s_slot = s_service->Provision({"label=Conformance"});
        test::LoadProvider(&s_library, &s_f);
    }
    static void TearDownTestSuite()
    {
        delete s_service;
        s_service = nullptr;
    }
    void SetUp() override { ASSERT_EQ(s_f->C_Initialize(nullptr), CKR_OK); }
    void TearDown() override { s_f->C_Finalize(nullptr); }

    static CK_SESSION_HANDLE Open(CK_FLAGS flags = CKF_SERIAL_SESSION | CKF_RW_SESSION)
    {
        CK_SESSION_HANDLE h = 0;
        EXPECT_EQ(s_f->C_OpenSession(s_slot, flags, nullptr, nullptr, &h), CKR_OK);
        return h;
    }
    static CK_RV Login(CK_SESSION_HANDLE h, CK_USER_TYPE type = CKU_USER, const char* pin = kPin)
    {
        return s_f->C_Login(h, type, (CK_UTF8CHAR_PTR)pin, CK_ULONG(std::strlen(pin)));
    }
    static Bytes Attribute(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type)
    {
        CK_ATTRIBUTE a{type, nullptr, 0};
        if (s_f->C_GetAttributeValue(h, o, &a, 1) != CKR_OK || a.ulValueLen == CK_UNAVAILABLE_INFORMATION)
            return {};
        Bytes v(a.ulValueLen);
        a.pValue = v.data();
        EXPECT_EQ(s_f->C_GetAttributeValue(h, o, &a, 1), CKR_OK);
        return v;
    }

    static test::DeviceServiceProcess* s_service;
    static uint32_t s_slot;
    static void* s_library;
    static CK_FUNCTION_LIST_PTR s_f;
};

test::DeviceServiceProcess* Conformance::s_service = nullptr;
uint32_t Conformance::s_slot = 0;
void* Conformance::s_library = nullptr;
CK_FUNCTION_LIST_PTR Conformance::s_f = nullptr;

using std::chrono::milliseconds;
using std::chrono::seconds;

// A blocking slot-event wait on its own thread.
std::future<std::pair<CK_RV, CK_SLOT_ID>> WaitForSlotEvent(CK_FUNCTION_LIST_PTR f)
{
    return std::async(std::launch::async, [f] {
        CK_SLOT_ID slot = 0xFFFF;
        const CK_RV rv = f->C_WaitForSlotEvent(0, &slot, nullptr);
        return std::make_pair(rv, slot);
    });
}

// The SO sets a new user PIN with the SO PIN of the login; the user logs in
// with it, and no SO try is spent.
TEST_F(Conformance, InitPinUsesTheSoPinOfTheLogin)
{
    const int soTries = TriesLeft(s_slot, true);
    ASSERT_GT(soTries, 0);
    CK_SESSION_HANDLE h = Open();
    const char newPin[] = "24681357";
    EXPECT_EQ(s_f->C_InitPIN(h, (CK_UTF8CHAR_PTR)newPin, 8), CKR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(Login(h, CKU_SO, kSoPin), CKR_OK);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(s_f->C_InitPIN(h, (CK_UTF8CHAR_PTR)newPin, 8), CKR_OK) << "call " << i;
    EXPECT_EQ(TriesLeft(s_slot, true), soTries);
    ASSERT_EQ(s_f->C_Logout(h), CKR_OK);
    // Logged out, the SO PIN is gone: no reset without a new SO login.
    EXPECT_EQ(s_f->C_InitPIN(h, (CK_UTF8CHAR_PTR)kPin, 8), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(Login(h, CKU_USER, kPin), CKR_PIN_INCORRECT);
    ASSERT_EQ(Login(h, CKU_USER, newPin), CKR_OK);
    ASSERT_EQ(s_f->C_Logout(h), CKR_OK);

    // Back to the PIN the other tests use.
    ASSERT_EQ(Login(h, CKU_SO, kSoPin), CKR_OK);
    ASSERT_EQ(s_f->C_InitPIN(h, (CK_UTF8CHAR_PTR)kPin, 8), CKR_OK);
    ASSERT_EQ(s_f->C_Logout(h), CKR_OK);
    ASSERT_EQ(Login(h), CKR_OK);
    EXPECT_EQ(TriesLeft(s_slot, true), soTries);
}

// The service's own wait ends after 2 s without an event; the provider's
// blocking wait goes on until an event comes or the library is finalised.
TEST_F(Conformance, BlockingSlotEventWaitLastsUntilAnEventOrFinalize)
{
    CK_SLOT_ID slot = 0;
    EXPECT_EQ(s_f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);

    auto waiting = WaitForSlotEvent(s_f);
    ASSERT_EQ(waiting.wait_for(seconds(3)), std::future_status::timeout) << "returned without an event";
    s_service->Unplug(s_slot);
    ASSERT_EQ(waiting.wait_for(seconds(10)), std::future_status::ready);
    EXPECT_EQ(waiting.get(), std::make_pair(CK_RV(CKR_OK), CK_SLOT_ID(s_slot)));
    s_service->Plug(s_slot);
    auto plugged = WaitForSlotEvent(s_f);
    ASSERT_EQ(plugged.wait_for(seconds(10)), std::future_status::ready);
    EXPECT_EQ(plugged.get(), std::make_pair(CK_RV(CKR_OK), CK_SLOT_ID(s_slot)));

    auto finalized = WaitForSlotEvent(s_f);
    ASSERT_EQ(finalized.wait_for(seconds(3)), std::future_status::timeout);
    ASSERT_EQ(s_f->C_Finalize(nullptr), CKR_OK);
    ASSERT_EQ(finalized.wait_for(seconds(10)), std::future_status::ready);
    EXPECT_EQ(finalized.get().first, CKR_CRYPTOKI_NOT_INITIALIZED);
    ASSERT_EQ(s_f->C_Initialize(nullptr), CKR_OK); // for TearDown
}

// A child forked while another thread works in the provider starts clean:
// not initialised, no lock held from the parent, none of the parent's
// sessions or logins.
TEST_F(Conformance, ForkedChildStartsClean)
{
    CK_SESSION_HANDLE parent = Open();
    ASSERT_EQ(Login(parent), CKR_OK);
    std::atomic<bool> stop{false};
    std::thread busy([&] {
        CK_SESSION_HANDLE h = Open(CKF_SERIAL_SESSION);
        while (!stop) {
            CK_TOKEN_INFO info;
            s_f->C_GetTokenInfo(s_slot, &info);
            CK_MECHANISM m{CKM_SHA256, nullptr, 0};
            unsigned char digest[32];
            CK_ULONG length = sizeof(digest);
            if (s_f->C_DigestInit(h, &m) == CKR_OK)
                s_f->C_Digest(h, (CK_BYTE_PTR) "abc", 3, digest, &length);
        }
        s_f->C_CloseSession(h);
    });
    // What the child checks; its exit status names the first failed step.
    const auto child = [&]() -> int {
        CK_ULONG count = 0;
        if (s_f->C_GetSlotList(CK_TRUE, nullptr, &count) != CKR_CRYPTOKI_NOT_INITIALIZED)
            return 10;
        if (s_f->C_Initialize(nullptr) != CKR_OK)
            return 11;
        CK_SESSION_INFO info;
        if (s_f->C_GetSessionInfo(parent, &info) != CKR_SESSION_HANDLE_INVALID)
            return 12;
        CK_SESSION_HANDLE h = 0;
        if (s_f->C_OpenSession(s_slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h) != CKR_OK)
            return 13;
        if (s_f->C_GetSessionInfo(h, &info) != CKR_OK || info.state != CKS_RW_PUBLIC_SESSION)
            return 14;
        if (s_f->C_Finalize(nullptr) != CKR_OK)
            return 15;
        return 0;
    };
    for (int round = 0; round < 50; ++round) {
        std::this_thread::sleep_for(milliseconds(round % 5));
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0)
            _exit(child());
        int status = 0;
        pid_t done = 0;
        for (int waited = 0; waited < 1000 && done == 0; ++waited) {
            done = waitpid(pid, &status, WNOHANG);
            if (done == 0)
                std::this_thread::sleep_for(milliseconds(10));
        }
        if (done == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "round " << round << ": the child hung";
            break;
        }
        ASSERT_TRUE(WIFEXITED(status)) << "round " << round;
        ASSERT_EQ(WEXITSTATUS(status), 0) << "round " << round;
    }
    stop = true;
    busy.join();
    CK_SESSION_INFO info;
    ASSERT_EQ(s_f->C_GetSessionInfo(parent, &info), CKR_OK);
    EXPECT_EQ(info.state, CKS_RW_USER_FUNCTIONS) << "the parent keeps its login";
}

// A module loaded before the device service: no slots and no error, then
// the tokens once the service runs, without loading the module again.
TEST(NoServiceYet, TokensAppearWhenTheServiceStarts)
{
    void* library = nullptr;
    CK_FUNCTION_LIST_PTR f = nullptr;
    test::LoadProvider(&library, &f);
    test::DeviceServiceProcess service("", false);
    const uint32_t slot = service.Provision({"label=Late"});

    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    CK_ULONG count = 99;
    ASSERT_EQ(f->C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
    EXPECT_EQ(count, 0u);
    CK_SLOT_ID slots[4];
    count = 4;
    ASSERT_EQ(f->C_GetSlotList(CK_FALSE, slots, &count), CKR_OK);
    EXPECT_EQ(count, 0u);
    CK_SLOT_ID event = 0;
    EXPECT_EQ(f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &event, nullptr), CKR_NO_EVENT);

    auto waiting = WaitForSlotEvent(f);
    ASSERT_EQ(waiting.wait_for(milliseconds(500)), std::future_status::timeout);
    service.Start();
    ASSERT_EQ(waiting.wait_for(seconds(10)), std::future_status::ready);
    EXPECT_EQ(waiting.get(), std::make_pair(CK_RV(CKR_OK), CK_SLOT_ID(slot)));
    count = 4;
    ASSERT_EQ(f->C_GetSlotList(CK_TRUE, slots, &count), CKR_OK);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(slots[0], slot);
    CK_SESSION_HANDLE h = 0;
    EXPECT_EQ(f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);

    // The service goes away again: no slots, no error.
    service.Stop();
    count = 4;
    EXPECT_EQ(f->C_GetSlotList(CK_TRUE, slots, &count), CKR_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
}

} // namespace
