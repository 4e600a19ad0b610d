// The mechanisms the provider offers, each with exactly the functions that
// work with it from start to end (a mechanism the token core knows but the
// provider cannot use end to end is not listed, and is refused).
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstddef>

namespace p11 {

struct MechanismEntry {
    CK_MECHANISM_TYPE type;
    CK_ULONG minKeySize;
    CK_ULONG maxKeySize;
    CK_FLAGS flags;
};

// The listed mechanisms, in the order C_GetMechanismList gives them.
const MechanismEntry* Mechanisms(size_t* count);
// The entry of a listed mechanism; null for any other.
const MechanismEntry* FindMechanism(CK_MECHANISM_TYPE type);
// Whether the mechanism is listed with every bit of flag.
bool MechanismAllows(CK_MECHANISM_TYPE type, CK_FLAGS flag);

} // namespace p11
