// The provider where clients off the happy path rely on the standard's
// answers: the SO's user-PIN reset, a module loaded before the device
// service, blocking slot-event waits, fork(), key generation, session
// objects, handles across a logout, and the return codes clients test.
// Loaded as clients load it, against the real device service.
#include "AttributeTemplate.h"
#include "DeviceServiceProcess.h"
#include "LogScan.h"
#include "ProviderSuite.h"
#include "ScriptedService.h"

#include <gtest/gtest.h>
#include <p11-kit/pkcs11.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <future>
#include <memory>
#include <stdexcept>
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

class Conformance : public test::ProviderSuite<Conformance> {
public:
    static constexpr const char* kTokenLabel = "Conformance";

protected:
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

    // An RSA key pair of the given size and exponent on the token.
    static CK_RV GenerateRsa(CK_SESSION_HANDLE h, CK_ULONG bits, const Bytes& exponent, CK_OBJECT_HANDLE* pub,
                             CK_OBJECT_HANDLE* pri, const std::string& id = "rsa")
    {
        CK_MECHANISM m{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        test::AttributeTemplate pt, prt;
        pt.ULong(CKA_CLASS, CKO_PUBLIC_KEY).Bool(CKA_TOKEN, true).Bool(CKA_VERIFY, true).Bool(CKA_ENCRYPT, true);
        pt.ULong(CKA_MODULUS_BITS, bits).Raw(CKA_PUBLIC_EXPONENT, exponent).Text(CKA_ID, id);
        // The private key asks to be a session object: the token holds it.
        prt.ULong(CKA_CLASS, CKO_PRIVATE_KEY).Bool(CKA_TOKEN, false).Bool(CKA_PRIVATE, true).Bool(CKA_SIGN, true);
        prt.Bool(CKA_DECRYPT, true).Bool(CKA_SENSITIVE, true).Text(CKA_ID, id);
        return s_f->C_GenerateKeyPair(h, &m, pt.Data(), pt.Count(), prt.Data(), prt.Count(), pub, pri);
    }
    static CK_RV GenerateSm2(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE* pub, CK_OBJECT_HANDLE* pri)
    {
        CK_MECHANISM m{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
        test::AttributeTemplate pt, prt;
        pt.ULong(CKA_CLASS, CKO_PUBLIC_KEY).ULong(CKA_KEY_TYPE, CKK_EC).Bool(CKA_TOKEN, true).Bool(CKA_VERIFY, true);
        pt.Text(CKA_ID, "sm2");
        prt.ULong(CKA_CLASS, CKO_PRIVATE_KEY).Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, true).Bool(CKA_SIGN, true);
        prt.Text(CKA_ID, "sm2");
        return s_f->C_GenerateKeyPair(h, &m, pt.Data(), pt.Count(), prt.Data(), prt.Count(), pub, pri);
    }
    static std::vector<CK_OBJECT_HANDLE> Find(CK_SESSION_HANDLE h, test::AttributeTemplate t)
    {
        std::vector<CK_OBJECT_HANDLE> found(64);
        CK_ULONG n = 0;
        EXPECT_EQ(s_f->C_FindObjectsInit(h, t.Data(), t.Count()), CKR_OK);
        EXPECT_EQ(s_f->C_FindObjects(h, found.data(), CK_ULONG(found.size()), &n), CKR_OK);
        EXPECT_EQ(s_f->C_FindObjectsFinal(h), CKR_OK);
        found.resize(n);
        return found;
    }
    static CK_RV CreateData(CK_SESSION_HANDLE h, const std::string& label, CK_OBJECT_HANDLE* o, bool isPrivate = false)
    {
        test::AttributeTemplate t;
        t.ULong(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, false).Bool(CKA_PRIVATE, isPrivate).Text(CKA_LABEL, label);
        t.Text(CKA_VALUE, "session data");
        return s_f->C_CreateObject(h, t.Data(), t.Count(), o);
    }
};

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
    // Neither the kept SO PIN nor the new PIN reached a log.
    EXPECT_GT(test::ExpectNoSecretInLogs({kSoPin, newPin}), 0);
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

// The token makes exponent 65537 only: another one is refused rather than
// reported and never used. What the token made is what both objects say,
// with the attributes of generated keys.
TEST_F(Conformance, KeyPairGenerationReportsWhatTheTokenMade)
{
    CK_SESSION_HANDLE h = Open();
    CK_OBJECT_HANDLE pub = 0, pri = 0;
    EXPECT_EQ(GenerateRsa(h, 1024, {1, 0, 1}, &pub, &pri), CKR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(Login(h), CKR_OK);
    const struct {
        const char* what;
        CK_ULONG bits;
        Bytes exponent;
        CK_RV rv;
    } cases[] = {
        {"exponent 3", 1024, {3}, CKR_TEMPLATE_INCONSISTENT},
        {"exponent 17", 1024, {0x11}, CKR_TEMPLATE_INCONSISTENT},
        {"exponent 2^24 + 1", 1024, {1, 0, 0, 1}, CKR_TEMPLATE_INCONSISTENT},
        {"512 bits", 512, {1, 0, 1}, CKR_KEY_SIZE_RANGE},
        {"1536 bits", 1536, {1, 0, 1}, CKR_KEY_SIZE_RANGE},
        {"4096 bits", 4096, {1, 0, 1}, CKR_KEY_SIZE_RANGE},
        {"65537 with a leading zero", 1024, {0, 1, 0, 1}, CKR_OK},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GenerateRsa(h, c.bits, c.exponent, &pub, &pri), c.rv) << c.what;

    const Bytes f4{1, 0, 1}, yes{1};
    Bytes mechanism(sizeof(CK_MECHANISM_TYPE));
    const CK_MECHANISM_TYPE rsaGen = CKM_RSA_PKCS_KEY_PAIR_GEN;
    std::memcpy(mechanism.data(), &rsaGen, sizeof(rsaGen));
    for (CK_OBJECT_HANDLE key : {pub, pri}) {
        EXPECT_EQ(Attribute(h, key, CKA_PUBLIC_EXPONENT), f4) << key;
        EXPECT_EQ(Attribute(h, key, CKA_LOCAL), yes) << key;
        EXPECT_EQ(Attribute(h, key, CKA_KEY_GEN_MECHANISM), mechanism) << key;
    }
    // Asked for as a session object, the private key is on the token and says so.
    EXPECT_EQ(Attribute(h, pri, CKA_TOKEN), yes);
    CK_OBJECT_HANDLE smPub = 0, smPri = 0;
    ASSERT_EQ(GenerateSm2(h, &smPub, &smPri), CKR_OK);
    EXPECT_EQ(Attribute(h, smPri, CKA_LOCAL), yes);
}

// Every listed mechanism does, end to end, each thing its flags say; what
// the token core knows but no operation can use is neither listed nor taken.
TEST_F(Conformance, MechanismListHoldsWhatWorksEndToEnd)
{
    CK_SESSION_HANDLE h = Open();
    ASSERT_EQ(Login(h), CKR_OK);
    CK_OBJECT_HANDLE rsaPub = 0, rsaPri = 0, smPub = 0, smPri = 0;
    ASSERT_EQ(GenerateRsa(h, 1024, {1, 0, 1}, &rsaPub, &rsaPri, "walk"), CKR_OK);
    ASSERT_EQ(GenerateSm2(h, &smPub, &smPri), CKR_OK);

    CK_ULONG count = 0;
    ASSERT_EQ(s_f->C_GetMechanismList(s_slot, nullptr, &count), CKR_OK);
    std::vector<CK_MECHANISM_TYPE> list(count);
    ASSERT_EQ(s_f->C_GetMechanismList(s_slot, list.data(), &count), CKR_OK);
    for (CK_MECHANISM_TYPE type : list) {
        SCOPED_TRACE(testing::Message() << "mechanism 0x" << std::hex << type);
        CK_MECHANISM_INFO info;
        ASSERT_EQ(s_f->C_GetMechanismInfo(s_slot, type, &info), CKR_OK);
        CK_FLAGS left = info.flags & ~CKF_HW;
        CK_MECHANISM m{type, nullptr, 0};
        const bool sm2 = type >= 0x80000000UL;
        const CK_OBJECT_HANDLE pub = sm2 ? smPub : rsaPub, pri = sm2 ? smPri : rsaPri;
        // 32 bytes: a digest for the hash-and-sign mechanisms, SM2's e.
        Bytes data(32, 0x5A), out(512);
        CK_ULONG length = out.size();
        if (info.flags & CKF_GENERATE_KEY_PAIR) {
            CK_OBJECT_HANDLE a = 0, b = 0;
            EXPECT_EQ(type == CKM_EC_KEY_PAIR_GEN ? GenerateSm2(h, &a, &b) : GenerateRsa(h, 1024, {1, 0, 1}, &a, &b),
                      CKR_OK);
            left &= ~CKF_GENERATE_KEY_PAIR;
        }
        if (info.flags & CKF_DIGEST) {
            ASSERT_EQ(s_f->C_DigestInit(h, &m), CKR_OK);
            EXPECT_EQ(s_f->C_Digest(h, data.data(), CK_ULONG(data.size()), out.data(), &length), CKR_OK);
            left &= ~CKF_DIGEST;
        }
        Bytes signature;
        if (info.flags & CKF_SIGN) {
            ASSERT_EQ(s_f->C_SignInit(h, &m, pri), CKR_OK);
            ASSERT_EQ(s_f->C_Sign(h, data.data(), CK_ULONG(data.size()), out.data(), &length), CKR_OK);
            signature.assign(out.begin(), out.begin() + long(length));
            left &= ~CKF_SIGN;
        }
        if (info.flags & CKF_VERIFY) {
            ASSERT_EQ(s_f->C_VerifyInit(h, &m, pub), CKR_OK);
            EXPECT_EQ(s_f->C_Verify(h, data.data(), CK_ULONG(data.size()), signature.data(), CK_ULONG(signature.size())),
                      CKR_OK);
            left &= ~CKF_VERIFY;
        }
        if (info.flags & CKF_VERIFY_RECOVER) {
            ASSERT_EQ(s_f->C_VerifyRecoverInit(h, &m, pub), CKR_OK);
            length = out.size();
            ASSERT_EQ(s_f->C_VerifyRecover(h, signature.data(), CK_ULONG(signature.size()), out.data(), &length),
                      CKR_OK);
            EXPECT_EQ(Bytes(out.begin(), out.begin() + long(length)), data);
            left &= ~CKF_VERIFY_RECOVER;
        }
        if (info.flags & (CKF_ENCRYPT | CKF_DECRYPT)) {
            ASSERT_EQ(s_f->C_EncryptInit(h, &m, pub), CKR_OK);
            length = out.size();
            ASSERT_EQ(s_f->C_Encrypt(h, data.data(), CK_ULONG(data.size()), out.data(), &length), CKR_OK);
            const Bytes cipher(out.begin(), out.begin() + long(length));
            ASSERT_EQ(s_f->C_DecryptInit(h, &m, pri), CKR_OK);
            length = out.size();
            ASSERT_EQ(s_f->C_Decrypt(h, const_cast<CK_BYTE_PTR>(cipher.data()), CK_ULONG(cipher.size()), out.data(),
                                     &length),
                      CKR_OK);
            EXPECT_EQ(Bytes(out.begin(), out.begin() + long(length)), data);
            left &= ~(CKF_ENCRYPT | CKF_DECRYPT);
        }
        EXPECT_EQ(left, 0u) << "flags nobody exercised";
    }

    // Known to the token core, usable by no operation: not listed, refused.
    const CK_MECHANISM_TYPE refused[] = {CKM_DES_KEY_GEN, CKM_DES3_KEY_GEN, 0x80110000UL, CKM_DES_CBC,
                                         CKM_DES3_ECB, 0x80000009UL, 0x80130000UL};
    for (CK_MECHANISM_TYPE type : refused) {
        SCOPED_TRACE(testing::Message() << "mechanism 0x" << std::hex << type);
        CK_MECHANISM_INFO info;
        EXPECT_EQ(s_f->C_GetMechanismInfo(s_slot, type, &info), CKR_MECHANISM_INVALID);
        CK_MECHANISM m{type, nullptr, 0};
        test::AttributeTemplate t;
        t.ULong(CKA_CLASS, CKO_SECRET_KEY).Bool(CKA_TOKEN, false);
        CK_OBJECT_HANDLE key = 0;
        EXPECT_EQ(s_f->C_GenerateKey(h, &m, t.Data(), t.Count(), &key), CKR_MECHANISM_INVALID);
        EXPECT_EQ(s_f->C_SignInit(h, &m, rsaPri), CKR_MECHANISM_INVALID);
        EXPECT_EQ(s_f->C_EncryptInit(h, &m, rsaPub), CKR_MECHANISM_INVALID);
    }
}

// A secret key whose value must stay secret never lands where a process
// without a login reads it.
TEST_F(Conformance, SensitiveSecretKeysNeedALogin)
{
    CK_SESSION_HANDLE h = Open();
    const Bytes value(16, 0x3C);
    auto secret = [&](bool sensitive, bool extractable, const std::string& label) {
        test::AttributeTemplate t;
        t.ULong(CKA_CLASS, CKO_SECRET_KEY).ULong(CKA_KEY_TYPE, CKK_GENERIC_SECRET).Bool(CKA_TOKEN, true);
        t.Bool(CKA_PRIVATE, false).Bool(CKA_SENSITIVE, sensitive).Bool(CKA_EXTRACTABLE, extractable);
        t.Text(CKA_LABEL, label).Raw(CKA_VALUE, value);
        CK_OBJECT_HANDLE o = 0;
        return std::make_pair(s_f->C_CreateObject(h, t.Data(), t.Count(), &o), o);
    };
    EXPECT_EQ(secret(true, true, "sensitive").first, CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(secret(false, false, "unextractable").first, CKR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(Login(h), CKR_OK);
    const auto sensitive = secret(true, true, "sensitive");
    ASSERT_EQ(sensitive.first, CKR_OK);
    EXPECT_EQ(Attribute(h, sensitive.second, CKA_PRIVATE), Bytes{1});
    ASSERT_EQ(secret(false, false, "unextractable").first, CKR_OK);
    ASSERT_EQ(secret(false, true, "plain").first, CKR_OK);

    // Logged out, a fresh start reads the stores again.
    ASSERT_EQ(s_f->C_Logout(h), CKR_OK);
    ASSERT_EQ(s_f->C_Finalize(nullptr), CKR_OK);
    ASSERT_EQ(s_f->C_Initialize(nullptr), CKR_OK);
    h = Open();
    for (const char* label : {"sensitive", "unextractable"}) {
        test::AttributeTemplate t;
        t.Text(CKA_LABEL, label);
        EXPECT_TRUE(Find(h, t).empty()) << label << " seen without a login";
    }
    test::AttributeTemplate plain;
    plain.Text(CKA_LABEL, "plain");
    EXPECT_EQ(Find(h, plain).size(), 1u);
}

// Session objects: destroyable, and gone with their session.
TEST_F(Conformance, SessionObjectsEndWithTheirSession)
{
    CK_SESSION_HANDLE a = Open(), b = Open(CKF_SERIAL_SESSION);
    CK_OBJECT_HANDLE o = 0;
    ASSERT_EQ(CreateData(a, "destroyed", &o), CKR_OK);
    EXPECT_EQ(s_f->C_DestroyObject(b, o), CKR_OK);
    CK_OBJECT_CLASS objectClass = 0;
    CK_ATTRIBUTE classOf{CKA_CLASS, &objectClass, sizeof(objectClass)};
    EXPECT_EQ(s_f->C_GetAttributeValue(b, o, &classOf, 1), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(s_f->C_DestroyObject(b, o), CKR_OBJECT_HANDLE_INVALID);

    const struct {
        const char* how;
        void (*end)(CK_SESSION_HANDLE);
    } endings[] = {
        {"C_CloseSession", [](CK_SESSION_HANDLE s) { ASSERT_EQ(s_f->C_CloseSession(s), CKR_OK); }},
        {"C_CloseAllSessions", [](CK_SESSION_HANDLE) { ASSERT_EQ(s_f->C_CloseAllSessions(s_slot), CKR_OK); }},
        {"C_Finalize",
         [](CK_SESSION_HANDLE) {
             ASSERT_EQ(s_f->C_Finalize(nullptr), CKR_OK);
             ASSERT_EQ(s_f->C_Initialize(nullptr), CKR_OK);
         }},
    };
    for (const auto& ending : endings) {
        SCOPED_TRACE(ending.how);
        CK_SESSION_HANDLE maker = Open();
        const std::string label = std::string("ends with ") + ending.how;
        ASSERT_EQ(CreateData(maker, label, &o), CKR_OK);
        ending.end(maker);
        CK_SESSION_HANDLE later = Open(CKF_SERIAL_SESSION);
        test::AttributeTemplate t;
        t.Text(CKA_LABEL, label);
        EXPECT_TRUE(Find(later, t).empty());
        EXPECT_EQ(s_f->C_GetAttributeValue(later, o, &classOf, 1), CKR_OBJECT_HANDLE_INVALID);
        s_f->C_CloseSession(later);
    }
}

// A logout drops the private objects only: handles of public token objects
// keep working.
TEST_F(Conformance, PublicHandlesSurviveALogout)
{
    CK_SESSION_HANDLE h = Open();
    ASSERT_EQ(Login(h), CKR_OK);
    CK_OBJECT_HANDLE pub = 0, pri = 0;
    ASSERT_EQ(GenerateRsa(h, 1024, {1, 0, 1}, &pub, &pri, "logout"), CKR_OK);
    test::AttributeTemplate t;
    t.ULong(CKA_CLASS, CKO_PUBLIC_KEY).Text(CKA_ID, "logout");
    const auto found = Find(h, t);
    ASSERT_EQ(found.size(), 1u);
    ASSERT_EQ(s_f->C_Logout(h), CKR_OK);
    EXPECT_EQ(Attribute(h, found[0], CKA_ID), Bytes({'l', 'o', 'g', 'o', 'u', 't'}));
    CK_OBJECT_CLASS objectClass = 0;
    CK_ATTRIBUTE classOf{CKA_CLASS, &objectClass, sizeof(objectClass)};
    EXPECT_EQ(s_f->C_GetAttributeValue(h, pri, &classOf, 1), CKR_OBJECT_HANDLE_INVALID) << "private key still seen";
}

// Sits on a slot's socket in front of the real service: forwards every
// command over one connection, except that the token answers 6982 (user PIN
// not verified) to every signature, as when another process logs the token
// out again right after each silent re-login. It takes no commands under a
// kept state (11 11 0F), as a service without them, so the token core sends
// each command by itself (and keeps doing so in this process for the slot).
class SignatureRefusingSlot {
public:
    explicit SignatureRefusingSlot(uint32_t slot)
        : m_path(test::ScriptedService::SlotPath(slot)), m_moved(m_path + ".real")
    {
        if (std::rename(m_path.c_str(), m_moved.c_str()) != 0)
            throw std::runtime_error("cannot move the slot's socket");
        m_stand = std::make_unique<test::ScriptedService>(m_path, [this](const test::Bytes& command) {
            if (command.size() >= 4 && command[0] == 0xE0 && command[1] == 0x2A && command[2] == 0x9E)
                return test::Answer("69 82");
            if (command.size() >= 3 && command[0] == 0x11 && command[1] == 0x11 && command[2] == 0x0F)
                return test::Answer("E0 11 00 03 FF FF");
            return test::ScriptedService::Reply{Forward(command), false};
        });
    }
    ~SignatureRefusingSlot()
    {
        m_stand.reset();
        if (m_fd >= 0)
            close(m_fd);
        std::rename(m_moved.c_str(), m_path.c_str());
    }

private:
    test::Bytes Forward(const test::Bytes& command)
    {
        if (m_fd < 0) {
            m_fd = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, m_moved.c_str(), sizeof(address.sun_path) - 1);
            if (connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
                return {};
        }
        if (send(m_fd, command.data(), command.size(), MSG_NOSIGNAL) != ssize_t(command.size()))
            return {};
        pollfd ready{m_fd, POLLIN, 0};
        if (poll(&ready, 1, 10000) != 1)
            return {};
        test::Bytes reply(70000);
        const ssize_t n = recv(m_fd, reply.data(), reply.size(), 0);
        reply.resize(n > 0 ? size_t(n) : 0);
        return reply;
    }

    std::string m_path, m_moved;
    int m_fd = -1;
    std::unique_ptr<test::ScriptedService> m_stand;
};

// The token still wants the PIN after the token core's silent re-login: the
// client is told to log in, and can.
TEST_F(Conformance, TokenStillWantingThePinAsksForALogin)
{
    CK_SESSION_HANDLE h = Open();
    ASSERT_EQ(Login(h), CKR_OK);
    CK_OBJECT_HANDLE pub = 0, pri = 0;
    ASSERT_EQ(GenerateRsa(h, 1024, {1, 0, 1}, &pub, &pri, "other"), CKR_OK);
    CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
    unsigned char digest[32] = {9}, out[256];
    CK_ULONG length = sizeof(out);
    ASSERT_EQ(s_f->C_SignInit(h, &m, pri), CKR_OK);
    {
        SignatureRefusingSlot refusing(s_slot);
        EXPECT_EQ(s_f->C_Sign(h, digest, sizeof(digest), out, &length), CKR_USER_NOT_LOGGED_IN);
    }
    CK_SESSION_INFO info;
    ASSERT_EQ(s_f->C_GetSessionInfo(h, &info), CKR_OK);
    EXPECT_EQ(info.state, CKS_RW_PUBLIC_SESSION);
    ASSERT_EQ(Login(h), CKR_OK);
    // Private objects are found again after the login.
    test::AttributeTemplate t;
    t.ULong(CKA_CLASS, CKO_PRIVATE_KEY).Text(CKA_ID, "other");
    const auto found = Find(h, t);
    ASSERT_EQ(found.size(), 1u);
    ASSERT_EQ(s_f->C_SignInit(h, &m, found[0]), CKR_OK);
    length = sizeof(out);
    EXPECT_EQ(s_f->C_Sign(h, digest, sizeof(digest), out, &length), CKR_OK);
}

// Slot ids the service never listed, and a listed slot whose token is pulled.
TEST_F(Conformance, UnknownSlotsAndPulledTokens)
{
    const CK_SLOT_ID unknown = 4711;
    CK_SLOT_INFO slotInfo;
    CK_TOKEN_INFO tokenInfo;
    CK_MECHANISM_INFO mechanismInfo;
    CK_ULONG count = 0;
    CK_SESSION_HANDLE h = 0;
    const struct {
        const char* call;
        CK_RV (*run)(CK_SLOT_ID, void*);
        CK_RV pulled;
    } calls[] = {
        {"C_GetSlotInfo", [](CK_SLOT_ID s, void* p) { return s_f->C_GetSlotInfo(s, static_cast<CK_SLOT_INFO*>(p)); },
         CKR_OK},
        {"C_GetTokenInfo", [](CK_SLOT_ID s, void* p) { return s_f->C_GetTokenInfo(s, static_cast<CK_TOKEN_INFO*>(p)); },
         CKR_TOKEN_NOT_PRESENT},
        {"C_GetMechanismList",
         [](CK_SLOT_ID s, void* p) { return s_f->C_GetMechanismList(s, nullptr, static_cast<CK_ULONG*>(p)); },
         CKR_TOKEN_NOT_PRESENT},
        {"C_GetMechanismInfo",
         [](CK_SLOT_ID s, void* p) {
             return s_f->C_GetMechanismInfo(s, CKM_SHA256, static_cast<CK_MECHANISM_INFO*>(p));
         },
         CKR_TOKEN_NOT_PRESENT},
        {"C_OpenSession",
         [](CK_SLOT_ID s, void* p) {
             return s_f->C_OpenSession(s, CKF_SERIAL_SESSION, nullptr, nullptr, static_cast<CK_SESSION_HANDLE*>(p));
         },
         CKR_TOKEN_NOT_PRESENT},
        {"C_CloseAllSessions", [](CK_SLOT_ID s, void*) { return s_f->C_CloseAllSessions(s); }, CKR_OK},
    };
    void* out[] = {&slotInfo, &tokenInfo, &count, &mechanismInfo, &h, nullptr};
    size_t i = 0;
    for (const auto& c : calls)
        EXPECT_EQ(c.run(unknown, out[i++]), CKR_SLOT_ID_INVALID) << c.call;
    CK_SLOT_ID slots[8];
    count = 8;
    ASSERT_EQ(s_f->C_GetSlotList(CK_TRUE, slots, &count), CKR_OK);
    s_service->Unplug(s_slot);
    i = 0;
    for (const auto& c : calls)
        EXPECT_EQ(c.run(s_slot, out[i++]), c.pulled) << c.call << " of a pulled token";
    EXPECT_EQ(slotInfo.flags & CKF_TOKEN_PRESENT, 0u);
    s_service->Plug(s_slot);
}

// The return codes clients test around operations and attributes.
TEST_F(Conformance, OperationAndAttributeCodes)
{
    CK_SESSION_HANDLE h = Open();
    CK_OBJECT_HANDLE o = 0;
    EXPECT_EQ(CreateData(h, "private data", &o, true), CKR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(Login(h), CKR_OK);
    CK_OBJECT_HANDLE pub = 0, pri = 0;
    ASSERT_EQ(GenerateRsa(h, 2048, {1, 0, 1}, &pub, &pri, "codes"), CKR_OK);

    // CKM_RSA_PKCS takes at most k - 11 bytes; the failed call ends the operation.
    CK_MECHANISM raw{CKM_RSA_PKCS, nullptr, 0};
    Bytes data(246, 0x11), out(256);
    CK_ULONG length = out.size();
    ASSERT_EQ(s_f->C_SignInit(h, &raw, pri), CKR_OK);
    EXPECT_EQ(s_f->C_Sign(h, data.data(), 246, out.data(), &length), CKR_DATA_LEN_RANGE);
    EXPECT_EQ(s_f->C_Sign(h, data.data(), 245, out.data(), &length), CKR_OPERATION_NOT_INITIALIZED);
    ASSERT_EQ(s_f->C_SignInit(h, &raw, pri), CKR_OK);
    length = out.size();
    ASSERT_EQ(s_f->C_Sign(h, data.data(), 245, out.data(), &length), CKR_OK);
    // A signature of the wrong length; the operation ends.
    ASSERT_EQ(s_f->C_VerifyInit(h, &raw, pub), CKR_OK);
    EXPECT_EQ(s_f->C_Verify(h, data.data(), 245, out.data(), 255), CKR_SIGNATURE_LEN_RANGE);
    EXPECT_EQ(s_f->C_Verify(h, data.data(), 245, out.data(), 256), CKR_OPERATION_NOT_INITIALIZED);

    // A multi-part digest cannot end with C_Digest, and that call ends it.
    CK_MECHANISM sha{CKM_SHA256, nullptr, 0};
    ASSERT_EQ(s_f->C_DigestInit(h, &sha), CKR_OK);
    ASSERT_EQ(s_f->C_DigestUpdate(h, data.data(), 10), CKR_OK);
    length = out.size();
    EXPECT_EQ(s_f->C_Digest(h, data.data(), 10, out.data(), &length), CKR_OPERATION_ACTIVE);
    EXPECT_EQ(s_f->C_DigestFinal(h, out.data(), &length), CKR_OPERATION_NOT_INITIALIZED);

    // The login before a signature belongs to an operation: none, no try spent.
    const int tries = TriesLeft(s_slot, false);
    EXPECT_EQ(Login(h, CKU_CONTEXT_SPECIFIC, "11111111"), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(TriesLeft(s_slot, false), tries);
    CK_BBOOL always = CK_FALSE;
    CK_ATTRIBUTE alwaysAttribute{CKA_ALWAYS_AUTHENTICATE, &always, 1};
    EXPECT_EQ(s_f->C_GetAttributeValue(h, pri, &alwaysAttribute, 1), CKR_OK);
    EXPECT_EQ(always, CK_TRUE);

    // Attributes that can only go one way, and the class.
    test::AttributeTemplate key;
    key.ULong(CKA_CLASS, CKO_SECRET_KEY).ULong(CKA_KEY_TYPE, CKK_GENERIC_SECRET).Bool(CKA_TOKEN, false);
    key.Bool(CKA_SENSITIVE, true).Bool(CKA_EXTRACTABLE, false).Raw(CKA_VALUE, Bytes(16, 7));
    ASSERT_EQ(s_f->C_CreateObject(h, key.Data(), key.Count(), &o), CKR_OK);
    CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
    CK_OBJECT_CLASS data_class = CKO_DATA, secret_class = CKO_SECRET_KEY;
    const struct {
        const char* what;
        CK_ATTRIBUTE attribute;
        CK_RV rv;
    } changes[] = {
        {"unset CKA_SENSITIVE", {CKA_SENSITIVE, &no, 1}, CKR_ATTRIBUTE_READ_ONLY},
        {"set CKA_EXTRACTABLE", {CKA_EXTRACTABLE, &yes, 1}, CKR_ATTRIBUTE_READ_ONLY},
        {"change CKA_CLASS", {CKA_CLASS, &data_class, sizeof(data_class)}, CKR_ATTRIBUTE_READ_ONLY},
        {"same CKA_CLASS", {CKA_CLASS, &secret_class, sizeof(secret_class)}, CKR_OK},
        {"CKA_SENSITIVE kept", {CKA_SENSITIVE, &yes, 1}, CKR_OK},
        {"CKA_EXTRACTABLE kept unset", {CKA_EXTRACTABLE, &no, 1}, CKR_OK},
    };
    for (auto c : changes)
        EXPECT_EQ(s_f->C_SetAttributeValue(h, o, &c.attribute, 1), c.rv) << c.what;

    // Decryption needs the user.
    ASSERT_EQ(s_f->C_Logout(h), CKR_OK);
    EXPECT_EQ(s_f->C_DecryptInit(h, &raw, pri), CKR_USER_NOT_LOGGED_IN);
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
