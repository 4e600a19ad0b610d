// Signatures per second through the SKF provider (SKF_RSASignData on a
// SHA-256 DigestInfo, SKF_ECCSignData on a 32-byte SM2 digest) next to the
// PKCS#11 provider's C_Sign on the same inputs, in one run against the real
// device service. Prints figures; not a test. Run it isolated:
//   build/release/bin/run-isolated build/release/bin -- build/release/bin/skf_bench
#include "CallRate.h"
#include "DeviceServiceProcess.h"
#include "SkfApi.h"

#include <dlfcn.h>
#include <p11-kit/pkcs11.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>


namespace {

const char kPin[] = "60913520";
constexpr CK_MECHANISM_TYPE kSm2Digest = 0x80000001UL; // the data is the 32-byte e

// Builds 51 bytes, the 19-byte prefix followed by 32 filler bytes i*7+3 (3 up to 220). Both
// providers sign this buffer, and its last 32 bytes serve as the SM2 digest.
std::vector<unsigned char> DigestInfo()
{
    static const unsigned char kPrefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                            0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    std::vector<unsigned char> v(kPrefix, kPrefix + sizeof(kPrefix));
    for (int i = 0; i < 32; ++i)
        v.push_back((unsigned char)(i * 7 + 3));
    return v;
}

// Generates new RSA-2048 and SM2 token key pairs, then times each signature for three seconds. A
// false return prints nothing; main reports it.
bool MeasurePkcs11(const std::string& path, double* rsa, double* sm2)
{
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    auto get = library ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(library, "C_GetFunctionList")) : nullptr;
    CK_FUNCTION_LIST_PTR f = nullptr;
    if (get == nullptr || get(&f) != CKR_OK || f->C_Initialize(nullptr) != CKR_OK)
        return false;
    CK_SLOT_ID slots[8];
    CK_ULONG count = 8;
    CK_SESSION_HANDLE s = 0;
    // The session is read-write because the key pairs are token objects. The PIN length is 8, the
    // string without its terminating NUL.
    if (f->C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK || count == 0 ||
        f->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) != CKR_OK ||
        f->C_Login(s, CKU_USER, (CK_UTF8CHAR_PTR)kPin, 8) != CKR_OK)
        return false;
    CK_BBOOL yes = CK_TRUE;
    CK_ULONG bits = 2048;
    CK_BYTE exponent[] = {1, 0, 1};
    CK_KEY_TYPE ec = CKK_EC;
    CK_ATTRIBUTE rsaPub[] = {{CKA_TOKEN, &yes, 1}, {CKA_MODULUS_BITS, &bits, sizeof(bits)}, {CKA_PUBLIC_EXPONENT, exponent, 3}};
    CK_ATTRIBUTE sm2Pub[] = {{CKA_TOKEN, &yes, 1}, {CKA_KEY_TYPE, &ec, sizeof(ec)}};
    // One private template serves both generations. All templates point at these locals, which
    // outlive the generation calls.
    CK_ATTRIBUTE pri[] = {{CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &yes, 1}, {CKA_SIGN, &yes, 1}};
    CK_MECHANISM rsaGen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0}, ecGen{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE rsaPubKey = 0, rsaKey = 0, sm2PubKey = 0, sm2Key = 0;
    // The RSA pair is made first; if that fails, no SM2 pair is attempted.
    if (f->C_GenerateKeyPair(s, &rsaGen, rsaPub, 3, pri, 3, &rsaPubKey, &rsaKey) != CKR_OK ||
        f->C_GenerateKeyPair(s, &ecGen, sm2Pub, 2, pri, 3, &sm2PubKey, &sm2Key) != CKR_OK)
        return false;
    std::vector<unsigned char> info = DigestInfo();
    auto sign = [&](CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key, unsigned char* data, CK_ULONG length) {
        CK_MECHANISM m{type, nullptr, 0};
        unsigned char signature[512];
        CK_ULONG sl = sizeof(signature);
        return f->C_SignInit(s, &m, key) == CKR_OK && f->C_Sign(s, data, length, signature, &sl) == CKR_OK;
    };
    *rsa = bench::PerSecond(3.0, [&] { return sign(CKM_RSA_PKCS, rsaKey, info.data(), CK_ULONG(info.size())); });
    *sm2 = bench::PerSecond(3.0, [&] { return sign(kSm2Digest, sm2Key, info.data() + 19, 32); });
    f->C_CloseSession(s);
    f->C_Finalize(nullptr);
    return true;
}

// Repeats MeasurePkcs11 through SKF: first device, logged-in application, one new container per
// algorithm with a key pair in each, then three seconds of signing per algorithm on the same
// bytes.
bool MeasureSkf(double* rsa, double* sm2)
{
    char names[1024];
    ULONG size = sizeof(names);
    DEVHANDLE dev = nullptr;
    HAPPLICATION app = nullptr;
    HCONTAINER rsaBox = nullptr, sm2Box = nullptr;
    ULONG tries = 0;
    char appName[] = "Zandoria App", rsaName[] = "bench rsa", sm2Name[] = "bench sm2", pin[] = "60913520";
    // SKF_EnumDev fills names with NUL-terminated device names, so passing the buffer connects the
    // first; a size of 0 means no device.
    if (SKF_EnumDev(1, names, &size) != SAR_OK || size == 0 || SKF_ConnectDev(names, &dev) != SAR_OK ||
        SKF_OpenApplication(dev, appName, &app) != SAR_OK || SKF_VerifyPIN(app, USER_TYPE, pin, &tries) != SAR_OK ||
        SKF_CreateContainer(app, rsaName, &rsaBox) != SAR_OK || SKF_CreateContainer(app, sm2Name, &sm2Box) != SAR_OK)
        return false;
    RSAPUBLICKEYBLOB rsaPub;
    ECCPUBLICKEYBLOB sm2Pub;
    if (SKF_GenRSAKeyPair(rsaBox, 2048, &rsaPub) != SAR_OK || SKF_GenECCKeyPair(sm2Box, SGD_SM2_1, &sm2Pub) != SAR_OK)
        return false;
    std::vector<unsigned char> info = DigestInfo();
    *rsa = bench::PerSecond(3.0, [&] {
        // 256 bytes is exactly one 2048-bit signature; the whole 51-byte DigestInfo goes in, as
        // with CKM_RSA_PKCS above.
        unsigned char signature[256];
        ULONG length = sizeof(signature);
        return SKF_RSASignData(rsaBox, info.data(), ULONG(info.size()), signature, &length) == SAR_OK;
    });
    *sm2 = bench::PerSecond(3.0, [&] {
        ECCSIGNATUREBLOB signature;
        // Offset 19 skips the prefix, so SM2 signs the same 32 bytes the PKCS#11 side passes with
        // kSm2Digest.
        return SKF_ECCSignData(sm2Box, info.data() + 19, 32, &signature) == SAR_OK;
    });
    SKF_DisConnectDev(dev);
    return true;
}

} // namespace

int main()
{
    test::DeviceServiceProcess service;
    service.Provision();
    std::string provider = test::DeviceServiceProcess::Binary();
    // Keeps the service binary's path up to and including the last '/', so a/b/svc gives
    // a/b/libQ7P11_MPHVX.so. With no '/', npos + 1 wraps to 0 and leaves the bare name for dlopen
    // to search.
    provider = provider.substr(0, provider.rfind('/') + 1) + "libQ7P11_MPHVX.so";
    double p11Rsa = 0, p11Sm2 = 0, skfRsa = 0, skfSm2 = 0;
    // PKCS#11 is measured first; if it fails, SKF is never tried, and either failure gives this
    // one message.
    if (!MeasurePkcs11(provider, &p11Rsa, &p11Sm2) || !MeasureSkf(&skfRsa, &skfSm2)) {
        std::fprintf(stderr, "a provider could not be used\n");
        return 1;
    }
    std::printf("signatures per second, RSA-2048 on a SHA-256 DigestInfo and SM2 on a 32-byte digest\n");
    std::printf("%-34s %12s %12s\n", "interface", "RSA-2048", "SM2");
    std::printf("%-34s %12.1f %12.1f\n", "PKCS#11 C_Sign (libQ7P11_MPHVX)", p11Rsa, p11Sm2);
    std::printf("%-34s %12.1f %12.1f\n", "SKF_RSASignData / SKF_ECCSignData", skfRsa, skfSm2);
    // A PKCS#11 rate of 0 prints a ratio of 0 rather than dividing by zero.
    std::printf("ratio SKF/PKCS#11: RSA %.2f, SM2 %.2f\n", p11Rsa > 0 ? skfRsa / p11Rsa : 0,
                p11Sm2 > 0 ? skfSm2 / p11Sm2 : 0);
    return 0;
}
