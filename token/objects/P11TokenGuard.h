// The guard every P11_TOKEN_ function runs its work in: it turns the token
// core's exceptions into return codes and writes the function's error line
// to the token core's trace, so nothing thrown inside ever crosses into the
// PKCS#11 provider.
#pragma once

#include "KavixErrors.h"
#include "TokenTrace.h"
#include "TraceLineGroup.h"
#include "VYRException.h"
#include "ZelException.h"

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <cxxabi.h>
#include <exception>
#include <new>

namespace Kavix {

// What a guarded function logs besides failures.
enum : unsigned {
    P11_GUARD_QUIET = 0,
    P11_GUARD_LOG_SUCCESS = 1, // the "Error=%08X" line also for a result of 0
};

// A result or an exception's code as the interface returns it: the low 32
// bits of the code; a failure whose code says success becomes 0xE011FFFF.
inline CK_RV P11Result(int64_t code)
{
    if (code == 0)
        return 0;
    const uint32_t low = uint32_t(uint64_t(code));
    return low != 0 ? CK_RV(low) : CK_RV(uint32_t(KAVIX_ERR_FAILED));
}

// A slot id or length of the interface as the token core's 32-bit value; a
// value that does not fit is refused rather than cut.
inline uint32_t P11Narrow(CK_ULONG value)
{
    if (value > UINT32_MAX)
        KAVIX_THROW(KAVIX_ERR_INVAILDPARAM, "KAVIX_ERR_INVAILDPARAM");
    return uint32_t(value);
}

// "<name> Error=%08X\n" at level 3, source "P11_Token".
void P11LogError(const char* name, CK_RV code, int line);
// "<name> Error!!!\n" at level 3, source "P11_Token".
void P11LogUnknown(const char* name, int line);

// Runs body (returning the int64_t result of the operation) and returns its
// result as a CK_RV. errorName names the function in "Error=" lines (some
// functions log under a neighbour's name), unknownName in "Error!!!" lines.
template <typename Body>
CK_RV P11Guard(const char* errorName, const char* unknownName, unsigned options, int line, Body&& body)
{
    ZEL::CTraceLineGroup lines; // the call's lines in one write
    try {
        const CK_RV rv = P11Result(body());
        // An event wait that found no event is the normal answer of a poll.
        const bool failed = rv != 0 && rv != CK_RV(uint32_t(KAVIX_ERR_NO_EVENT));
        if (failed || (options & P11_GUARD_LOG_SUCCESS) != 0)
            P11LogError(errorName, rv, line);
        return rv;
    } catch (const ZEL::CZelException& e) {
        // CVYRException derives from the foundation's exception: both carry the code.
        const CK_RV rv = e.GetCode() != 0 ? P11Result(e.GetCode()) : CK_RV(uint32_t(KAVIX_ERR_FAILED));
        P11LogError(errorName, rv, line);
        return rv;
    } catch (abi::__forced_unwind&) {
        throw; // a cancelled thread must finish unwinding
    } catch (const std::bad_alloc&) {
        P11LogUnknown(unknownName, line);
        return CK_RV(uint32_t(KAVIX_ERR_P11_HOST_MEMORY));
    } catch (...) {
        P11LogUnknown(unknownName, line);
        return CK_RV(uint32_t(KAVIX_ERR_FAILED));
    }
}

} // namespace Kavix

// The guarded body of a P11_TOKEN_ function that logs under its own name.
#define P11_TOKEN_GUARD(name, ...) return Kavix::P11Guard(name, name, Kavix::P11_GUARD_QUIET, __LINE__, [&]() -> int64_t __VA_ARGS__)

// Throws KAVIX_ERR_INVAILDPARAM when a pointer the caller must give is null.
#define P11_REQUIRE(pointer)                                                                                           \
    do {                                                                                                               \
        if ((pointer) == nullptr)                                                                                      \
            KAVIX_THROW(Kavix::KAVIX_ERR_INVAILDPARAM, "KAVIX_ERR_INVAILDPARAM");                                    \
    } while (0)
