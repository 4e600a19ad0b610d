// SM3 digest (GB/T 32905) with its chaining state readable between blocks,
// which OpenSSL 3 does not give out.
//
// Plain data like OpenSSL's low-level digest contexts, so that it can sit in
// a union and be wiped as raw memory: nothing is set up until Init.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Kavix {
namespace Ossl {

class Sm3 {
public:
    static constexpr size_t kDigestBytes = 32;
    static constexpr size_t kBlockBytes = 64;

    // Starts a new message. Must come before anything else.
    void Init();
    void Update(const unsigned char* data, size_t length);
    // Pads, writes the digest and wipes the object; Init starts it again.
    void Final(unsigned char digest[kDigestBytes]);
    // Chaining value after the whole blocks fed so far (bytes still buffered
    // are not in it); the initial value before the first block.
    void State(uint32_t words[8]) const;
    // Clears everything, message bytes included.
    void Wipe();

private:
    void Compress(const unsigned char block[kBlockBytes]);

    uint32_t v_[8];
    unsigned char buffer_[kBlockBytes];
    size_t buffered_;
    uint64_t total_; // bytes fed
};

} // namespace Ossl
} // namespace Kavix
