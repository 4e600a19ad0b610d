// Puts containers with certificates on a virtual token through the PKCS#11
// provider, as a bank's enrolment would: an RSA container with a signature
// certificate and an SM2 container with an exchange certificate and a
// signature key pair without one.
#pragma once

#include "P11Inter.h"
#include "SystemPaths.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace manager_test {

// PIN the provisioned tokens accept; it is used for the login in PutContainers and on
// pkcs11-tool's command line.
constexpr char kFactoryPin[] = "60913520";

// Signs with the key it certifies, so the issuer name is only a label. Serial 0x1234 and validity
// 2024-01-01 to 2034-01-01 are what the tests read back, for example the serial row "1234" and the
// year prefixes "2024" and "2034".
inline std::vector<unsigned char> SelfSigned(EVP_PKEY* key, const char* cn, const char* issuer, const EVP_MD* digest)
{
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 0x1234);
    ASN1_TIME_set_string(X509_getm_notBefore(cert.get()), "20240101000000Z");
    ASN1_TIME_set_string(X509_getm_notAfter(cert.get()), "20340101000000Z");
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_NAME_add_entry_by_txt(X509_get_issuer_name(cert.get()), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(issuer), -1, -1, 0);
    X509_set_pubkey(cert.get(), key);
    X509_sign(cert.get(), key, digest);
    // The first i2d_X509 call with a null output only returns the length; the second fills the
    // buffer.
    std::vector<unsigned char> der(size_t(i2d_X509(cert.get(), nullptr)));
    unsigned char* out = der.data();
    i2d_X509(cert.get(), &out);
    return der;
}

// Wraps the string without copying, so it must outlive the call that uses it; the length leaves
// out the NUL ("rsa-box" gives 7).
inline tag_H_DATA Data(const char* text)
{
    return {reinterpret_cast<unsigned char*>(const_cast<char*>(text)), uint32_t(std::strlen(text))};
}

// Any value other than CKR_OK throws with the step's name and numeric code, so a test stops at the
// first failing step.
inline void Check(CK_RV rv, const char* what)
{
    if (rv != CKR_OK)
        throw std::runtime_error(std::string(what) + " failed: " + std::to_string(rv));
}

// Fills the token of the slot; throws std::runtime_error on a failure.
inline void PutContainers(uint32_t slot, const char* rsaHolder = "RSA Holder", const char* sm2Holder = "SM2 Holder",
                          const char* issuer = "Test Bank CA")
{
    CP11Inter inter;
    Check(inter.Init((std::string(ZEL::Paths::kAppDir) + "libQ7P11_MPHVX.so").c_str()), "load");
    Check(inter.OpenSession(slot), "session");
    Check(inter.LoginSession(kFactoryPin), "login");
    Check(inter.GenerateKeyPair(Data("rsa-box"), 1024, 2, 2, nullptr, nullptr, nullptr), "RSA pair");
    Check(inter.GenerateKeyPair(Data("sm2-box"), 256, 1, 2, nullptr, nullptr, nullptr), "SM2 exchange pair");
    // Both SM2 pairs share "sm2-box" and differ only in the third argument; the SM2 certificate
    // below is imported with 1, so the pair made with 2 stays without a certificate, the one
    // missing item the tests count.
    Check(inter.GenerateKeyPair(Data("sm2-box"), 256, 2, 2, nullptr, nullptr, nullptr), "SM2 signature pair");
    // The certificates use fresh software keys of the same kinds as the token's pairs; no token
    // key signs them.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> rsa(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(1024)),
                                                            &EVP_PKEY_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> sm2(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"), &EVP_PKEY_free);
    auto rsaCert = SelfSigned(rsa.get(), rsaHolder, issuer, EVP_sha256());
    auto sm2Cert = SelfSigned(sm2.get(), sm2Holder, issuer, EVP_sm3());
    Check(inter.ImportCert(Data("rsa-box"), 2, tag_H_DATA{rsaCert.data(), uint32_t(rsaCert.size())}, nullptr),
          "RSA certificate");
    Check(inter.ImportCert(Data("sm2-box"), 1, tag_H_DATA{sm2Cert.data(), uint32_t(sm2Cert.size())}, nullptr),
          "SM2 certificate");
    inter.CloseSession();
    inter.Free();
}

// Writes the certificate as a bare certificate object with pkcs11-tool, as a
// browser's or an administrator's tools do; false when the tool failed.
inline bool WriteWithPkcs11Tool(uint32_t slot, const std::vector<unsigned char>& der, const std::string& label)
{
    // The same file is overwritten on each call.
    const std::string file = "/tmp/manager-test-cert.der";
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(der.data()), std::streamsize(der.size()));
#ifdef MPHVX_CLIENT_PRELOAD
    // Under a client preload, pkcs11-tool loads that library too, with leak detection off so leaks
    // do not change its exit status.
    const std::string client = "env LD_PRELOAD=" MPHVX_CLIENT_PRELOAD " ASAN_OPTIONS=detect_leaks=0 ";
#else
    const std::string client;
#endif
    // Single quotes keep a label with spaces as one argument; output is discarded and only the
    // exit status counts.
    const std::string command = client + "pkcs11-tool --module " + std::string(ZEL::Paths::kAppDir) +
                                "libQ7P11_MPHVX.so --slot " + std::to_string(slot) + " --login --pin " + kFactoryPin +
                                " --write-object " + file + " --type cert --label '" + label + "' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

inline bool Pkcs11ToolPresent()
{
    return std::system("command -v pkcs11-tool >/dev/null 2>&1") == 0;
}

} // namespace manager_test
