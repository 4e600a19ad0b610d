// Key pairs whose generation or deletion is cut off: the token is pulled
// after every possible number of commands of C_GenerateKeyPair and of
// C_DestroyObject on a private key, with the real device service behind a
// relay that holds back the rest. After each cut the token is plugged in
// again and must stay usable: every search answers, a second key pair keeps
// signing, what is left of the cut pair can be destroyed, and no key slot is
// lost (the token has three, all of them can be filled again).
#include "AttributeTemplate.h"
#include "CuttingRelay.h"
#include "DeviceServiceProcess.h"
#include "ProviderLibrary.h"
#include "SystemPaths.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <p11-kit/pkcs11.h>

#include <algorithm>
#include <cstdio>
#include <dlfcn.h>
#include <string>
#include <vector>

namespace {

constexpr CK_MECHANISM_TYPE kSm2Sm3 = 0x80000002UL;
constexpr int kKeySlots = 3;
constexpr CK_FLAGS kSharedSession = 0x10000; // the system's own programs: they may destroy objects
const char kPin[] = "60913520";
using Bytes = std::vector<unsigned char>;

class InterruptedKeyPair : public ::testing::Test {
protected:
    static void SetUpTestSuite() { test::LoadProvider(&s_library, &s_f); }

    void SetUp() override
    {
        slot = service.Provision({"label=Cut", "key_slots=" + std::to_string(kKeySlots)});
        Reopen();
        ASSERT_EQ(Generate("keeper", &keeperPub, &keeperPri), CKR_OK);
    }
    void TearDown() override { s_f->C_Finalize(nullptr); }

    // A fresh start of the provider (its cache read anew), logged in.
    void Reopen()
    {
        s_f->C_Finalize(nullptr);
        ASSERT_EQ(s_f->C_Initialize(nullptr), CKR_OK);
        ASSERT_EQ(s_f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION | kSharedSession, nullptr, nullptr, &session), CKR_OK);
        const CK_RV rv = s_f->C_Login(session, CKU_USER, (CK_UTF8CHAR_PTR)kPin, 8);
        ASSERT_TRUE(rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) << std::hex << rv;
    }

    // The token pulled and plugged back in, the provider started afresh.
    void Replug()
    {
        service.Unplug(slot);
        service.Plug(slot);
        Reopen();
    }

    CK_RV Generate(const std::string& id, CK_OBJECT_HANDLE* pub, CK_OBJECT_HANDLE* pri)
    {
        CK_MECHANISM m{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
        test::AttributeTemplate pt, prt;
        pt.ULong(CKA_CLASS, CKO_PUBLIC_KEY).Bool(CKA_TOKEN, true).ULong(CKA_KEY_TYPE, CKK_EC).Text(CKA_ID, id);
        prt.ULong(CKA_CLASS, CKO_PRIVATE_KEY).Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, true).Bool(CKA_SIGN, true);
        prt.Text(CKA_ID, id);
        return s_f->C_GenerateKeyPair(session, &m, pt.Data(), pt.Count(), prt.Data(), prt.Count(), pub, pri);
    }

    // Every object the search finds; the search itself must answer.
    std::vector<CK_OBJECT_HANDLE> FindAll(test::AttributeTemplate t = {})
    {
        std::vector<CK_OBJECT_HANDLE> all;
        const CK_RV rv = s_f->C_FindObjectsInit(session, t.Data(), t.Count());
        EXPECT_EQ(rv, CKR_OK) << "the search fails";
        if (rv != CKR_OK)
            return all;
        CK_OBJECT_HANDLE chunk[64];
        CK_ULONG n = 0;
        while (s_f->C_FindObjects(session, chunk, 64, &n) == CKR_OK && n != 0)
            all.insert(all.end(), chunk, chunk + n);
        EXPECT_EQ(s_f->C_FindObjectsFinal(session), CKR_OK);
        return all;
    }
    std::vector<CK_OBJECT_HANDLE> WithId(const std::string& id)
    {
        test::AttributeTemplate t;
        t.Text(CKA_ID, id);
        return FindAll(t);
    }

    bool Signs(CK_OBJECT_HANDLE pri, CK_OBJECT_HANDLE pub)
    {
        CK_MECHANISM m{kSm2Sm3, nullptr, 0};
        const std::string message = "transfer 100.00";
        Bytes signature(128);
        CK_ULONG length = signature.size();
        if (s_f->C_SignInit(session, &m, pri) != CKR_OK ||
            s_f->C_Sign(session, (CK_BYTE_PTR)message.data(), message.size(), signature.data(), &length) != CKR_OK)
            return false;
        return s_f->C_VerifyInit(session, &m, pub) == CKR_OK &&
               s_f->C_Verify(session, (CK_BYTE_PTR)message.data(), message.size(), signature.data(), length) ==
                   CKR_OK;
    }

    // The token as it must be after any cut: searches answer, the keeper
    // signs, and every key slot but the keeper's can be filled and emptied.
    void ExpectSound(const std::string& where)
    {
        SCOPED_TRACE(where);
        FindAll();
        EXPECT_TRUE(Signs(keeperPri, keeperPub)) << "the other key pair no longer signs";
        std::vector<CK_OBJECT_HANDLE> made;
        for (int i = 1; i < kKeySlots; ++i) {
            CK_OBJECT_HANDLE pub = 0, pri = 0;
            EXPECT_EQ(Generate("filler", &pub, &pri), CKR_OK) << "key slot lost, pair " << i;
            made.push_back(pub);
            made.push_back(pri);
        }
        for (CK_OBJECT_HANDLE h : made)
            if (h != 0) {
                EXPECT_EQ(s_f->C_DestroyObject(session, h), CKR_OK);
            }
    }

    test::DeviceServiceProcess service;
    uint32_t slot = 0;
    CK_SESSION_HANDLE session = 0;
    CK_OBJECT_HANDLE keeperPub = 0, keeperPri = 0;
    static void* s_library;
    static CK_FUNCTION_LIST_PTR s_f;
};

void* InterruptedKeyPair::s_library = nullptr;
CK_FUNCTION_LIST_PTR InterruptedKeyPair::s_f = nullptr;

TEST_F(InterruptedKeyPair, DestroyingThePrivateKeyCutAtEveryCommand)
{
    int outcomes[2] = {0, 0}; // the pair kept, the pair gone
    for (int commands = 0;; ++commands) {
        const std::string where = "cut after " + std::to_string(commands) + " commands";
        CK_OBJECT_HANDLE pub = 0, pri = 0;
        ASSERT_EQ(Generate("victim", &pub, &pri), CKR_OK) << where;
        bool cut = false;
        {
            test::CuttingRelay relay(slot, commands);
            const CK_RV rv = s_f->C_DestroyObject(session, pri);
            cut = relay.Cut();
            if (!cut) {
                EXPECT_EQ(rv, CKR_OK) << where;
            }
        }
        Replug();
        // The pair is whole and signs, or its private key is nowhere to be found.
        const std::vector<CK_OBJECT_HANDLE> left = WithId("victim");
        const bool kept = std::find(left.begin(), left.end(), pri) != left.end();
        if (kept) {
            EXPECT_TRUE(Signs(pri, pub)) << where << ": the private key is listed but cannot sign";
        }
        ++outcomes[kept ? 0 : 1];
        // Whatever is left goes, listed or not.
        for (CK_OBJECT_HANDLE h : {pri, pub}) {
            const CK_RV rv = s_f->C_DestroyObject(session, h);
            EXPECT_TRUE(rv == CKR_OK || (h == pri && rv == CKR_OBJECT_HANDLE_INVALID)) << where << std::hex << rv;
        }
        EXPECT_TRUE(WithId("victim").empty()) << where;
        ExpectSound(where);
        if (!cut)
            break;
        ASSERT_LT(commands, 200) << "the deletion never ends";
    }
    EXPECT_GT(outcomes[0], 0);
    EXPECT_GT(outcomes[1], 0);
    std::printf("destroy: %d points of interruption, the pair kept at %d, gone at %d\n", outcomes[0] + outcomes[1],
                outcomes[0], outcomes[1]);
}

// The token core's own call can delete the keys and leave the objects
// (object number 0): the objects that point at the empty key slot are left
// out of searches, with a trace line, and can still be destroyed.
TEST_F(InterruptedKeyPair, ObjectsOfADeletedKeyAreLeftOutAndCanBeDestroyed)
{
    CK_OBJECT_HANDLE pub = 0, pri = 0;
    ASSERT_EQ(Generate("victim", &pub, &pri), CKR_OK);
    void* core = dlopen(TOKEN_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(core, nullptr) << "the provider loads the token core";
    using DeleteObject = int64_t (*)(uint32_t, uint32_t, uint32_t, uint32_t);
    auto deleteObject = reinterpret_cast<DeleteObject>(dlsym(core, "KavixT_DeleteObject"));
    ASSERT_NE(deleteObject, nullptr);
    const uint32_t keyNumber = 2; // the keeper has slot 1
    ASSERT_EQ(deleteObject(slot, 0x10000, 0, 1u << (keyNumber - 1)), 0);
    dlclose(core);

    Reopen();
    EXPECT_EQ(WithId("victim").size(), 0u);
    EXPECT_EQ(WithId("keeper").size(), 2u);
    EXPECT_TRUE(Signs(keeperPri, keeperPub));
    const std::string trace = test::ReadFile(ZEL::Paths::kTokenLog);
    EXPECT_NE(trace.find("refers to key pair 2, which the token does not hold"), std::string::npos);
    EXPECT_EQ(s_f->C_DestroyObject(session, pri), CKR_OK);
    EXPECT_EQ(s_f->C_DestroyObject(session, pub), CKR_OK);
    EXPECT_EQ(s_f->C_DestroyObject(session, pub), CKR_OBJECT_HANDLE_INVALID);
    ExpectSound("after the keys alone were deleted");
}

TEST_F(InterruptedKeyPair, GeneratingCutAtEveryCommand)
{
    int points = 0;
    for (int commands = 0;; ++commands) {
        const std::string where = "cut after " + std::to_string(commands) + " commands";
        bool cut = false;
        {
            test::CuttingRelay relay(slot, commands);
            CK_OBJECT_HANDLE pub = 0, pri = 0;
            const CK_RV rv = Generate("victim", &pub, &pri);
            cut = relay.Cut();
            if (!cut) {
                EXPECT_EQ(rv, CKR_OK) << where;
            }
        }
        Replug();
        for (CK_OBJECT_HANDLE h : WithId("victim"))
            EXPECT_EQ(s_f->C_DestroyObject(session, h), CKR_OK) << where;
        ExpectSound(where);
        if (!cut)
            break;
        ASSERT_LT(commands, 300) << "the generation never ends";
        ++points;
    }
    std::printf("generation: %d points of interruption\n", points);
}

} // namespace
