// A PKCS#11 client that signs through any module with one session:
// C_Sign per second for RSA-2048 (CKM_RSA_PKCS on a DigestInfo and
// CKM_SHA256_RSA_PKCS on a message) and SM2 with SM3, through our provider
// against the real device service (with the token commands each signature
// costs, counted in the token core's trace), and, in the same run with the
// same client, through SoftHSM2 when it is installed. Prints figures; not a
// test. Run it isolated, because it starts the device service:
//   build/release/bin/run-isolated build/release/bin -- build/release/bin/pkcs11_bench
#include "CallRate.h"
#include "DeviceServiceProcess.h"
#include "SigningKeys.h"
#include "SystemPaths.h"
#include "TempDir.h"

#include <dlfcn.h>
#include <p11-kit/pkcs11.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>


namespace {

constexpr CK_MECHANISM_TYPE kSm2Sm3 = 0x80000002UL;
const char kPin[] = "60913520";
const char kSoftHsm[] = "/usr/lib/softhsm/libsofthsm2.so";

int CountCommands()
{
    std::ifstream log(ZEL::Paths::kTokenLog);
    std::string line;
    int sends = 0;
    while (std::getline(log, line))
        sends += line.find("Send Data to Slot id") != std::string::npos;
    return sends;
}

struct Rates {
    double rsaPkcs = 0, sha256Rsa = 0, sm2 = 0;
    int commands = -1; // token commands per signature, -1: not counted
};

// Opens the module's first slot with a token, logs in, makes the key pairs
// and measures. Returns false when the module cannot be used.
bool Measure(const char* path, bool countCommands, Rates* rates)
{
    void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "%s: %s\n", path, dlerror());
        return false;
    }
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(library, "C_GetFunctionList"));
    CK_FUNCTION_LIST_PTR f = nullptr;
    if (get == nullptr || get(&f) != CKR_OK || f->C_Initialize(nullptr) != CKR_OK)
        return false;
    CK_SLOT_ID slots[8];
    CK_ULONG count = 8;
    CK_SESSION_HANDLE s = 0;
    if (f->C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK || count == 0 ||
        f->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) != CKR_OK ||
        f->C_Login(s, CKU_USER, (CK_UTF8CHAR_PTR)kPin, 8) != CKR_OK) {
        std::fprintf(stderr, "%s: no usable token\n", path);
        return false;
    }
    bench::SigningKeyTemplates k("bench");
    CK_OBJECT_HANDLE rsaPubKey = 0, rsaKey = 0, sm2PubKey = 0, sm2Key = 0;
    if (f->C_GenerateKeyPair(s, &k.rsaGen, k.rsaPub, 5, k.pri, 4, &rsaPubKey, &rsaKey) != CKR_OK) {
        std::fprintf(stderr, "%s: RSA key generation failed\n", path);
        return false;
    }
    CK_MECHANISM_INFO info;
    const bool hasSm2 = f->C_GetMechanismInfo(slots[0], kSm2Sm3, &info) == CKR_OK &&
                        f->C_GenerateKeyPair(s, &k.ecGen, k.sm2Pub, 4, k.pri, 4, &sm2PubKey, &sm2Key) == CKR_OK;

    static const unsigned char kPrefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                            0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    std::vector<unsigned char> digestInfo(kPrefix, kPrefix + sizeof(kPrefix));
    for (int i = 0; i < 32; ++i)
        digestInfo.push_back(CK_BYTE(i * 7 + 3));
    const std::string message = "Pay 100.00 to account 6222 0000 1111 2222";
    auto sign = [&](CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key, const unsigned char* data, CK_ULONG length) {
        CK_MECHANISM m{type, nullptr, 0};
        unsigned char signature[512];
        CK_ULONG sl = sizeof(signature);
        return f->C_SignInit(s, &m, key) == CKR_OK &&
               f->C_Sign(s, const_cast<unsigned char*>(data), length, signature, &sl) == CKR_OK;
    };
    auto rsaPkcs = [&] { return sign(CKM_RSA_PKCS, rsaKey, digestInfo.data(), digestInfo.size()); };
    auto sha256 = [&] {
        return sign(CKM_SHA256_RSA_PKCS, rsaKey, (const unsigned char*)message.data(), message.size());
    };
    auto sm2 = [&] { return sign(kSm2Sm3, sm2Key, (const unsigned char*)message.data(), message.size()); };
    if (countCommands) {
        // Counted on the second signature: the first after generating the
        // keys reads the configuration the generation changed.
        rsaPkcs();
        const int before = CountCommands();
        rsaPkcs();
        rates->commands = CountCommands() - before;
    }
    rates->rsaPkcs = bench::PerSecond(3.0, rsaPkcs);
    rates->sha256Rsa = bench::PerSecond(3.0, sha256);
    rates->sm2 = hasSm2 ? bench::PerSecond(3.0, sm2) : -1;
    f->C_CloseSession(s);
    f->C_Finalize(nullptr);
    return true;
}

void Print(const char* name, const Rates& r)
{
    char sm2[32], commands[32];
    std::snprintf(sm2, sizeof(sm2), r.sm2 < 0 ? "n/a" : "%.1f", r.sm2);
    std::snprintf(commands, sizeof(commands), r.commands < 0 ? "-" : "%d", r.commands);
    std::printf("%-22s %18.1f %20.1f %12s %14s\n", name, r.rsaPkcs, r.sha256Rsa, sm2, commands);
}

} // namespace

int main()
{
    test::DeviceServiceProcess service;
    service.Provision();
    std::string provider = test::DeviceServiceProcess::Binary();
    provider = provider.substr(0, provider.rfind('/') + 1) + "libQ7P11_MPHVX.so";

    std::printf("C_Sign per second, one session\n");
    std::printf("%-22s %18s %20s %12s %14s\n", "module", "RSA-PKCS (DigestInfo)", "SHA256-RSA-PKCS", "SM2-SM3",
                "commands/sig");
    Rates ours;
    if (!Measure(provider.c_str(), true, &ours))
        return 1;
    Print("libQ7P11_MPHVX", ours);

    // SoftHSM2 on a token of its own in a private directory.
    if (std::system("command -v softhsm2-util >/dev/null") != 0 || access(kSoftHsm, R_OK) != 0) {
        std::printf("%-22s not installed (Debian package softhsm2)\n", "SoftHSM2");
        return 0;
    }
    test::TempDir dir;
    const std::string conf = dir.Path() + "/softhsm2.conf";
    std::ofstream(conf) << "directories.tokendir = " << dir.Path() << "\n";
    setenv("SOFTHSM2_CONF", conf.c_str(), 1);
    const std::string init = "softhsm2-util --init-token --free --label bench --pin " + std::string(kPin) +
                             " --so-pin 12345678 >/dev/null";
    Rates soft;
    if (std::system(init.c_str()) != 0 || !Measure(kSoftHsm, false, &soft))
        return 1;
    Print("SoftHSM2", soft);
    std::printf("ratio ours/SoftHSM2: RSA-PKCS %.2f, SHA256-RSA-PKCS %.2f\n",
                soft.rsaPkcs > 0 ? ours.rsaPkcs / soft.rsaPkcs : 0, soft.sha256Rsa > 0 ? ours.sha256Rsa / soft.sha256Rsa : 0);
    return 0;
}
