// Base64 in the library's line format: 64 characters a line, every line
// (the last one too) ended by "\n". Decoding accepts line breaks and blanks
// anywhere and nothing else beyond the alphabet and trailing padding.
#include "OsslAlgorithms.h"
#include "OsslHelpers.h"

#include <openssl/crypto.h>

#include <cstdint>
#include <cstring>
#include <vector>

using Kavix::Ossl::Guard;

namespace {

constexpr unsigned int kLineBytes = 48; // 64 characters

uint64_t EncodedLength(uint64_t inLength)
{
    const uint64_t characters = (inLength + 2) / 3 * 4;
    const uint64_t lines = (inLength + kLineBytes - 1) / kLineBytes;
    return characters + lines;
}

int Sextet(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

bool IsBlank(unsigned char c) { return c == '\n' || c == '\r' || c == ' ' || c == '\t'; }

// Decodes into out (room for 3/4 of the input); false on malformed input.
bool Decode(const unsigned char* in, unsigned int inLength, std::vector<unsigned char>& out)
{
    unsigned int quad[4];
    int count = 0;
    int padding = 0;
    for (unsigned int i = 0; i < inLength; ++i) {
        const unsigned char c = in[i];
        if (IsBlank(c))
            continue;
        if (c == '=') {
            // padding only in the third or fourth place of the last quad
            if (count < 2)
                return false;
            ++padding;
            quad[count++] = 0;
        } else {
            const int value = Sextet(c);
            if (value < 0 || padding != 0) // nothing but padding after padding
                return false;
            quad[count++] = unsigned(value);
        }
        if (count == 4) {
            const uint32_t bits = (quad[0] << 18) | (quad[1] << 12) | (quad[2] << 6) | quad[3];
            out.push_back(uint8_t(bits >> 16));
            if (padding < 2)
                out.push_back(uint8_t(bits >> 8));
            if (padding < 1)
                out.push_back(uint8_t(bits));
            count = 0;
            if (padding != 0) {
                // the rest may only be blanks
                for (++i; i < inLength; ++i)
                    if (!IsBlank(in[i]))
                        return false;
                return true;
            }
        }
    }
    return count == 0;
}

} // namespace

extern "C" {

ZEL_EXPORT int Ossl_Base64Encode(const unsigned char* in, unsigned int inLength, unsigned char* out,
                                 unsigned int* outLength)
{
    return Guard(0, [&]() -> int {
        if (outLength == nullptr)
            return 0;
        if (in == nullptr && inLength != 0) {
            *outLength = 0;
            return 0;
        }
        const uint64_t needed = EncodedLength(inLength);
        if (needed > UINT32_MAX) {
            *outLength = 0;
            return 0;
        }
        if (out != nullptr && needed <= *outLength) {
            unsigned char line[65]; // the block encoder adds a terminating zero
            unsigned char* p = out;
            for (unsigned int done = 0; done < inLength; done += kLineBytes) {
                const unsigned int chunk = inLength - done < kLineBytes ? inLength - done : kLineBytes;
                const int characters = EVP_EncodeBlock(line, in + done, int(chunk));
                std::memcpy(p, line, size_t(characters));
                p += characters;
                *p++ = '\n';
            }
            OPENSSL_cleanse(line, sizeof(line));
        }
        *outLength = unsigned(needed);
        return 0; // callers go by the length
    });
}

ZEL_EXPORT int Ossl_Base64Decode(const unsigned char* in, unsigned int inLength, unsigned char* out,
                                 unsigned int* outLength)
{
    return Guard(0, [&]() -> int {
        if (outLength == nullptr || (in == nullptr && inLength != 0))
            return 0;
        std::vector<unsigned char> bytes;
        bytes.reserve(inLength / 4 * 3 + 3);
        const bool ok = Decode(in, inLength, bytes);
        int result = ok ? 1 : 0;
        if (ok) {
            if (out != nullptr) {
                if (bytes.size() > *outLength)
                    result = 0;
                else
                    std::memcpy(out, bytes.data(), bytes.size());
            }
            *outLength = unsigned(bytes.size());
        }
        if (!bytes.empty())
            OPENSSL_cleanse(bytes.data(), bytes.size()); // decoded data may be key material
        return result;
    });
}

} // extern "C"
