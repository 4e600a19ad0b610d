// The default attribute templates of the five object classes (data,
// certificate, public key, private key, secret key). A node fills in every
// attribute of its class's template that its creator did not give; the store
// filter leaves out attributes equal to the template's. The PKCS#11 provider
// uses the same tables for its own objects.
#pragma once

#include <p11-kit/pkcs11.h>

namespace Kavix {

struct P11ObjectTemplate {
    const CK_ATTRIBUTE* pAttributes; // values point at shared constants
    CK_ULONG ulCount;
};

// The template of class 0-4; a null template with count 0 for any other class.
P11ObjectTemplate GetP11DefaultTemplate(CK_ULONG objectClass);

// The five tables themselves, in their fixed order.
extern const CK_ATTRIBUTE g_P11DataTemplate[8];
extern const CK_ATTRIBUTE g_P11CertTemplate[12];
extern const CK_ATTRIBUTE g_P11PublicKeyTemplate[16];
extern const CK_ATTRIBUTE g_P11PrivateKeyTemplate[20];
extern const CK_ATTRIBUTE g_P11SecretKeyTemplate[23];

} // namespace Kavix
