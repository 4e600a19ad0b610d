// The object cache and the library's lifetime: objects cached through the
// loaded token library are released when it is unloaded, and a library
// loaded again starts with an empty cache and the first session handle.
#include "SystemPaths.h"

#include <gtest/gtest.h>

#include <p11-kit/pkcs11.h>

#include <dlfcn.h>
#include <malloc.h>
#include <string>
#include <vector>

namespace {

using CreateObject = CK_RV(CK_SLOT_ID, CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR);

constexpr int kObjects = 2000;
constexpr size_t kValueSize = 4096;

size_t HeapInUse() { return mallinfo2().uordblks; }

// Loads the library, caches kObjects session data objects of kValueSize
// bytes each and unloads it. Returns the first handle given.
CK_OBJECT_HANDLE CacheObjectsAndUnload()
{
    const std::string path = std::string(ZEL::Paths::kAppDir) + "libQ7Token_MPHVX.so";
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(library, nullptr) << dlerror();
    if (library == nullptr)
        return 0;
    auto* create = reinterpret_cast<CreateObject*>(dlsym(library, "P11_TOKEN_CreateObjcet"));
    EXPECT_NE(create, nullptr);
    CK_OBJECT_HANDLE first = 0;
    if (create != nullptr) {
        CK_OBJECT_CLASS dataClass = CKO_DATA;
        std::vector<unsigned char> value(kValueSize, 0x5A);
        CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &dataClass, sizeof(dataClass)},
                               {CKA_VALUE, value.data(), value.size()}};
        for (int i = 0; i < kObjects; ++i) {
            CK_OBJECT_HANDLE handle = 0;
            EXPECT_EQ(create(1, 1, tmpl, 2, &handle), CKR_OK);
            if (i == 0)
                first = handle;
        }
    }
    EXPECT_EQ(dlclose(library), 0);
    return first;
}

TEST(ObjectListUnload, CachedObjectsGoWithTheLibrary)
{
    EXPECT_EQ(CacheObjectsAndUnload(), 0x80000001u); // warms up what the first load keeps
    const size_t before = HeapInUse();
    EXPECT_EQ(CacheObjectsAndUnload(), 0x80000001u) << "a fresh library, a fresh cache";
    // Leaked objects would hold some 8 MiB; what stays is the loader's own.
    EXPECT_LT(HeapInUse(), before + kObjects * kValueSize / 8);
}

} // namespace
