// P11_TOKEN_ context and device events: opening the token context fills the
// event offset that every later event wait of the process starts from.
#include "P11TokenApi.h"

#include "DeviceEvents.h"
#include "KavixToken.h"
#include "P11TokenGuard.h"

#include <atomic>

using namespace Kavix;

namespace {
// The event number the next wait starts after. Waits may run on their own
// thread while another thread opens the context.
std::atomic<uint32_t> g_eventOffset{0};
} // namespace

extern "C" {

ZEL_EXPORT CK_RV P11_TOKEN_ContextInit(void)
{
    return P11Guard("P11_TOKEN_ContextInit", "P11_TOKEN_ContextInit", P11_GUARD_LOG_SUCCESS, __LINE__,
                    []() -> int64_t {
                        uint32_t offset = 0;
                        const int64_t result = KavixT_ContextInit(&offset);
                        if (result == 0)
                            g_eventOffset = offset;
                        return result;
                    });
}

ZEL_EXPORT CK_RV P11_TOKEN_ContextFinal(void* reserved)
{
    return P11Guard("P11_TOKEN_ContextFinal", "P11_TOKEN_ContextFinal", P11_GUARD_LOG_SUCCESS, __LINE__,
                    [&]() -> int64_t { return KavixT_ContextFinal(reserved); });
}

ZEL_EXPORT CK_RV P11_TOKEN_AppendEvent(_KAVIX_EVENT_INFO* event)
{
    return P11Guard("P11_TOKEN_WaitEvent", "P11_TOKEN_AppendEvent", P11_GUARD_QUIET, __LINE__, [&]() -> int64_t {
        P11_REQUIRE(event);
        return KavixT_AppendEventInfo(0, event);
    });
}

ZEL_EXPORT CK_RV P11_TOKEN_WaitEvent(CK_FLAGS flags, CK_ULONG reserved, _KAVIX_EVENT_INFO* event)
{
    P11_TOKEN_GUARD("P11_TOKEN_WaitEvent", {
        P11_REQUIRE(event);
        uint32_t offset = g_eventOffset;
        const int64_t result = KavixT_WaitForEvent(P11Narrow(flags), P11Narrow(reserved), event, &offset);
        if (result == 0)
            g_eventOffset = offset;
        return result;
    });
}

} // extern "C"
