// Object identifiers of the SM algorithms and the SM3/SM4 objects through
// which the rest of the library reaches them. Everything is registered with
// OpenSSL while the library loads, before any thread can ask for it.
#pragma once

#include <openssl/evp.h>

namespace Kavix {
namespace Gm {

enum class GmObject { Sm3, Sm2WithSm3, Sm2Curve, Sm4Ecb, Sm4Cbc };

constexpr char kOidSm3[] = "1.2.156.10197.1.401";
constexpr char kOidSm2WithSm3[] = "1.2.156.10197.1.501";
constexpr char kOidSm2Curve[] = "1.2.156.10197.1.301";
constexpr char kOidSm4Ecb[] = "1.2.156.7564596.1";
constexpr char kOidSm4Cbc[] = "1.2.156.7564596.2";

// NID of an object; NID_undef only if registration failed at load.
int ObjectNid(GmObject object);

// The SM3 digest (size 32, block 64) and the SM4 ciphers (block and key 16).
// Each call returns the same object.
const EVP_MD* Sm3Digest();
const EVP_CIPHER* Sm4EcbCipher();
const EVP_CIPHER* Sm4CbcCipher();

// Make SM3 and SM4 reachable by name ("SM3", "SM4-ECB", "SM4-CBC"). Done at
// load already; callers that look the algorithms up by name run them first
// anyway. Return 1 when the names resolve.
int OpenSSL_add_sm3_digest();
int OpenSSL_add_sm4_cipher();

} // namespace Gm
} // namespace Kavix
