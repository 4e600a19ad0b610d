// Byte order, result codes, the exception, locked counters and time.
#include "Api.h"
#include "ByteOrder.h"
#include "CriticalSection.h"
#include "ZelException.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace be = ZEL::Helper::BigEndian;
namespace le = ZEL::Helper::LittleEndian;

namespace {

TEST(ByteOrder, BigAndLittleEndian)
{
    const unsigned char four[] = {0x00, 0x00, 0x01, 0x02};
    EXPECT_EQ(be::UInt32FromBytes(four), 258u);
    EXPECT_EQ(le::UInt32FromBytes(four), 0x02010000u);
    EXPECT_EQ(be::UInt16FromBytes(four + 2), 0x0102u);
    const unsigned char eight[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    EXPECT_EQ(be::UInt64FromBytes(eight), 0x0102030405060708ull);

    unsigned char out[4];
    be::UInt32ToBytes(0xE0110001u, out);
    EXPECT_EQ(std::vector<unsigned char>(out, out + 4), (std::vector<unsigned char>{0xE0, 0x11, 0x00, 0x01}));
    le::UInt32ToBytes(0xE0110001u, out);
    EXPECT_EQ(std::vector<unsigned char>(out, out + 4), (std::vector<unsigned char>{0x01, 0x00, 0x11, 0xE0}));
    be::UInt16ToBytes(0x9001, out);
    EXPECT_EQ(be::UInt16FromBytes(out), 0x9001);
    EXPECT_TRUE(ZEL::Helper::IsLittleEndian());
}

TEST(Api, HResultFromError)
{
    struct Case {
        int64_t error, result;
    };
    for (const Case& c : {Case{0, 0}, Case{-5, -5}, Case{2, 0x80000002}, Case{22, 0x80000016}})
        EXPECT_EQ(ZEL::API::HResultFromError(c.error), c.result) << c.error;
}

TEST(Api, ExceptionCarriesItsCode)
{
    try {
        ZEL::ZelThrow(0xE0110001);
    } catch (const ZEL::CZelException& e) {
        EXPECT_EQ(e.GetCode(), 0xE0110001);
        EXPECT_EQ(static_cast<long>(e), 0xE0110001L);
        return;
    }
    FAIL();
}

TEST(Api, SafeCountersAcrossThreads)
{
    volatile int32_t counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                ZEL::API::SafeIncrement(&counter);
                ZEL::API::SafeIncrement(&counter);
                ZEL::API::SafeDecrement(&counter);
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(counter, 4 * 20000);
}

TEST(Api, SmallHelpers)
{
    EXPECT_EQ(ZEL::API::SafeStringLength(nullptr), 0);
    EXPECT_EQ(ZEL::API::SafeStringLength("abc"), 3);
    unsigned char secret[4] = {1, 2, 3, 4};
    ZEL::API::memzero(secret, sizeof(secret));
    EXPECT_EQ(secret[0] | secret[1] | secret[2] | secret[3], 0);

    ZEL::_SYSTEMTIME now{};
    ZEL::API::GetLocalTime(&now);
    EXPECT_GE(now.wMonth, 1);
    EXPECT_LE(now.wMonth, 12);
    EXPECT_GE(now.wYear, 2024);
    EXPECT_LT(now.wMilliseconds, 1000);
    EXPECT_GT(ZEL::API::GetCurrentProcessId(), 0);
    EXPECT_GT(ZEL::API::GetCurrentThreadId(), 0);

    ZEL::CCriticalSection cs;
    {
        ZEL::CCriticalSectionLock hold(cs);
    }
    ZelTheadSafe_Enter();
    ZelTheadSafe_Leave();
}

} // namespace
