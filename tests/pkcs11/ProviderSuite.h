// The fixture the provider's suites share: the real device service started
// once per suite, one token provisioned on it, the provider loaded as a
// client loads it, and C_Initialize / C_Finalize around every test.
#pragma once

#include "DeviceServiceProcess.h"
#include "ProviderLibrary.h"

#include <gtest/gtest.h>
#include <p11-kit/pkcs11.h>

#include <string>

namespace test {

// Suite names its token in `static constexpr const char* kTokenLabel`; a
// suite that provisions its own tokens, test by test, sets it to nullptr
// (s_slot then stays 0). Each Suite has its own service and library.
template <class Suite>
class ProviderSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_service = new DeviceServiceProcess();
        if constexpr (Suite::kTokenLabel != nullptr)
            s_slot = s_service->Provision({std::string("label=") + Suite::kTokenLabel});
        LoadProvider(&s_library, &s_f);
    }
    static void TearDownTestSuite()
    {
        delete s_service;
        s_service = nullptr;
    }
    void SetUp() override { ASSERT_EQ(s_f->C_Initialize(nullptr), CKR_OK); }
    void TearDown() override { s_f->C_Finalize(nullptr); }

    // A session on the suite's token.
    static CK_SESSION_HANDLE Open(CK_FLAGS flags = CKF_SERIAL_SESSION | CKF_RW_SESSION)
    {
        CK_SESSION_HANDLE h = 0;
        EXPECT_EQ(s_f->C_OpenSession(s_slot, flags, nullptr, nullptr, &h), CKR_OK);
        return h;
    }

    inline static DeviceServiceProcess* s_service = nullptr;
    inline static uint32_t s_slot = 0;
    inline static void* s_library = nullptr;
    inline static CK_FUNCTION_LIST_PTR s_f = nullptr;
};

} // namespace test
