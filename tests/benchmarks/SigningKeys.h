// The templates the signing benchmarks make their key pairs with, the same
// for every module they measure.
#pragma once

#include <p11-kit/pkcs11.h>

#include <string>

namespace bench {

// Token key pairs that sign: an RSA-2048 public key (exponent 65537)
// labelled `label`, an SM2 one labelled "`label` sm2", and the private key.
// The first 4 attributes of pri make a plain key; all 5 a key that wants the
// PIN before each signature (CKA_ALWAYS_AUTHENTICATE). The attributes point
// into the object, which therefore stays where it is made.
struct SigningKeyTemplates {
    explicit SigningKeyTemplates(const std::string& label) : rsaLabel(label), sm2Label(label + " sm2") {}
    SigningKeyTemplates(const SigningKeyTemplates&) = delete;
    SigningKeyTemplates& operator=(const SigningKeyTemplates&) = delete;

    std::string rsaLabel, sm2Label;
    CK_BBOOL yes = CK_TRUE;
    CK_ULONG bits = 2048;
    CK_BYTE exponent[3] = {1, 0, 1};
    CK_KEY_TYPE ec = CKK_EC;
    CK_ATTRIBUTE rsaPub[5] = {{CKA_TOKEN, &yes, 1},
                              {CKA_VERIFY, &yes, 1},
                              {CKA_MODULUS_BITS, &bits, sizeof(bits)},
                              {CKA_PUBLIC_EXPONENT, exponent, 3},
                              {CKA_LABEL, rsaLabel.data(), rsaLabel.size()}};
    CK_ATTRIBUTE sm2Pub[4] = {{CKA_TOKEN, &yes, 1},
                              {CKA_VERIFY, &yes, 1},
                              {CKA_KEY_TYPE, &ec, sizeof(ec)},
                              {CKA_LABEL, sm2Label.data(), sm2Label.size()}};
    CK_ATTRIBUTE pri[5] = {{CKA_TOKEN, &yes, 1},
                           {CKA_PRIVATE, &yes, 1},
                           {CKA_SIGN, &yes, 1},
                           {CKA_SENSITIVE, &yes, 1},
                           {CKA_ALWAYS_AUTHENTICATE, &yes, 1}};
    CK_MECHANISM rsaGen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_MECHANISM ecGen{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
};

} // namespace bench
