// Reading many objects of a token at once: the block files are read in few
// large transfers (public objects first, then private ones), and the chains
// are followed in memory. A real token pays every command in milliseconds;
// one object per block read made the first search of a full token slow.
#pragma once

#include "ObjectDirectory.h"

#include <cstdint>

namespace Kavix {

class CKavixSocketIns;

// For every entry whose type shares a bit with filter, in entry order: the
// record head (number and type as 16 bits, length as 32 bits, host order)
// and the object's bytes, written at out (room for all of them, as summed by
// the caller); *written gets the bytes written. The checks are those of
// reading one object (ReadObjectData); an object that fails them (a chain
// that leaves its range, loops or carries more than the length) is left out
// with a trace line, so that it hides no other. Returns 0 or the error of a
// failed read; failed SELECTs throw.
int64_t ReadObjectRecords(CKavixSocketIns& channel, const CObjectDirectory& directory, uint32_t filter,
                          unsigned char* out, uint32_t* written);

} // namespace Kavix
