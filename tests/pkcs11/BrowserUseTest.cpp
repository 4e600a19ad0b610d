// The PKCS#11 provider under what a browser does to it: threads that close
// sessions while others sign and search, a login before every signature,
// login and logout churn, the token pulled in the middle of it all or
// re-plugged between two calls, and a login whose token waits for its button
// when no confirmation dialog can be shown (no display, no daemon, the
// stand-in or the real daemon busy). Every call must answer a defined CKR_*
// code, nothing may hang, and no PIN may reach a log.
#include "AttributeTemplate.h"
#include "DaemonTestSupport.h"
#include "DeviceServiceProcess.h"
#include "LogScan.h"
#include "ProviderSuite.h"
#include "SystemPaths.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <p11-kit/pkcs11.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

const char kPin[] = "60913520"; // the virtual token's factory PIN
const char kWrongPin[] = "24681357";
using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Every code each call answered, from any thread; the codes a call may give
// are checked at the end, so that one run shows them all.
class CodeTally {
public:
    void Add(const std::string& call, CK_RV rv)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        ++m_seen[call][rv];
    }
    int Count(const std::string& call, CK_RV rv)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_seen[call][rv];
    }
    // Each call's codes must be among the allowed ones (by call name; a call
    // without an entry allows CKR_OK only).
    void ExpectOnly(const std::map<std::string, std::set<CK_RV>>& allowed)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        for (const auto& call : m_seen) {
            auto found = allowed.find(call.first);
            for (const auto& code : call.second) {
                const bool ok = code.first == CKR_OK || (found != allowed.end() && found->second.count(code.first));
                EXPECT_TRUE(ok) << call.first << " answered 0x" << std::hex << code.first << std::dec << " ("
                                << code.second << " times)";
            }
        }
    }
    void Print(const char* title)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        std::printf("[ codes    ] %s:", title);
        for (const auto& call : m_seen)
            for (const auto& code : call.second)
                std::printf(" %s=0x%lx x%d", call.first.c_str(), code.first, code.second);
        std::printf("\n");
    }

private:
    std::mutex m_lock;
    std::map<std::string, std::map<CK_RV, int>> m_seen;
};

class BrowserUse : public test::ProviderSuite<BrowserUse> {
public:
    static constexpr const char* kTokenLabel = nullptr; // each test provisions its own tokens

protected:
    static CK_SESSION_HANDLE Open(uint32_t slot)
    {
        CK_SESSION_HANDLE h = 0;
        EXPECT_EQ(s_f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h), CKR_OK);
        return h;
    }
    static CK_RV Login(CK_SESSION_HANDLE h, CK_USER_TYPE type = CKU_USER, const char* pin = kPin)
    {
        return s_f->C_Login(h, type, (CK_UTF8CHAR_PTR)pin, CK_ULONG(std::strlen(pin)));
    }
    // An RSA-2048 key pair generated on the token: what a browser's client
    // certificate key is.
    static void GenerateRsa(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE* pub, CK_OBJECT_HANDLE* pri)
    {
        CK_MECHANISM m{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        test::AttributeTemplate pt, prt;
        pt.ULong(CKA_CLASS, CKO_PUBLIC_KEY).Bool(CKA_TOKEN, true).Bool(CKA_VERIFY, true).Text(CKA_ID, "tls");
        pt.ULong(CKA_MODULUS_BITS, 2048).Raw(CKA_PUBLIC_EXPONENT, {1, 0, 1});
        prt.ULong(CKA_CLASS, CKO_PRIVATE_KEY).Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, true).Bool(CKA_SIGN, true);
        prt.Bool(CKA_SENSITIVE, true).Text(CKA_ID, "tls");
        ASSERT_EQ(s_f->C_GenerateKeyPair(h, &m, pt.Data(), pt.Count(), prt.Data(), prt.Count(), pub, pri), CKR_OK);
    }
    // A fresh token with an RSA-2048 key pair, and a session logged in to
    // it: the members below.
    void TokenWithKey(const std::string& label)
    {
        slot = s_service->Provision({"label=" + label});
        h = Open(slot);
        ASSERT_EQ(Login(h), CKR_OK);
        GenerateRsa(h, &pub, &pri);
    }
    uint32_t slot = 0;
    CK_SESSION_HANDLE h = 0;
    CK_OBJECT_HANDLE pub = 0, pri = 0;

    // C_SignInit and C_Sign of a SHA-256 digest, as TLS 1.2 client
    // authentication does; the first failing code, or CKR_OK.
    static CK_RV Sign(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE key, CodeTally* tally = nullptr,
                      std::vector<unsigned char>* signature = nullptr, bool contextLogin = false)
    {
        CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
        unsigned char digest[32];
        std::memset(digest, 0x5A, sizeof(digest));
        CK_RV rv = s_f->C_SignInit(h, &m, key);
        if (tally)
            tally->Add("C_SignInit", rv);
        if (rv != CKR_OK)
            return rv;
        if (contextLogin) {
            // NSS: C_Login(CKU_CONTEXT_SPECIFIC) between C_SignInit and C_Sign.
            rv = Login(h, CKU_CONTEXT_SPECIFIC);
            if (tally)
                tally->Add("C_Login(context)", rv);
        }
        unsigned char out[256];
        CK_ULONG length = sizeof(out);
        rv = s_f->C_Sign(h, digest, sizeof(digest), out, &length);
        if (tally)
            tally->Add("C_Sign", rv);
        if (rv == CKR_OK && signature != nullptr)
            signature->assign(out, out + length);
        return rv;
    }
    static CK_RV Verify(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE pub, const std::vector<unsigned char>& signature)
    {
        CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
        unsigned char digest[32];
        std::memset(digest, 0x5A, sizeof(digest));
        CK_RV rv = s_f->C_VerifyInit(h, &m, pub);
        if (rv != CKR_OK)
            return rv;
        return s_f->C_Verify(h, digest, sizeof(digest), const_cast<unsigned char*>(signature.data()),
                             CK_ULONG(signature.size()));
    }
    // A search for private keys that takes one handle per call until none is
    // left, as NSS does; the number found.
    static CK_ULONG SearchOneByOne(CK_SESSION_HANDLE h, CodeTally* tally)
    {
        CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
        CK_ATTRIBUTE t{CKA_CLASS, &cls, sizeof(cls)};
        CK_RV rv = s_f->C_FindObjectsInit(h, &t, 1);
        tally->Add("C_FindObjectsInit", rv);
        if (rv != CKR_OK)
            return 0;
        CK_ULONG total = 0;
        for (int guard = 0; guard < 1000; ++guard) {
            CK_OBJECT_HANDLE o = 0;
            CK_ULONG n = 0;
            rv = s_f->C_FindObjects(h, &o, 1, &n);
            tally->Add("C_FindObjects", rv);
            if (rv != CKR_OK || n == 0)
                break;
            total += n;
        }
        tally->Add("C_FindObjectsFinal", s_f->C_FindObjectsFinal(h));
        return total;
    }
    // The private key by its identifier, found again as NSS does before
    // signing (a logout drops the token's cached objects, and with them their
    // handles); 0 when the search finds none.
    static CK_OBJECT_HANDLE FindPrivateKey(CK_SESSION_HANDLE h, CodeTally* tally = nullptr)
    {
        test::AttributeTemplate t;
        t.ULong(CKA_CLASS, CKO_PRIVATE_KEY).Text(CKA_ID, "tls");
        CK_OBJECT_HANDLE key = 0;
        CK_ULONG n = 0;
        CK_RV rv = s_f->C_FindObjectsInit(h, t.Data(), t.Count());
        if (tally)
            tally->Add("C_FindObjectsInit", rv);
        if (rv != CKR_OK)
            return 0;
        rv = s_f->C_FindObjects(h, &key, 1, &n);
        if (tally)
            tally->Add("C_FindObjects", rv);
        rv = s_f->C_FindObjectsFinal(h);
        if (tally)
            tally->Add("C_FindObjectsFinal", rv);
        return n == 1 ? key : 0;
    }
    // The user PIN's tries left, read from the token directly.
    static int TriesLeft(uint32_t slot)
    {
        const test::ByteString reply = test::DeviceServiceProcess::Exchange(slot, test::HexBytes("10 F6 00 10 04"));
        return reply.size() == 6 ? reply[2] : -1;
    }
};

// Four threads open sessions, sign and search one handle at a time while a
// fifth closes every session of the slot again and again: a closed session's
// calls answer CKR_SESSION_HANDLE_INVALID, everything else works.
TEST_F(BrowserUse, SessionsClosedUnderThreadsThatSignAndSearch)
{
    ASSERT_NO_FATAL_FAILURE(TokenWithKey("Close all"));

    CodeTally tally;
    std::atomic<bool> stop{false};
    std::atomic<int> signatures{0}, searchesFound{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 12; ++i) {
                CK_SESSION_HANDLE s = 0;
                CK_RV rv = s_f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s);
                tally.Add("C_OpenSession", rv);
                if (rv != CKR_OK)
                    continue;
                if (Sign(s, pri, &tally) == CKR_OK)
                    ++signatures;
                if (SearchOneByOne(s, &tally) > 0)
                    ++searchesFound;
                CK_SESSION_INFO info;
                tally.Add("C_GetSessionInfo", s_f->C_GetSessionInfo(s, &info));
                tally.Add("C_CloseSession", s_f->C_CloseSession(s));
            }
        });
    }
    std::thread closer([&] {
        while (!stop) {
            tally.Add("C_CloseAllSessions", s_f->C_CloseAllSessions(slot));
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });
    for (std::thread& t : threads)
        t.join();
    stop = true;
    closer.join();
    tally.Print("close-all");

    const std::set<CK_RV> closed{CKR_SESSION_HANDLE_INVALID};
    tally.ExpectOnly({{"C_SignInit", closed},
                      {"C_Sign", closed},
                      {"C_FindObjectsInit", closed},
                      {"C_FindObjects", closed},
                      {"C_FindObjectsFinal", closed},
                      {"C_GetSessionInfo", closed},
                      {"C_CloseSession", closed}});
    EXPECT_GT(signatures.load(), 0);
    EXPECT_GT(searchesFound.load(), 0);

    // Nothing is left open, and a new session still signs verifiably.
    CK_TOKEN_INFO info;
    ASSERT_EQ(s_f->C_GetTokenInfo(slot, &info), CKR_OK);
    EXPECT_EQ(info.ulSessionCount, 0u);
    CK_SESSION_HANDLE after = Open(slot);
    std::vector<unsigned char> signature;
    ASSERT_EQ(Sign(after, pri, nullptr, &signature), CKR_OK);
    EXPECT_EQ(Verify(after, pub, signature), CKR_OK);
}

// Private keys ask for the PIN before each use, so a browser logs in with
// CKU_CONTEXT_SPECIFIC for every signature, between C_SignInit and C_Sign
// (NSS). Each such login verifies the PIN on the token and leaves the
// running operation alone; one with no operation running is refused without
// a try spent; a wrong PIN costs a try and the signature of that operation
// is refused, never made.
TEST_F(BrowserUse, ContextSpecificLoginBeforeEverySignature)
{
    ASSERT_NO_FATAL_FAILURE(TokenWithKey("Context login"));

    CodeTally tally;
    for (int i = 0; i < 4; ++i) {
        std::vector<unsigned char> signature;
        ASSERT_EQ(Sign(h, pri, &tally, &signature, true), CKR_OK) << "round " << i;
        EXPECT_EQ(Verify(h, pub, signature), CKR_OK);
        ASSERT_EQ(Login(h, CKU_CONTEXT_SPECIFIC), CKR_OPERATION_NOT_INITIALIZED);
        ASSERT_EQ(Sign(h, pri, &tally, &signature), CKR_OK);
        EXPECT_EQ(Verify(h, pub, signature), CKR_OK);
    }
    EXPECT_EQ(TriesLeft(slot), 6);
    CK_SESSION_INFO si;
    ASSERT_EQ(s_f->C_GetSessionInfo(h, &si), CKR_OK);
    EXPECT_EQ(si.state, CKS_RW_USER_FUNCTIONS);

    // A wrong PIN between C_SignInit and C_Sign.
    CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
    unsigned char digest[32] = {1}, out[256];
    CK_ULONG length = sizeof(out);
    ASSERT_EQ(s_f->C_SignInit(h, &m, pri), CKR_OK);
    EXPECT_EQ(Login(h, CKU_CONTEXT_SPECIFIC, kWrongPin), CKR_PIN_INCORRECT);
    EXPECT_EQ(TriesLeft(slot), 5);
    const CK_RV afterWrong = s_f->C_Sign(h, digest, sizeof(digest), out, &length);
    std::printf("[ measured ] C_Sign after a wrong context-specific PIN: 0x%lx\n", afterWrong);
    EXPECT_NE(afterWrong, CKR_OK) << "a signature after a refused PIN";
    EXPECT_EQ(afterWrong, CKR_USER_NOT_LOGGED_IN) << std::hex << afterWrong;
    // The operation is over; without a login that succeeds no signature is
    // made, in this session or another of the slot.
    EXPECT_EQ(s_f->C_Sign(h, digest, sizeof(digest), out, &length), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(Sign(h, pri), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(Sign(Open(slot), pri), CKR_USER_NOT_LOGGED_IN);
    // The right PIN brings signing back and every try.
    std::vector<unsigned char> signature;
    ASSERT_EQ(Sign(h, pri, &tally, &signature, true), CKR_OK);
    EXPECT_EQ(Verify(h, pub, signature), CKR_OK);
    EXPECT_EQ(TriesLeft(slot), 6);
    tally.ExpectOnly({});
}

// Two threads log in and out on their own sessions of one slot while a third
// signs: logins, logouts and signatures answer the codes of the slot's state
// at that moment, and a login afterwards signs again with every try left.
TEST_F(BrowserUse, LoginAndLogoutChurnWhileSigning)
{
    ASSERT_NO_FATAL_FAILURE(TokenWithKey("Churn"));

    CodeTally tally;
    std::atomic<bool> stop{false};
    std::vector<std::thread> churners;
    for (int t = 0; t < 2; ++t) {
        churners.emplace_back([&] {
            CK_SESSION_HANDLE s = 0;
            if (s_f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK)
                return tally.Add("C_OpenSession", CKR_GENERAL_ERROR);
            for (int i = 0; i < 10; ++i) {
                tally.Add("C_Login", Login(s));
                CK_SESSION_INFO info;
                tally.Add("C_GetSessionInfo", s_f->C_GetSessionInfo(s, &info));
                tally.Add("C_Logout", s_f->C_Logout(s));
            }
            tally.Add("C_CloseSession", s_f->C_CloseSession(s));
        });
    }
    std::thread signer([&] {
        CK_SESSION_HANDLE s = 0;
        if (s_f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK)
            return tally.Add("C_OpenSession", CKR_GENERAL_ERROR);
        while (!stop) {
            const CK_OBJECT_HANDLE key = FindPrivateKey(s, &tally);
            if (key != 0)
                Sign(s, key, &tally);
        }
        tally.Add("C_CloseSession", s_f->C_CloseSession(s));
    });
    for (std::thread& t : churners)
        t.join();
    stop = true;
    signer.join();
    tally.Print("login-churn");
    // A key found just before another thread logged out is gone from the
    // cache: CKR_KEY_HANDLE_INVALID, or at C_Sign CKR_USER_NOT_LOGGED_IN
    // (CKR_KEY_HANDLE_INVALID when a third thread logged in again).
    tally.ExpectOnly({{"C_Login", {CKR_USER_ALREADY_LOGGED_IN}},
                      {"C_Logout", {CKR_USER_NOT_LOGGED_IN}},
                      {"C_SignInit", {CKR_KEY_HANDLE_INVALID}},
                      {"C_Sign", {CKR_USER_NOT_LOGGED_IN, CKR_KEY_HANDLE_INVALID}}});
    EXPECT_GT(tally.Count("C_Login", CKR_OK), 0);

    // The same race made certain: a signature started in one session, a
    // logout in another, then C_Sign; and logged out, the private key is
    // not found any more.
    const CK_RV in = Login(h);
    ASSERT_TRUE(in == CKR_OK || in == CKR_USER_ALREADY_LOGGED_IN) << std::hex << in;
    CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(s_f->C_SignInit(h, &m, FindPrivateKey(h)), CKR_OK);
    ASSERT_EQ(s_f->C_Logout(Open(slot)), CKR_OK);
    unsigned char digest[32] = {7}, out[256];
    CK_ULONG length = sizeof(out);
    EXPECT_EQ(s_f->C_Sign(h, digest, sizeof(digest), out, &length), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(FindPrivateKey(h), 0u);

    // No try was spent; a login signs again.
    EXPECT_EQ(TriesLeft(slot), 6);
    CK_SESSION_INFO si;
    ASSERT_EQ(s_f->C_GetSessionInfo(h, &si), CKR_OK);
    const CK_RV again = Login(h);
    EXPECT_TRUE(again == CKR_OK || again == CKR_USER_ALREADY_LOGGED_IN) << std::hex << again;
    std::vector<unsigned char> signature;
    ASSERT_EQ(Sign(h, FindPrivateKey(h), nullptr, &signature), CKR_OK);
    EXPECT_EQ(Verify(h, pub, signature), CKR_OK);
}

// The token is pulled while threads sign, search and poll the slot: every
// call answers a defined code, none hangs, and once the token is back a new
// session logs in and signs; the sessions of the pulled token are gone.
TEST_F(BrowserUse, TokenPulledWhileThreadsSignAndSearch)
{
    ASSERT_NO_FATAL_FAILURE(TokenWithKey("Pulled"));

    CodeTally tally;
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0}, finished{0};
    std::vector<CK_SESSION_HANDLE> workerSessions(3, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            CK_RV rv = s_f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &workerSessions[t]);
            tally.Add("C_OpenSession", rv);
            while (!stop) {
                Sign(workerSessions[t], pri, &tally);
                SearchOneByOne(workerSessions[t], &tally);
                ++rounds;
            }
            ++finished;
        });
    }
    threads.emplace_back([&] {
        while (!stop) {
            CK_SLOT_INFO slotInfo;
            tally.Add("C_GetSlotInfo", s_f->C_GetSlotInfo(slot, &slotInfo));
            CK_TOKEN_INFO tokenInfo;
            tally.Add("C_GetTokenInfo", s_f->C_GetTokenInfo(slot, &tokenInfo));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ++finished;
    });

    auto waitRounds = [&](int more) {
        const int target = rounds.load() + more;
        const auto start = Clock::now();
        while (rounds.load() < target && SecondsSince(start) < 30)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return rounds.load() >= target;
    };
    ASSERT_TRUE(waitRounds(6));
    s_service->Unplug(slot);
    const bool progressedWhileGone = waitRounds(6);
    stop = true;
    const auto start = Clock::now();
    while (finished.load() < 4 && SecondsSince(start) < 30)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(finished.load(), 4) << "a thread hangs with the token gone";
    for (std::thread& t : threads)
        t.join();
    EXPECT_TRUE(progressedWhileGone) << "calls stopped coming back with the token gone";
    tally.Print("token-pulled");
    const std::set<CK_RV> gone{CKR_DEVICE_REMOVED, CKR_TOKEN_NOT_PRESENT, CKR_SESSION_HANDLE_INVALID,
                               CKR_DEVICE_ERROR, CKR_SESSION_CLOSED};
    // A thread that starts late may open its session after the token left:
    // the slot is no longer listed.
    tally.ExpectOnly({{"C_OpenSession", {CKR_SLOT_ID_INVALID, CKR_TOKEN_NOT_PRESENT}},
                      {"C_SignInit", gone},
                      {"C_Sign", gone},
                      {"C_FindObjectsInit", gone},
                      {"C_FindObjects", gone},
                      {"C_FindObjectsFinal", gone},
                      {"C_GetSlotInfo", gone},
                      {"C_GetTokenInfo", gone}});
    EXPECT_GT(tally.Count("C_Sign", CKR_OK), 0);
    EXPECT_GT(tally.Count("C_Sign", CKR_DEVICE_REMOVED) + tally.Count("C_Sign", CKR_SESSION_HANDLE_INVALID) +
                  tally.Count("C_SignInit", CKR_SESSION_HANDLE_INVALID) +
                  tally.Count("C_SignInit", CKR_DEVICE_REMOVED),
              0);

    // Slot information says the token is gone.
    CK_SLOT_INFO slotInfo;
    ASSERT_EQ(s_f->C_GetSlotInfo(slot, &slotInfo), CKR_OK);
    EXPECT_EQ(slotInfo.flags & CKF_TOKEN_PRESENT, 0u);

    s_service->Plug(slot);
    // The sessions of the pulled token are closed; a new session starts
    // logged out, logs in and signs.
    CK_SESSION_INFO si;
    EXPECT_EQ(s_f->C_GetSessionInfo(h, &si), CKR_SESSION_HANDLE_INVALID);
    for (CK_SESSION_HANDLE s : workerSessions)
        EXPECT_EQ(s_f->C_GetSessionInfo(s, &si), CKR_SESSION_HANDLE_INVALID);
    CK_SESSION_HANDLE fresh = Open(slot);
    ASSERT_EQ(s_f->C_GetSessionInfo(fresh, &si), CKR_OK);
    EXPECT_EQ(si.state, CKS_RW_PUBLIC_SESSION);
    EXPECT_EQ(Login(fresh), CKR_OK);
    std::vector<unsigned char> signature;
    ASSERT_EQ(Sign(fresh, FindPrivateKey(fresh), nullptr, &signature), CKR_OK);
    EXPECT_EQ(Verify(fresh, pub, signature), CKR_OK);
}

// The token is pulled and plugged in again between two calls, so that no
// call saw it gone: the sessions' login was the old token's.
TEST_F(BrowserUse, TokenReplugBetweenTwoCalls)
{
    ASSERT_NO_FATAL_FAILURE(TokenWithKey("Replugged"));
    ASSERT_EQ(Sign(h, pri), CKR_OK);
    s_service->Unplug(slot);
    s_service->Plug(slot);
    const CK_RV oldSession = Sign(h, pri);
    CK_SESSION_INFO si{};
    const CK_RV info = s_f->C_GetSessionInfo(h, &si);
    std::printf("[ measured ] re-plugged between calls: C_Sign 0x%lx, C_GetSessionInfo 0x%lx state %lu\n", oldSession,
                info, si.state);
    CK_SESSION_HANDLE fresh = Open(slot);
    const CK_RV login = Login(fresh);
    std::printf("[ measured ] re-plugged between calls: new session's C_Login 0x%lx\n", login);
    EXPECT_NE(oldSession, CKR_OK);
    EXPECT_EQ(login, CKR_OK);
    std::vector<unsigned char> signature;
    ASSERT_EQ(Sign(fresh, FindPrivateKey(fresh), nullptr, &signature), CKR_OK);
    EXPECT_EQ(Verify(fresh, pub, signature), CKR_OK);
}

// A token whose VERIFY waits for its button, nobody to press it, and no
// confirmation dialog that can be shown: C_Login is refused within seconds
// (not the dialog's 300 s), the PIN was never judged (the tries stay), and
// the token is not left waiting: with a daemon that polls it, the same login
// then succeeds.
TEST_F(BrowserUse, ButtonLoginRefusedWhenNoDialogCanBeShown)
{
    const uint32_t slot = s_service->Provision({"label=Button", "button_on_verify=yes"});
    s_service->SetButton(slot, "manual");
    const std::string fixture = std::string(ZEL::Paths::kAppDir) + "pinpad-fixture-daemon";
    struct Case {
        const char* name;
        const char* daemon;  // MPHVX_PINPAD_DAEMON; null: the real daemon
        const char* script;  // the stand-in daemon's script
    };
    // In this order: once the stand-in runs, it stays.
    const Case cases[] = {
        {"no display: the real daemon cannot start", nullptr, ""},
        {"no daemon program", "/nonexistent/pinpad-daemon", ""},
        {"daemon busy: the PIN pad library is loaded here, without a QApplication", "stand-in", "busy=1\n"},
    };
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    CK_SESSION_HANDLE h = Open(slot);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.daemon == nullptr)
            unsetenv("MPHVX_PINPAD_DAEMON");
        else
            setenv("MPHVX_PINPAD_DAEMON", std::string(c.daemon) == "stand-in" ? fixture.c_str() : c.daemon, 1);
        std::ofstream("/tmp/.pinpad-fixture") << c.script;
        const auto start = Clock::now();
        const CK_RV rv = Login(h);
        const double seconds = SecondsSince(start);
        std::printf("[ measured ] %s: C_Login 0x%lx after %.2f s\n", c.name, rv, seconds);
        EXPECT_LT(seconds, 30.0) << "the login waits for a dialog that cannot come";
        EXPECT_EQ(rv, CKR_FUNCTION_FAILED) << std::hex << rv;
        EXPECT_EQ(TriesLeft(slot), 6) << "the PIN was never judged";
        CK_SESSION_INFO si;
        ASSERT_EQ(s_f->C_GetSessionInfo(h, &si), CKR_OK);
        EXPECT_EQ(si.state, CKS_RW_PUBLIC_SESSION);
    }
    // The library was loaded here and refused at its entry guard.
    const std::string pinpadLog = test::ReadFile(ZEL::Paths::kPinpadLog);
    EXPECT_NE(pinpadLog.find("Pinpad_CreateKeyEx: not on the GUI thread of a QApplication"), std::string::npos)
        << pinpadLog;

    // The token was told to end each wait: with the stand-in polling it and
    // the button confirming, the login goes through.
    std::ofstream("/tmp/.pinpad-fixture") << "poll_ms=20\n";
    s_service->SetButton(slot, "confirm");
    const auto start = Clock::now();
    EXPECT_EQ(Login(h), CKR_OK);
    std::printf("[ measured ] confirmed login: %.2f s\n", SecondsSince(start));
    EXPECT_EQ(TriesLeft(slot), 6);

    // The login before a signature cannot be confirmed either: the token is
    // still verified from the login above, but no signature is made.
    CK_OBJECT_HANDLE pub = 0, pri = 0;
    GenerateRsa(h, &pub, &pri);
    ASSERT_EQ(Sign(h, pri), CKR_OK);
    std::ofstream("/tmp/.pinpad-fixture") << "busy=1\n";
    s_service->SetButton(slot, "manual");
    CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
    unsigned char digest[32] = {3}, out[256];
    CK_ULONG length = sizeof(out);
    ASSERT_EQ(s_f->C_SignInit(h, &m, pri), CKR_OK);
    EXPECT_EQ(Login(h, CKU_CONTEXT_SPECIFIC), CKR_FUNCTION_FAILED);
    EXPECT_EQ(s_f->C_Sign(h, digest, sizeof(digest), out, &length), CKR_USER_NOT_LOGGED_IN)
        << "a signature after a refused login";
    EXPECT_EQ(TriesLeft(slot), 6);

    // A PIN change waits for the button as well: refused as the login is.
    const CK_RV change = s_f->C_SetPIN(h, (CK_UTF8CHAR_PTR)kPin, CK_ULONG(std::strlen(kPin)),
                                       (CK_UTF8CHAR_PTR) "24681357", 8);
    EXPECT_EQ(change, CKR_FUNCTION_FAILED) << std::hex << change;
    EXPECT_EQ(TriesLeft(slot), 6);
    unsetenv("MPHVX_PINPAD_DAEMON");
}

// Occurrences of text in the file.
int CountIn(const std::string& path, const std::string& text)
{
    const std::string content = test::ReadFile(path);
    int n = 0;
    for (size_t at = content.find(text); at != std::string::npos; at = content.find(text, at + text.size()))
        ++n;
    return n;
}

// A token that waits for its button at every VERIFY: the browser's login
// costs one press, and what the browser does right after it (searching the
// private keys, which reads the private objects) costs none, because the
// token is still verified; the login before the signature is one press more.
TEST_F(BrowserUse, OneButtonPressPerLogin)
{
    const uint32_t slot = s_service->Provision({"label=One press", "button_on_verify=yes"});
    s_service->SetButton(slot, "confirm");
    setenv("MPHVX_PINPAD_DAEMON", (std::string(ZEL::Paths::kAppDir) + "pinpad-fixture-daemon").c_str(), 1);
    std::ofstream("/tmp/.pinpad-fixture") << "poll_ms=20\n";
    auto presses = [] { return CountIn(ZEL::Paths::kTokenLog, "_PressKeyConfirm kind 4 result 00000000"); };
    auto findPrivateKeys = [](CK_SESSION_HANDLE h) {
        CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof(cls)}};
        CK_OBJECT_HANDLE found[16];
        CK_ULONG count = 0;
        EXPECT_EQ(s_f->C_FindObjectsInit(h, t, 1), CKR_OK);
        EXPECT_EQ(s_f->C_FindObjects(h, found, 16, &count), CKR_OK);
        EXPECT_EQ(s_f->C_FindObjectsFinal(h), CKR_OK);
        return count;
    };
    CK_SESSION_HANDLE h = Open(slot);
    CK_OBJECT_HANDLE pub = 0, pri = 0;
    ASSERT_EQ(Login(h), CKR_OK);
    GenerateRsa(h, &pub, &pri);
    ASSERT_EQ(s_f->C_Logout(h), CKR_OK);

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const int before = presses();
        ASSERT_EQ(Login(h), CKR_OK);
        EXPECT_EQ(presses(), before + 1) << "the login";
        EXPECT_EQ(findPrivateKeys(h), 1u);
        EXPECT_EQ(presses(), before + 1) << "the search right after the login asked for the button again";
        std::vector<unsigned char> signature;
        CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
        unsigned char digest[32] = {7}, out[256];
        CK_ULONG length = sizeof(out);
        ASSERT_EQ(s_f->C_SignInit(h, &m, pri), CKR_OK);
        ASSERT_EQ(Login(h, CKU_CONTEXT_SPECIFIC), CKR_OK);
        ASSERT_EQ(s_f->C_Sign(h, digest, sizeof(digest), out, &length), CKR_OK);
        EXPECT_EQ(presses(), before + 2) << "the login before the signature, and nothing else";
        ASSERT_EQ(s_f->C_Logout(h), CKR_OK);
    }
    EXPECT_EQ(TriesLeft(slot), 6);
    unsetenv("MPHVX_PINPAD_DAEMON");
}

// Ends the stand-in daemon that the tests before started through the start
// script (it keeps a lock of its own): by the pid of the socket's server.
void StopStandIn()
{
    for (int i = 0; i < 100; ++i) {
        test::RawClient client;
        if (!client.Connected())
            return;
        ucred peer{};
        socklen_t size = sizeof(peer);
        if (::getsockopt(client.Fd(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.pid <= 0)
            return;
        if (i == 0)
            ::kill(peer.pid, SIGTERM);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// The real PIN pad daemon on a private X server, busy with a PIN dialog that
// nobody answers: the confirmation falls back to this process, which has no
// QApplication (as a browser has none), and the PIN pad library refuses at
// its entry. Then the idle daemon shows the confirmation, polls the token,
// and the login goes through.
TEST_F(BrowserUse, ButtonLoginWhileTheRealDaemonIsBusy)
{
    if (!test::XSession::ToolsPresent())
        GTEST_SKIP() << "Xvfb, openbox or xdotool missing";
    test::Session();
    StopStandIn();
    test::StopAnyDaemon();
    unsetenv("MPHVX_PINPAD_DAEMON");
    const uint32_t slot = s_service->Provision({"label=Busy daemon", "button_on_verify=yes"});
    s_service->SetButton(slot, "manual");
    pid_t daemon = test::StartDaemonChild();
    ASSERT_TRUE(test::DaemonAnswers(10000));

    test::RawClient holder;
    ASSERT_EQ(holder.ReadWork(), 0u);
    auto request = test::Request(Pinpad::DAEMON_PIN_REQUEST, Pinpad::PADPARAM_FUNC_VERIFY_PIN);
    request.padParam.dwSlotID = slot;
    request.padParam.bMinLen = 6;
    request.padParam.bMaxLen = 20;
    request.padParam.bRetryLeft = 6;
    ASSERT_TRUE(holder.Send(&request, sizeof(request)));
    bool busy = false;
    for (int i = 0; i < 200 && !busy; ++i) {
        test::RawClient probe;
        busy = probe.Connected() && probe.ReadWork() == 1u;
        if (!busy)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(busy) << "the daemon took the PIN request";

    const int refusalsBefore = CountIn(ZEL::Paths::kPinpadLog, "Pinpad_CreateKeyEx: not on the GUI thread");
    CK_SESSION_HANDLE h = Open(slot);
    auto start = Clock::now();
    EXPECT_EQ(Login(h), CKR_FUNCTION_FAILED);
    std::printf("[ measured ] real daemon busy: C_Login refused after %.2f s\n", SecondsSince(start));
    EXPECT_LT(SecondsSince(start), 30.0);
    EXPECT_EQ(TriesLeft(slot), 6) << "the PIN was never judged";
    EXPECT_EQ(CountIn(ZEL::Paths::kPinpadLog, "Pinpad_CreateKeyEx: not on the GUI thread"), refusalsBefore + 1)
        << "the PIN pad library was loaded here and refused at its entry";

    // A fresh daemon (this one still waits for its PIN) shows the
    // confirmation and polls the token, whose button confirms.
    ::kill(daemon, SIGTERM);
    test::WaitExit(daemon, 5000);
    daemon = test::StartDaemonChild();
    ASSERT_TRUE(test::DaemonAnswers(10000));
    s_service->SetButton(slot, "confirm");
    start = Clock::now();
    EXPECT_EQ(Login(h), CKR_OK);
    std::printf("[ measured ] login confirmed through the real daemon: %.2f s\n", SecondsSince(start));
    EXPECT_EQ(TriesLeft(slot), 6);
    ::kill(daemon, SIGTERM);
    test::WaitExit(daemon, 5000);
}

// Runs last: nothing typed as a PIN above reached a log.
TEST_F(BrowserUse, NoPinInAnyLog)
{
    // As text and as a hex dump's bytes.
    EXPECT_GT(test::ExpectNoSecretInLogs({kPin, kWrongPin, "36 30 39 31 33 35 32 30", "32 34 36 38 31 33 35 37",
                                          "3630393133353230", "3234363831333537"}),
              0);
}

} // namespace
