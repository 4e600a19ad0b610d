// Vendor-defined PKCS#11 attributes the token middleware stores with its
// objects, and the value that marks the data object holding container names.
#pragma once

#include <p11-kit/pkcs11.h>

// One byte: 1-based number of the key pair on the token that a key or
// certificate belongs to; 0 or absent means none.
#define CKA_VENDOR_KEY_NUMBER ((CK_ATTRIBUTE_TYPE)0x80000002UL)
// One byte: the key's place in its container (1 exchange, 2 signature); non-zero
// means CKA_VENDOR_CONTAINER_NAME is set.
#define CKA_VENDOR_KEY_SPEC ((CK_ATTRIBUTE_TYPE)0x80000003UL)
// The same attribute under the name the code uses: the key's usage in its
// container.
#define CKA_VENDOR_KEY_USAGE ((CK_ATTRIBUTE_TYPE)0x80000003UL)
// The container name, up to 256 bytes.
#define CKA_VENDOR_CONTAINER_NAME ((CK_ATTRIBUTE_TYPE)0x80000004UL)
// One byte stored on both keys of a pair: what kind of pair it is.
#define CKA_VENDOR_KEY_KIND ((CK_ATTRIBUTE_TYPE)0x80000006UL)

namespace Kavix {
// CKA_VALUE of the data object that lists the container names.
inline constexpr char kContainerNamesValue[] = "kavix-names";
} // namespace Kavix
