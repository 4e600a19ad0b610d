// Searches of the token core's object cache as the provider needs them: a
// complete snapshot of the matching handles, with CKA_ID compared the way
// clients wrote it (the cache adds "#kk#ss" to the identifiers of key-pair
// objects), and the container-name objects.
#pragma once

#include "Provider.h"

namespace p11 {

// Every handle of the slot matching the template. Returns a CKR_* code.
CK_RV SearchObjects(CK_SLOT_ID slot, const CK_ATTRIBUTE* attributes, CK_ULONG count,
                    std::vector<CK_OBJECT_HANDLE>* handles);

// Whether a stored identifier is the wanted one, with or without the
// cache's "#kk#ss" suffix.
bool IdentifierMatches(const Bytes& stored, const unsigned char* wanted, CK_ULONG wantedLength);

// Makes sure a container-name object for the name exists on the slot.
CK_RV EnsureContainerObject(CK_SLOT_ID slot, CK_SESSION_HANDLE session, const Bytes& name);

// "32 upper-case hex digits of MD5(public key)" and a zero byte: the name a
// certificate's container gets from its public key.
bool ContainerNameOfPublicValue(const unsigned char* value, size_t length, Bytes* name);

} // namespace p11
