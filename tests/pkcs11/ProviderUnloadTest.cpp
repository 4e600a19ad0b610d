// Loading and unloading the provider many times, as the SKF provider and the
// manager do around each container or certificate read: every round must
// give back what it took, the trace logs' descriptors included.
#include "DeviceServiceProcess.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>

namespace {

int OpenDescriptors()
{
    int count = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.')
            ++count;
    }
    ::closedir(dir);
    return count - 1; // the directory's own descriptor
}

// One client round: load, initialise, read the token (which writes lines to
// both the provider's and the token core's trace logs), finalise, unload.
void OneRound(CK_SLOT_ID slot)
{
    void* library = ::dlopen(PROVIDER_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << ::dlerror();
    auto get = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(library, "C_GetFunctionList"));
    ASSERT_NE(get, nullptr);
    CK_FUNCTION_LIST_PTR f = nullptr;
    ASSERT_EQ(get(&f), CKR_OK);
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    CK_TOKEN_INFO info{};
    EXPECT_EQ(f->C_GetTokenInfo(slot, &info), CKR_OK);
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
    ASSERT_EQ(::dlclose(library), 0);
}

TEST(ProviderUnload, FiveHundredRoundsKeepTheDescriptorCount)
{
    test::DeviceServiceProcess service;
    const uint32_t slot = service.Provision({"label=Unload test"});
    OneRound(slot); // whatever a first load keeps for good (libraries it pulls in)
    const int before = OpenDescriptors();
    ASSERT_GT(before, 0);
    for (int round = 0; round < 500 && !HasFatalFailure(); ++round)
        OneRound(slot);
    EXPECT_EQ(OpenDescriptors(), before) << "descriptors left behind by 500 load/unload rounds";
}

} // namespace
