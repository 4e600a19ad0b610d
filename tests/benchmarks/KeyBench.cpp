// Signatures per second through the token core and the real device service
// (RSA-2048 and SM2, private key on the virtual token), next to the same
// private-key operation done directly with OpenSSL in this process, and the
// number of token commands each signature costs. Prints figures; not a test.
// Run it isolated, because it starts the device service on the system's
// socket paths:
//   build/release/bin/run-isolated build/release/bin -- build/release/bin/key_bench
#include "DeviceServiceProcess.h"
#include "KavixSocketIns.h"
#include "KavixToken.h"
#include "SystemPaths.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kHashSha256 = 0x40000;
constexpr uint32_t kHashSm3 = 0x800000;

// Calls per second over about the given time; 0 when a call fails.
double PerSecond(double seconds, const std::function<bool()>& once)
{
    long calls = 0;
    const auto start = Clock::now();
    double elapsed = 0;
    do {
        if (!once())
            return 0;
        ++calls;
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < seconds);
    return double(calls) / elapsed;
}

int CountCommands()
{
    std::ifstream log(ZEL::Paths::kTokenLog);
    std::string line;
    int sends = 0;
    while (std::getline(log, line))
        sends += line.find("Send Data to Slot id") != std::string::npos;
    return sends;
}

bool Raw(uint32_t slot, const std::vector<unsigned char>& command)
{
    Kavix::CKavixSocketIns channel;
    Kavix::CSlotAutoConnectAndLock scope(channel, slot);
    return channel.Run(command.data(), uint32_t(command.size())) == 0;
}

// One private-key signature of the digest with OpenSSL.
bool OpensslSign(EVP_PKEY* key, bool rsa, const unsigned char* digest, size_t length)
{
    unsigned char signature[512];
    size_t signatureLength = sizeof(signature);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    bool ok = ctx != nullptr && EVP_PKEY_sign_init(ctx) == 1;
    if (ok && rsa)
        ok = EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
             EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1;
    ok = ok && EVP_PKEY_sign(ctx, signature, &signatureLength, digest, length) == 1;
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

} // namespace

int main()
{
    test::DeviceServiceProcess service;
    const uint32_t slot = service.Provision();
    const unsigned char pin[] = "60913520";
    if (KavixT_Login(slot, 2, pin, 8) != 0 || !Raw(slot, {0xE0, 0x46, 0x03, 0x01, 0x02, 0x01, 0x20}) ||
        !Raw(slot, {0xE0, 0x46, 0x01, 0x02, 0x02, 0x01, 0x84})) {
        std::fprintf(stderr, "could not prepare the token's keys\n");
        return 1;
    }
    unsigned char digest[32];
    for (unsigned i = 0; i < sizeof(digest); ++i)
        digest[i] = uint8_t(i * 7 + 3);

    auto tokenSign = [&](bool rsa) {
        unsigned char signature[256];
        uint32_t length = sizeof(signature);
        return (rsa ? KavixT_RsaSign(slot, 1, kHashSha256, digest, 32, signature, &length)
                    : KavixT_EccSign(slot, 2, kHashSm3, digest, 32, signature, &length)) == 0;
    };

    EVP_PKEY* rsaKey = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048));
    EVP_PKEY* sm2Key = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    if (rsaKey == nullptr || sm2Key == nullptr) {
        std::fprintf(stderr, "OpenSSL key generation failed\n");
        return 1;
    }

    std::printf("%-10s %16s %16s %18s\n", "key", "token sig/s", "OpenSSL sig/s", "commands per sig");
    for (bool rsa : {true, false}) {
        const int before = CountCommands();
        tokenSign(rsa);
        const int commands = CountCommands() - before;
        const double onToken = PerSecond(3.0, [&] { return tokenSign(rsa); });
        const double direct =
            PerSecond(3.0, [&] { return OpensslSign(rsa ? rsaKey : sm2Key, rsa, digest, sizeof(digest)); });
        std::printf("%-10s %16.1f %16.1f %18d\n", rsa ? "RSA-2048" : "SM2", onToken, direct, commands);
    }
    EVP_PKEY_free(rsaKey);
    EVP_PKEY_free(sm2Key);
    return 0;
}
