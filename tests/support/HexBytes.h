// Byte strings written as hex text in tests: "00 A4 00 00 02 A3 10".
#pragma once

#include <string>
#include <vector>

namespace test {

using ByteString = std::vector<unsigned char>;

// Blanks are ignored; anything else that is not a hex digit, or an odd
// number of digits, throws std::invalid_argument.
ByteString HexBytes(const std::string& hex);
// Upper-case hex digits, a blank between bytes.
std::string HexText(const ByteString& bytes);

} // namespace test
