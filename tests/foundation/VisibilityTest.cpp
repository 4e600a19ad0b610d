// What a shared library of the system shows: only its exported C functions,
// and the foundation's exception, which a caller catches by type.
#include "ZelException.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <dlfcn.h>

namespace {

TEST(Visibility, OnlyExportsAndTheExceptionCrossTheBoundary)
{
    void* library = dlopen(PROBE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    EXPECT_EQ(dlsym(library, "_Z19ProbeInternalHelperi"), nullptr);
    EXPECT_EQ(dlsym(library, "_ZN3ZEL8ZelThrowEl"), nullptr);
    // The exception's type information is shared, so every library catches
    // the one type whatever copy of the foundation threw it.
    EXPECT_NE(dlsym(library, "_ZTIN3ZEL13CZelExceptionE"), nullptr);
    auto probeThrow = reinterpret_cast<int (*)(int64_t)>(dlsym(library, "ProbeThrow"));
    ASSERT_NE(probeThrow, nullptr);

    EXPECT_EQ(probeThrow(0), 1);
    try {
        probeThrow(0xE0110001);
        ADD_FAILURE() << "no exception";
    } catch (const ZEL::CZelException& e) {
        EXPECT_EQ(e.GetCode(), 0xE0110001);
    }
    dlclose(library);
}

} // namespace
