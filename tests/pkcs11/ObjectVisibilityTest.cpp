// A long-lived process (a browser) and another process (the manager, the
// bank's software) working on the same token: what the other process
// creates or deletes shows in the long-lived one's next call, and a
// handle of an object the other process deleted is invalid there.
//
// The other process is this program started again with VISIBILITY_OTHER set
// to its action; it runs the action through a fresh provider and exits
// before any test runs.
#include "DeviceServiceProcess.h"
#include "ProviderLibrary.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const char kPin[] = "60913520";
constexpr CK_FLAGS kSharedSession = 0x10000; // the system's own programs: they may delete
constexpr CK_MECHANISM_TYPE kSm2Sm3 = 0x80000002UL;

// A session of the provider on the first token, logged in.
struct Client {
    void* library = nullptr;
    CK_FUNCTION_LIST_PTR f = nullptr;
    CK_SESSION_HANDLE h = 0;

    bool Open(CK_FLAGS extra)
    {
        library = dlopen(PROVIDER_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        auto get = library ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(library, "C_GetFunctionList")) : nullptr;
        CK_SLOT_ID slots[4];
        CK_ULONG count = 4;
        return get != nullptr && get(&f) == CKR_OK && f->C_Initialize(nullptr) == CKR_OK &&
               f->C_GetSlotList(CK_TRUE, slots, &count) == CKR_OK && count >= 1 &&
               f->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION | extra, nullptr, nullptr, &h) ==
                   CKR_OK &&
               f->C_Login(h, CKU_USER, (CK_UTF8CHAR_PTR)kPin, 8) == CKR_OK;
    }
    std::vector<CK_OBJECT_HANDLE> Find(const std::string& label) const
    {
        CK_OBJECT_CLASS type = CKO_DATA;
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &type, sizeof(type)}, {CKA_LABEL, (void*)label.data(), label.size()}};
        std::vector<CK_OBJECT_HANDLE> found(8);
        CK_ULONG n = 0;
        if (f->C_FindObjectsInit(h, t, 2) != CKR_OK)
            return {};
        f->C_FindObjects(h, found.data(), found.size(), &n);
        f->C_FindObjectsFinal(h);
        found.resize(n);
        return found;
    }
    CK_OBJECT_HANDLE FindKey(CK_OBJECT_CLASS type, const std::string& label) const
    {
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &type, sizeof(type)}, {CKA_LABEL, (void*)label.data(), label.size()}};
        CK_OBJECT_HANDLE found[2] = {};
        CK_ULONG n = 0;
        if (f->C_FindObjectsInit(h, t, 2) != CKR_OK)
            return 0;
        f->C_FindObjects(h, found, 2, &n);
        f->C_FindObjectsFinal(h);
        return n == 1 ? found[0] : 0;
    }
    std::vector<unsigned char> Value(CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type) const
    {
        std::vector<unsigned char> value(512);
        CK_ATTRIBUTE a{type, value.data(), CK_ULONG(value.size())};
        if (f->C_GetAttributeValue(h, o, &a, 1) != CKR_OK)
            return {};
        value.resize(a.ulValueLen);
        return value;
    }
    // An SM2 key pair on the token: its public and private key objects.
    bool MakeSm2Pair(const std::string& label, CK_OBJECT_HANDLE* pub, CK_OBJECT_HANDLE* pri) const
    {
        CK_MECHANISM generate{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
        CK_KEY_TYPE ec = CKK_EC;
        CK_BBOOL yes = CK_TRUE;
        CK_ATTRIBUTE pubT[] = {{CKA_TOKEN, &yes, 1},
                               {CKA_KEY_TYPE, &ec, sizeof(ec)},
                               {CKA_LABEL, (void*)label.data(), label.size()}};
        CK_ATTRIBUTE priT[] = {{CKA_TOKEN, &yes, 1},
                               {CKA_PRIVATE, &yes, 1},
                               {CKA_SIGN, &yes, 1},
                               {CKA_LABEL, (void*)label.data(), label.size()}};
        return f->C_GenerateKeyPair(h, &generate, pubT, 3, priT, 4, pub, pri) == CKR_OK;
    }
    // Signs with the private key (SM2 with SM3 over Z and the message) and
    // checks the signature with the public key's point.
    CK_RV SignAndVerify(CK_OBJECT_HANDLE pri, CK_OBJECT_HANDLE pub) const
    {
        CK_MECHANISM sm2{kSm2Sm3, nullptr, 0};
        unsigned char message[] = "transfer 100.00";
        unsigned char signature[128];
        CK_ULONG length = sizeof(signature);
        CK_RV rv = f->C_SignInit(h, &sm2, pri);
        if (rv == CKR_OK)
            rv = f->C_Sign(h, message, sizeof(message), signature, &length);
        if (rv == CKR_OK)
            rv = f->C_VerifyInit(h, &sm2, pub);
        if (rv == CKR_OK)
            rv = f->C_Verify(h, message, sizeof(message), signature, length);
        return rv;
    }
};

// The other process's actions: "create LABEL", "delete LABEL", "replace
// LABEL" (the SM2 key pair of that label deleted and a new one made).
int RunOther(const char* action)
{
    Client c;
    if (!c.Open(kSharedSession))
        return 2;
    char verb[16] = {}, first[64] = {};
    if (std::sscanf(action, "%15s %63s", verb, first) != 2)
        return 3;
    CK_RV rv = CKR_GENERAL_ERROR;
    if (std::strcmp(verb, "create") == 0) {
        CK_OBJECT_CLASS type = CKO_DATA;
        CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
        const char value[] = "stored by another process";
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &type, sizeof(type)},
                            {CKA_TOKEN, &yes, 1},
                            {CKA_PRIVATE, &no, 1},
                            {CKA_LABEL, first, CK_ULONG(std::strlen(first))},
                            {CKA_VALUE, (void*)value, sizeof(value)}};
        CK_OBJECT_HANDLE o = 0;
        rv = c.f->C_CreateObject(c.h, t, 5, &o);
    } else if (std::strcmp(verb, "delete") == 0) {
        const std::vector<CK_OBJECT_HANDLE> found = c.Find(first);
        rv = found.size() == 1 ? c.f->C_DestroyObject(c.h, found[0]) : CKR_GENERAL_ERROR;
    } else if (std::strcmp(verb, "replace") == 0) {
        const CK_OBJECT_HANDLE pub = c.FindKey(CKO_PUBLIC_KEY, first);
        const CK_OBJECT_HANDLE pri = c.FindKey(CKO_PRIVATE_KEY, first);
        CK_OBJECT_HANDLE newPub = 0, newPri = 0;
        rv = pub != 0 && pri != 0 && c.f->C_DestroyObject(c.h, pub) == CKR_OK &&
                     c.f->C_DestroyObject(c.h, pri) == CKR_OK && c.MakeSm2Pair(first, &newPub, &newPri)
                 ? CKR_OK
                 : CKR_GENERAL_ERROR;
    }
    c.f->C_Finalize(nullptr);
    return rv == CKR_OK ? 0 : 1;
}

const bool g_other = [] {
    const char* action = std::getenv("VISIBILITY_OTHER");
    if (action != nullptr)
        ::_exit(RunOther(action));
    return false;
}();

// Runs an action in another process of this program.
bool Other(const std::string& action)
{
    pid_t child = ::fork();
    if (child == 0) {
        ::setenv("VISIBILITY_OTHER", action.c_str(), 1);
        ::execl("/proc/self/exe", "visibility-other", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = -1;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(ObjectVisibility, WhatAnotherProcessDoesShowsInTheNextCall)
{
    test::DeviceServiceProcess service;
    service.Provision({"label=Visibility"});
    Client browser;
    ASSERT_TRUE(browser.Open(kSharedSession));
    CK_ATTRIBUTE label{CKA_LABEL, nullptr, 0};
    auto readable = [&](CK_OBJECT_HANDLE o) { return browser.f->C_GetAttributeValue(browser.h, o, &label, 1); };

    // This process has read the token before the other one changes it.
    EXPECT_TRUE(browser.Find("kept").empty());
    ASSERT_TRUE(Other("create kept"));
    const std::vector<CK_OBJECT_HANDLE> kept = browser.Find("kept");
    ASSERT_EQ(kept.size(), 1u) << "an object another process created";

    struct Case {
        const char* change;
        const char* label; // looked for afterwards
        size_t found;
    };
    const Case cases[] = {
        {"create first", "first", 1},
        {"create second", "second", 1},
        {"delete first", "first", 0},
        {"create first", "first", 1},
        {"delete second", "second", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.change);
        browser.Find(c.label); // read before the change
        ASSERT_TRUE(Other(c.change));
        EXPECT_EQ(browser.Find(c.label).size(), c.found);
        EXPECT_EQ(readable(kept[0]), CKR_OK) << "an untouched object keeps its handle";
    }

    // A handle of an object the other process deleted: gone for reading and
    // for destroying, without a search in between.
    ASSERT_TRUE(Other("delete kept"));
    EXPECT_EQ(readable(kept[0]), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(browser.f->C_DestroyObject(browser.h, kept[0]), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_TRUE(browser.Find("kept").empty());
    browser.f->C_Finalize(nullptr);
}

// A key pair another process replaces in the same key slot: this process
// signs with the new key and reads its point, never the one it read before.
TEST(ObjectVisibility, AKeyPairReplacedByAnotherProcessIsTheNewOne)
{
    test::DeviceServiceProcess service;
    service.Provision({"label=Visibility"});
    Client browser;
    ASSERT_TRUE(browser.Open(kSharedSession));
    CK_OBJECT_HANDLE pub = 0, pri = 0;
    ASSERT_TRUE(browser.MakeSm2Pair("swap", &pub, &pri));
    const CK_ATTRIBUTE_TYPE keyNumber = 0x80000002UL;
    const std::vector<unsigned char> number = browser.Value(pri, keyNumber);
    const std::vector<unsigned char> point = browser.Value(pub, CKA_EC_POINT);
    ASSERT_FALSE(point.empty());
    EXPECT_EQ(browser.SignAndVerify(pri, pub), CKR_OK);
    EXPECT_EQ(browser.SignAndVerify(pri, pub), CKR_OK) << "a second signature, with what this process kept";

    ASSERT_TRUE(Other("replace swap"));
    pub = browser.FindKey(CKO_PUBLIC_KEY, "swap");
    pri = browser.FindKey(CKO_PRIVATE_KEY, "swap");
    ASSERT_NE(pub, 0u);
    ASSERT_NE(pri, 0u);
    ASSERT_EQ(browser.Value(pri, keyNumber), number) << "the new pair took the same key slot";
    const std::vector<unsigned char> newPoint = browser.Value(pub, CKA_EC_POINT);
    EXPECT_FALSE(newPoint.empty());
    EXPECT_NE(newPoint, point);
    EXPECT_EQ(browser.SignAndVerify(pri, pub), CKR_OK) << "signed with the new key and its point";
    browser.f->C_Finalize(nullptr);
}

} // namespace
