// Fuzz target: the text-form splitter used by the two-digest check. The 22
// value it returns must lie inside the message.
#include "KeslMessage.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const unsigned char* whole = nullptr;
    const unsigned char* value22 = nullptr;
    size_t wholeLength = 0, length22 = 0;
    if (ParseTLV_KESL(data, size, &whole, &wholeLength, &value22, &length22) == 1) {
        if (whole != data || wholeLength != size || value22 < data + 36 || length22 > size ||
            value22 + length22 > data + size)
            std::abort();
        // the bytes are readable (the sanitizer checks the access)
        volatile unsigned char sink = 0;
        for (size_t i = 0; i < length22; ++i)
            sink = sink ^ value22[i];
        (void)sink;
    }
    return 0;
}
