// libQ7Token_MPHVX used the way the other deliverables use it: exports found
// by name at run time, the function table, and its exceptions caught by type
// in a caller that has its own copy of the foundation.
#include "KavixFunctionList.h"
#include "KavixToken.h"
#include "ScriptedService.h"
#include "SystemPaths.h"
#include "TempDir.h"
#include "VYRException.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <string>

namespace {

struct Library : ::testing::Test {
    void* handle = nullptr;
    void SetUp() override
    {
        // RTLD_NOW resolves every undefined symbol at load time, so an unresolved dependency makes
        // dlopen fail here rather than later in a call; RTLD_LOCAL keeps the library's symbols out
        // of the global scope for libraries loaded afterwards.
        std::string path = std::string(ZEL::Paths::kAppDir) + "libQ7Token_MPHVX.so";
        handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        // A failed ASSERT in SetUp ends the test before its body runs, and TearDown then sees a
        // null handle and skips dlclose.
        ASSERT_NE(handle, nullptr) << dlerror();
    }
    void TearDown() override
    {
        if (handle)
            dlclose(handle);
    }
    // Casts whatever dlsym finds, which is null when the name is not exported, so a missing export
    // shows up as a null pointer in the caller.
    template <typename F> F* Find(const char* name) { return reinterpret_cast<F*>(dlsym(handle, name)); }
};

TEST_F(Library, ExportsAndFunctionTable)
{
    for (const char* name : {"KavixT_GetSlotList", "KavixT_GetDeviceInfo", "KavixT_ManTokenParam",
                             "KavixT_ContextInit", "KavixT_WaitForEvent", "KavixT_GetFunctionList"})
        EXPECT_NE(dlsym(handle, name), nullptr) << name;
    // A mangled C++ member symbol must not resolve, which shows that only the plain C entry points
    // are exported.
    EXPECT_EQ(dlsym(handle, "_ZN5Kavix15CKavixSocketIns7ExecuteEPKhj"), nullptr) << "internals stay hidden";

    auto getList = Find<int64_t(const KAVIX_FUNCTION_LIST**)>("KavixT_GetFunctionList");
    const KAVIX_FUNCTION_LIST* list = nullptr;
    ASSERT_EQ(getList(&list), 0);
    EXPECT_EQ(list->version, 0x03010001u);
    EXPECT_EQ(list->KavixT_ContextInit, dlsym(handle, "KavixT_ContextInit"));
    EXPECT_EQ(list->KavixT_GetKeyType, dlsym(handle, "KavixT_GetKeyType"));

    // Every entry is filled, in the table's fixed order, with the function of that name.
    const char* const order[] = {
        "KavixT_ContextInit", "KavixT_ContextFinal", "KavixT_AddCertToSystem", "KavixT_GetSlotList",
        "KavixT_AppendEventInfo", "KavixT_WaitForEvent", "KavixT_InitToken", "KavixT_ClearToken",
        "KavixT_GetRandBytes", "KavixT_ManTokenParam", "KavixT_GetDeviceInfo", "KavixT_GetObjectList",
        "KavixT_CreateObject", "KavixT_ReadObject", "KavixT_ReadObjectEx", "KavixT_UpdateObject",
        "KavixT_DeleteObject", "KavixT_Login", "KavixT_LoginEx", "KavixT_Logout", "KavixT_SetPin",
        "KavixT_ChangePin", "KavixT_ReloadPin", "KavixT_GeneratePairKey", "KavixT_GeneratePairKeyEx",
        "KavixT_ImportPairKey", "KavixT_ExportPairKey", "KavixT_RsaEncrypt", "KavixT_RsaDecrypt", "KavixT_RsaSign",
        "KavixT_RsaSign_Crucial", "KavixT_RsaSign_HPD2G", "KavixT_RsaVerify", "KavixT_DevAlgCalc",
        "KavixT_EccSignEx", "KavixT_EccVerify", "KavixT_EccEncrypt", "KavixT_EccDecrypt",
        "KavixT_ImportECCPairKey", "KavixT_ImportRSAPairKey", "KavixT_DevAlgCalcInit", "KavixT_OpenDevice",
        "KavixT_CancelWaitForDevEvent", "KavixT_EccSign", "KavixT_GetDevName", "KavixT_GetKeyType",
        "KavixT_GeneratePairKeyRZLD", "KavixT_ImportPlainKey"};
    static_assert(sizeof(order) / sizeof(order[0]) == 48, "48 entries");
    // Reads the table as a contiguous array of pointers starting at its first function field, so
    // order[i] must follow the struct's field order exactly; the static_assert pins the count at
    // 48.
    void* const* entries = &list->KavixT_ContextInit;
    for (size_t i = 0; i < 48; ++i) {
        EXPECT_NE(entries[i], nullptr) << order[i] << " is missing from the table";
        EXPECT_EQ(entries[i], dlsym(handle, order[i])) << order[i];
    }
}

TEST_F(Library, ExceptionsAreCaughtByTypeInTheCaller)
{
    // Every command the service receives gets the status word 6F 00, which appears as the low 16
    // bits of the expected code 0xE0E06F00.
    test::ScriptedService service(test::ScriptedService::SlotPath(0),
                                  [](const test::Bytes&) { return test::Answer("6F 00"); });
    // Called through the linked symbol, not dlsym, so both catches depend on the exception types
    // matching between the library and this caller.
    auto contextInit = &KavixT_ContextInit; // linked, as the providers and programs do
    uint32_t context = 0;
    try {
        contextInit(&context);
        FAIL() << "no exception";
    } catch (const Kavix::CVYRException& e) {
        EXPECT_EQ(e.GetCode(), 0xE0E06F00);
        EXPECT_STREQ(e.GetName(), "Kavix_ContextInit");
    }
    try {
        // A null context pointer fails with the foundation's exception type and its own code, not
        // the token's.
        contextInit(nullptr);
        FAIL() << "no exception";
    } catch (const ZEL::CZelException& e) {
        EXPECT_EQ(e.GetCode(), 0xE0110001);
    }
}

TEST(LibraryUnload, WritesItsUnloadLines)
{
    ::unlink(ZEL::Paths::kTokenLog);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        exit(0); // the library is unloaded as the process ends
    int status = 0;
    // Waiting for the child means the unload lines are already in the log when it is read.
    waitpid(child, &status, 0);
    std::string log = test::ReadFile(ZEL::Paths::kTokenLog);
    EXPECT_NE(log.find("<Function Token_unload Entry>"), std::string::npos) << log;
    EXPECT_NE(log.find("<Function Token_unload Leave> OK"), std::string::npos) << log;
}

} // namespace
