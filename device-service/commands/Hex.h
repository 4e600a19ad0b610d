// Hexadecimal text for byte strings: state files, profiles and log lines.
#pragma once

#include "Bytes.h"

#include <optional>
#include <string>

namespace devsvc {

class Hex {
public:
    // Upper-case digits without separators.
    static std::string Encode(const Bytes& bytes);
    static std::string Encode(const unsigned char* data, size_t length);
    // Accepts upper or lower case, ignores blanks; nothing for odd lengths or
    // characters that are not hex digits.
    static std::optional<Bytes> Decode(const std::string& text);
};

} // namespace devsvc
