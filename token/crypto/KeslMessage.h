// The bank's signed transaction-data message: an outer element 11 holding
// the inner elements 21, 22 and 23, in a binary form (first byte 0x11) and a
// text form (first two characters "11").
//
//   binary element: tag (1) | reserved (4) | value length (4, big-endian) | value
//                   inner order 0x21, 0x23, 0x22
//   text element:   tag (2 digits) | value length (10 decimal digits) | value
//                   inner order "21", "22", "23"
//
// These parsers read untrusted input: they depend on nothing but the standard
// library, so that the fuzz targets can compile them on their own.
#pragma once

#include <cstddef>

namespace Drem {

// Message forms as reported by KESLTransDataParse.
enum KeslKind { kKeslRefused = 0, kKeslText = 1, kKeslBinary = 2 };

// Head sizes of an element in each form.
constexpr size_t kKeslBinaryHead = 9;
constexpr size_t kKeslTextHead = 12;

// Checks and splits a transaction-data message. form 1 reads the binary form,
// any other value the text form.
//   kind      2 binary, 1 text, 0 refused
//   value21   new[] copy of the 21 value, two zero bytes longer than length21
//   element22 new[] copy of the whole 22 element, head included (size22 bytes)
//   offset22  binary form: where the 22 element starts in the message; text: 0
// Returns 1 when the message is well formed. On 0 no copy is returned (both
// pointers null, every length 0). The caller releases the copies with
// delete[]. Every output pointer may be null when the caller does not want it.
int KESLTransDataParse(int form, const unsigned char* message, size_t length, int* kind, unsigned char** value21,
                       size_t* length21, unsigned char** element22, size_t* size22, size_t* offset22);

} // namespace Drem

// Text form only: whole receives the message itself, value22 points into the
// message at the 22 value. Returns 1, or 0 when "21" is not at offset 12, "22"
// does not follow the 21 element, or a head or value runs past the end.
int ParseTLV_KESL(const unsigned char* message, size_t length, const unsigned char** whole, size_t* wholeLength,
                  const unsigned char** value22, size_t* length22);
