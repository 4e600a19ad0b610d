// The provider under test, loaded as a client loads it (PROVIDER_LIBRARY
// names the built library), for the provider's test suites.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <p11-kit/pkcs11.h>

namespace test {

// dlopen the provider and fetch its function list; fails the test otherwise.
inline void LoadProvider(void** library, CK_FUNCTION_LIST_PTR* functions)
{
    *library = dlopen(PROVIDER_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(*library, nullptr) << dlerror();
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(*library, "C_GetFunctionList"));
    ASSERT_NE(get, nullptr);
    ASSERT_EQ(get(functions), CKR_OK);
}

} // namespace test
