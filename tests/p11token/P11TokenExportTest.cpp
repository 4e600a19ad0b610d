// The token library exports exactly the 54 P11_TOKEN_ functions the PKCS#11
// provider and the other deliverables use, and keeps the cache's internal
// entry point to itself.
#include "P11TokenApi.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdio>
#include <set>
#include <string>

namespace {

// The names the library must export. They are kept in a set so the comparison at the end ignores
// order. A name written twice would shrink the set and fail the size check of 54.
const std::set<std::string> kExported = {
    "P11_TOKEN_ContextInit", "P11_TOKEN_ContextFinal", "P11_TOKEN_GetSlotList", "P11_TOKEN_GetSlotInfo",
    "P11_TOKEN_GetTokenInfo", "P11_TOKEN_GetMechanismList", "P11_TOKEN_GetMechanismInfo", "P11_TOKEN_InitToken",
    "P11_TOKEN_CleanCache", "P11_TOKEN_InitPIN", "P11_TOKEN_SetPIN", "P11_TOKEN_Login", "P11_TOKEN_LogOut",
    "P11_TOKEN_GetAttribute", "P11_TOKEN_SetAttribute", "P11_TOKEN_RemoveAttribute", "P11_TOKEN_CreateObjcet",
    "P11_TOKEN_ReadObjcet", "P11_TOKEN_CreateTokenObjcet", "P11_TOKEN_WriteTokenObjectAndSetIndex",
    "P11_TOKEN_DeleteObject", "P11_TOKEN_GetObjectSize", "P11_TOKEN_FindObjectsInit", "P11_TOKEN_FindObjects",
    "P11_TOKEN_FindObjectsFinal", "P11_TOKEN_EncryptInit", "P11_TOKEN_EncryptUpdate", "P11_TOKEN_EncryptFinal",
    "P11_TOKEN_DecryptInit", "P11_TOKEN_Decrypt", "P11_TOKEN_DecryptUpdate", "P11_TOKEN_DecryptFinal",
    "P11_TOKEN_DigestInit", "P11_TOKEN_Digest", "P11_TOKEN_DigestUpdate", "P11_TOKEN_DigestFinal", "P11_TOKEN_Sign",
    "P11_TOKEN_Verify", "P11_TOKEN_VerifyRecover", "P11_TOKEN_SeedRandom", "P11_TOKEN_GenerateRandom",
    "P11_TOKEN_GeneratePairKey", "P11_TOKEN_GeneratePairKey_1", "P11_TOKEN_GeneratePairKeyEx",
    "P11_TOKEN_ExportPairKey", "P11_TOKEN_ManTokenParam", "P11_TOKEN_SignPKCS7", "P11_TOKEN_AppendEvent",
    "P11_TOKEN_WaitEvent", "P11_TOKEN_Base64Encode", "P11_TOKEN_Base64Decode", "P11_TOKEN_Sign_KESL",
    "P11_TOKEN_ImportPlainKey", "P11_TOKEN_ImportCipherKey",
};

// The P11_TOKEN_ names in the library's dynamic symbol table.
std::set<std::string> DynamicP11Names(const std::string& library)
{
    std::set<std::string> names;
    // With --defined-only, nm lists only symbols the library itself defines, so P11_TOKEN_ names
    // it merely imports are not counted.
    const std::string command = "nm -D --defined-only " + library;
    FILE* pipe = popen(command.c_str(), "r");
    // If nm cannot be started, the empty set comes back and the final equality check fails.
    if (pipe == nullptr)
        return names;
    char line[512];
    while (std::fgets(line, sizeof(line), pipe) != nullptr) {
        std::string text(line);
        // Each nm line has an address and a type before the name, for example "0000000000012340 T
        // P11_TOKEN_Login". The name starts at the prefix and is cut at the first '@', space or
        // line feed, which drops any version suffix and the newline.
        const size_t at = text.find("P11_TOKEN_");
        if (at != std::string::npos)
            names.insert(text.substr(at, text.find_first_of("\n@ ", at) - at));
    }
    pclose(pipe);
    return names;
}

TEST(P11TokenExports, ExactlyTheInterfaceIsVisible)
{
    ASSERT_EQ(kExported.size(), 54u);
    // RTLD_NOW resolves every symbol at load time, so an unresolved dependency fails here with
    // dlerror's text instead of on a later call.
    void* library = dlopen(TOKEN_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    for (const std::string& name : kExported)
        EXPECT_NE(dlsym(library, name.c_str()), nullptr) << name;
    // This name must not resolve, even though the core uses it.
    EXPECT_EQ(dlsym(library, "P11_TOKEN_SetLoadedTypes"), nullptr) << "internal to the token core";

    // Looked up by name, the functions work like linked ones.
    auto list = reinterpret_cast<decltype(&P11_TOKEN_GetMechanismList)>(dlsym(library, "P11_TOKEN_GetMechanismList"));
    ASSERT_NE(list, nullptr);
    CK_ULONG count = 0;
    // A null list asks only for the count. Slot 0 needs no device, and 35 is the same table size
    // the host test expects.
    EXPECT_EQ(list(0, nullptr, &count), 0u);
    EXPECT_EQ(count, 35u);
    dlclose(library);

    // dlsym can only prove that names are present. The nm listing also catches any extra
    // P11_TOKEN_ name that is exported.
    EXPECT_EQ(DynamicP11Names(TOKEN_LIBRARY), kExported);
}

} // namespace
