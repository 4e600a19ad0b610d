// pkcs11_sign_rate MODULE [SECONDS]: C_Sign per second through any PKCS#11
// module, with the first RSA private key of the first token: CKM_RSA_PKCS
// on a SHA-256 DigestInfo and CKM_SHA256_RSA_PKCS on a short message, one
// session, logged in once with the PIN read from standard input. Prints one
// line of figures; not a test. The remote benchmark runs it against our
// provider and against p11-kit-client.so in the same run
// (tests/remote/remote-bench.sh).
#include "CallRate.h"

#include <dlfcn.h>
#include <p11-kit/pkcs11.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

namespace {

// Returns exit status 2, which main passes straight on for every malformed command line, so usage
// errors differ from module or token failures, which exit with 1.
int Usage()
{
    std::fprintf(stderr, "usage: pkcs11_sign_rate MODULE [SECONDS] <PIN\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    // Only MODULE and an optional SECONDS are taken from the arguments, because the PIN comes from
    // standard input.
    if (argc < 2 || argc > 3)
        return Usage();
    const char* path = argv[1];
    // std::atof gives 0 for text it cannot read, so "abc", like 0 or a negative number, ends in
    // the usage message.
    const double seconds = argc == 3 ? std::atof(argv[2]) : 3.0;
    if (seconds <= 0)
        return Usage();
    std::string pin;
    // Only the first line of standard input is read, without its newline; an empty line or no
    // input stops before the module is loaded.
    if (!std::getline(std::cin, pin) || pin.empty()) {
        std::fprintf(stderr, "pkcs11_sign_rate: no PIN on standard input\n");
        return 2;
    }

    void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "%s: %s\n", path, dlerror());
        return 1;
    }
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(library, "C_GetFunctionList"));
    CK_FUNCTION_LIST_PTR f = nullptr;
    if (get == nullptr || get(&f) != CKR_OK || f->C_Initialize(nullptr) != CKR_OK) {
        std::fprintf(stderr, "%s: not a usable PKCS#11 module\n", path);
        return 1;
    }
    CK_SLOT_ID slots[8];
    // count goes in as the capacity of slots and comes back as the number of slots with a token.
    CK_ULONG count = 8;
    CK_SESSION_HANDLE s = 0;
    CK_RV rv = f->C_GetSlotList(CK_TRUE, slots, &count);
    // An empty slot list becomes CKR_TOKEN_NOT_PRESENT so the one message below reports a code for
    // that case too.
    if (rv == CKR_OK && count == 0)
        rv = CKR_TOKEN_NOT_PRESENT;
    if (rv == CKR_OK)
        rv = f->C_OpenSession(slots[0], CKF_SERIAL_SESSION, nullptr, nullptr, &s);
    if (rv == CKR_OK)
        rv = f->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(&pin[0]), pin.size());
    if (rv != CKR_OK) {
        std::fprintf(stderr, "%s: no token to sign with (0x%lx)\n", path, static_cast<unsigned long>(rv));
        return 1;
    }
    CK_OBJECT_CLASS privateKey = CKO_PRIVATE_KEY;
    CK_KEY_TYPE rsa = CKK_RSA;
    CK_ATTRIBUTE filter[] = {{CKA_CLASS, &privateKey, sizeof(privateKey)}, {CKA_KEY_TYPE, &rsa, sizeof(rsa)}};
    CK_OBJECT_HANDLE key = 0;
    CK_ULONG found = 0;
    // Only the first match is taken, in the module's order; found is tested after
    // C_FindObjectsFinal, so the search has ended before the key is used.
    if (f->C_FindObjectsInit(s, filter, 2) != CKR_OK || f->C_FindObjects(s, &key, 1, &found) != CKR_OK ||
        f->C_FindObjectsFinal(s) != CKR_OK || found == 0) {
        std::fprintf(stderr, "%s: no RSA private key on the token\n", path);
        return 1;
    }

    static const unsigned char kPrefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                            0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    std::vector<unsigned char> digestInfo(kPrefix, kPrefix + sizeof(kPrefix));
    // The 19-byte prefix plus 32 filler bytes (3, 10, 17 up to 220) make 51 bytes; CKM_RSA_PKCS
    // takes them as they are, so no hashing is timed for it.
    for (int i = 0; i < 32; ++i)
        digestInfo.push_back(static_cast<unsigned char>(i * 7 + 3));
    std::string message = "Build 4711 of the payment gateway";
    auto sign = [&](CK_MECHANISM_TYPE type, unsigned char* data, CK_ULONG length) {
        CK_MECHANISM m{type, nullptr, 0};
        unsigned char signature[512];
        CK_ULONG size = sizeof(signature);
        // C_SignInit runs before every C_Sign because a single-part C_Sign ends the operation, so
        // each timed signature includes it; 512 bytes hold signatures up to 4096 bits.
        return f->C_SignInit(s, &m, key) == CKR_OK && f->C_Sign(s, data, length, signature, &size) == CKR_OK;
    };
    const double rsaPkcs = bench::PerSecond(seconds, [&] { return sign(CKM_RSA_PKCS, digestInfo.data(), digestInfo.size()); });
    const double sha256 = bench::PerSecond(seconds, [&] {
        return sign(CKM_SHA256_RSA_PKCS, reinterpret_cast<unsigned char*>(&message[0]), message.size());
    });
    f->C_CloseSession(s);
    f->C_Finalize(nullptr);
    // The session is closed before the rates are checked, and a rate of exactly 0 counts as a
    // failed signature.
    if (rsaPkcs == 0 || sha256 == 0) {
        std::fprintf(stderr, "%s: a signature failed\n", path);
        return 1;
    }
    std::printf("%.1f %.1f\n", rsaPkcs, sha256);
    return 0;
}
