// Fuzz target: the transaction-data message parser in both forms. Besides
// memory errors it checks that an accepted message's copies are the bytes
// they claim to be.
#include "KeslMessage.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

void ParseOnce(int form, const uint8_t* data, size_t size)
{
    int kind = -1;
    unsigned char* value21 = nullptr;
    unsigned char* element22 = nullptr;
    size_t length21 = 0, size22 = 0, offset22 = 0;
    const int result =
        Drem::KESLTransDataParse(form, data, size, &kind, &value21, &length21, &element22, &size22, &offset22);
    if (result != 1) {
        Check(result == 0 && kind == 0 && value21 == nullptr && element22 == nullptr && length21 == 0 && size22 == 0);
        return;
    }
    const size_t head = form == 1 ? Drem::kKeslBinaryHead : Drem::kKeslTextHead;
    Check(kind == (form == 1 ? Drem::kKeslBinary : Drem::kKeslText));
    Check(length21 <= size && size22 >= head && size22 <= size);
    Check(value21[length21] == 0 && value21[length21 + 1] == 0);
    Check(std::memcmp(value21, data + 2 * head, length21) == 0);
    if (form == 1) {
        Check(offset22 + size22 == size);
        Check(std::memcmp(element22, data + offset22, size22) == 0);
    } else {
        Check(offset22 == 0);
        Check(std::memcmp(element22, data + 2 * head + length21, size22) == 0);
    }
    delete[] value21;
    delete[] element22;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ParseOnce(1, data, size);
    ParseOnce(0, data, size);
    return 0;
}
