// Throughput of the host cryptography's Ossl_ digests and ALG_Encrypt next to
// the same work called straight through OpenSSL's EVP interface, measured in
// the same run. Prints MB/s for both and the ratio ours / EVP (below 1: the
// wrapper costs something). Small inputs show the per-call cost, large ones
// the bulk rate. Build with optimisation for meaningful numbers.
#include "OsslHelpers.h"

#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kSecondsPerSide = 0.2;
volatile uint64_t g_sink = 0;

// Runs the work repeatedly for about kSecondsPerSide; returns MB/s.
double Throughput(size_t bytesPerCall, const std::function<void()>& work)
{
    work(); // warm up: first use fetches the algorithms
    uint64_t calls = 0;
    const auto start = Clock::now();
    double elapsed = 0;
    do {
        for (int i = 0; i < 16; ++i)
            work();
        calls += 16;
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < kSecondsPerSide);
    return double(calls) * double(bytesPerCall) / elapsed / 1e6;
}

void Row(const char* name, size_t size, const std::function<void()>& ours, const std::function<void()>& evp)
{
    const double a = Throughput(size, ours);
    const double b = Throughput(size, evp);
    std::printf("%-22s %7zu B %12.1f %12.1f %8.2f\n", name, size, a, b, a / b);
}

void DigestRows(const char* name, int type, const char* evpName)
{
    EVP_MD* md = EVP_MD_fetch(nullptr, evpName, nullptr);
    for (size_t size : {size_t(64), size_t(16384)}) {
        std::vector<unsigned char> data(size, 0x5A);
        unsigned char out[64];
        Row(
            name, size,
            [&] {
                void* handle = nullptr;
                unsigned int length = 0;
                Ossl_DigestInit(&handle, type);
                Ossl_DigestUpdate(handle, data.data(), unsigned(size));
                Ossl_DigestFinal(handle, out, &length);
                g_sink = g_sink + out[0];
            },
            [&] {
                unsigned int length = 0;
                EVP_Digest(data.data(), size, out, &length, md, nullptr);
                g_sink = g_sink + out[0];
            });
    }
    EVP_MD_free(md);
}

void CipherRows(const char* name, unsigned int mode, const char* evpName, size_t keyLength)
{
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, evpName, nullptr);
    const std::vector<unsigned char> key(keyLength, 0x21);
    const unsigned char iv[16] = {};
    for (size_t size : {size_t(16), size_t(16384)}) {
        std::vector<unsigned char> data(size + 16, 0x3C), out(size + 16);
        Row(
            name, size,
            [&] {
                g_sink = g_sink + ALG_Encrypt(data.data(), unsigned(size), key.data(), mode);
            },
            [&] {
                EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
                int n = 0, m = 0;
                EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), iv);
                EVP_EncryptUpdate(ctx, out.data(), &n, data.data(), int(size));
                EVP_EncryptFinal_ex(ctx, out.data() + n, &m);
                EVP_CIPHER_CTX_free(ctx);
                g_sink = g_sink + unsigned(n + m);
            });
    }
    EVP_CIPHER_free(cipher);
}

} // namespace

int main()
{
    std::printf("%-22s %9s %12s %12s %8s\n", "operation", "input", "ours MB/s", "EVP MB/s", "ratio");
    DigestRows("digest SHA-256", OSSL_HASH_SHA256, "SHA256");
    DigestRows("digest SM3", OSSL_HASH_SM3, "SM3");
    DigestRows("digest MD5", OSSL_HASH_MD5, "MD5");
    CipherRows("ALG_Encrypt 3DES-CBC", 5, "DES-EDE-CBC", 16);
    CipherRows("ALG_Encrypt AES-128-CBC", 26, "AES-128-CBC", 16);
    CipherRows("ALG_Encrypt AES-128-ECB", 25, "AES-128-ECB", 16);
    return 0;
}
