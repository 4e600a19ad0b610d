// C_GenerateRandom of 1 MiB through the PKCS#11 provider against the real
// device service, while a second thread of the same process asks for the
// session's information again and again: how long the random request takes,
// and the longest time the other thread's call waited meanwhile. Prints
// figures; not a test. Run it isolated, because it starts the device service:
//   build/release/bin/run-isolated build/release/bin -- build/release/bin/random_bench
#include "DeviceServiceProcess.h"

#include <dlfcn.h>
#include <p11-kit/pkcs11.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

int main()
{
    using Clock = std::chrono::steady_clock;
    test::DeviceServiceProcess service;
    service.Provision();
    std::string provider = test::DeviceServiceProcess::Binary();
    provider = provider.substr(0, provider.rfind('/') + 1) + "libQ7P11_MPHVX.so";
    void* library = dlopen(provider.c_str(), RTLD_NOW | RTLD_LOCAL);
    auto get = library ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(library, "C_GetFunctionList")) : nullptr;
    CK_FUNCTION_LIST_PTR f = nullptr;
    CK_SLOT_ID slot = 0;
    CK_ULONG count = 1;
    CK_SESSION_HANDLE s = 0;
    if (get == nullptr || get(&f) != CKR_OK || f->C_Initialize(nullptr) != CKR_OK ||
        f->C_GetSlotList(CK_TRUE, &slot, &count) != CKR_OK || count == 0 ||
        f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK) {
        std::fprintf(stderr, "%s: no usable token\n", provider.c_str());
        return 1;
    }
    std::vector<unsigned char> buffer(1 << 20);
    std::atomic<bool> done{false};
    double longestWait = 0;
    long otherCalls = 0;
    std::thread other([&] {
        CK_SESSION_INFO info;
        while (!done) {
            const auto start = Clock::now();
            f->C_GetSessionInfo(s, &info);
            const double waited = std::chrono::duration<double>(Clock::now() - start).count();
            if (waited > longestWait)
                longestWait = waited;
            ++otherCalls;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const auto start = Clock::now();
    const CK_RV rv = f->C_GenerateRandom(s, buffer.data(), buffer.size());
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    done = true;
    other.join();
    std::printf("C_GenerateRandom 1 MiB: rv %08lx, %.2f s (%.0f KiB/s)\n", rv, took, 1024 / took);
    std::printf("C_GetSessionInfo of another thread meanwhile: %ld calls, longest wait %.1f ms\n", otherCalls,
                longestWait * 1000);
    f->C_CloseSession(s);
    f->C_Finalize(nullptr);
    return rv == CKR_OK ? 0 : 1;
}
