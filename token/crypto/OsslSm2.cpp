// SM2 over OpenSSL 3: key objects, Z, signing and verification of a given
// digest, encryption, and the raw/DER encodings of signatures and cipher
// texts. OpenSSL does not expose Z or the raw forms; those are done here.
#include "OsslSm2.h"
#include "OpensslPtr.h"
#include "OsslAlgorithms.h"
#include "ObjectIds.h"
#include "Sm2Key.h"

#include <openssl/asn1t.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <climits>
#include <cstring>

// SM2 cipher text: SEQUENCE { x INTEGER, y INTEGER, hash OCTET STRING,
// cipherText OCTET STRING }.
typedef struct GmSm2Cipher_st {
    BIGNUM* x;
    BIGNUM* y;
    ASN1_OCTET_STRING* hash;
    ASN1_OCTET_STRING* text;
} GmSm2Cipher;

DECLARE_ASN1_FUNCTIONS(GmSm2Cipher)

ASN1_SEQUENCE(GmSm2Cipher) = {
    ASN1_SIMPLE(GmSm2Cipher, x, BIGNUM),
    ASN1_SIMPLE(GmSm2Cipher, y, BIGNUM),
    ASN1_SIMPLE(GmSm2Cipher, hash, ASN1_OCTET_STRING),
    ASN1_SIMPLE(GmSm2Cipher, text, ASN1_OCTET_STRING),
} ASN1_SEQUENCE_END(GmSm2Cipher)

IMPLEMENT_ASN1_FUNCTIONS(GmSm2Cipher)

using Kavix::Ossl::Deleter;

namespace Kavix {
namespace Gm {
namespace {

using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_clear_free>>;
using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using BldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using GroupPtr = std::unique_ptr<EC_GROUP, Deleter<EC_GROUP, EC_GROUP_free>>;
using SigPtr = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;
using CipherPtr = std::unique_ptr<GmSm2Cipher, Deleter<GmSm2Cipher, GmSm2Cipher_free>>;

// a || b || xG || yG of the SM2 curve, and its order n.
struct CurveConstants {
    bool ok = false;
    unsigned char abg[4 * kFieldBytes] = {};
    unsigned char order[kFieldBytes] = {};
};

const CurveConstants& Curve()
{
    static const CurveConstants constants = [] {
        CurveConstants c;
        GroupPtr group(EC_GROUP_new_by_curve_name(NID_sm2));
        BnPtr p(BN_new()), a(BN_new()), b(BN_new()), x(BN_new()), y(BN_new());
        if (!group || !p || !a || !b || !x || !y)
            return c;
        const EC_POINT* g = EC_GROUP_get0_generator(group.get());
        const BIGNUM* n = EC_GROUP_get0_order(group.get());
        if (g == nullptr || n == nullptr || EC_GROUP_get_curve(group.get(), p.get(), a.get(), b.get(), nullptr) != 1 ||
            EC_POINT_get_affine_coordinates(group.get(), g, x.get(), y.get(), nullptr) != 1)
            return c;
        const BIGNUM* parts[4] = {a.get(), b.get(), x.get(), y.get()};
        for (int i = 0; i < 4; ++i)
            if (BN_bn2binpad(parts[i], c.abg + i * kFieldBytes, int(kFieldBytes)) != int(kFieldBytes))
                return c;
        if (BN_bn2binpad(n, c.order, int(kFieldBytes)) != int(kFieldBytes))
            return c;
        c.ok = true;
        return c;
    }();
    return constants;
}

// e left-padded to 32 bytes (the same integer); false when longer.
bool PadDigest(const unsigned char* e, size_t eLength, unsigned char out[kFieldBytes])
{
    if ((e == nullptr && eLength != 0) || eLength > kFieldBytes)
        return false;
    std::memset(out, 0, kFieldBytes);
    if (eLength != 0)
        std::memcpy(out + kFieldBytes - eLength, e, eLength);
    return true;
}

PkeyPtr FromData(OSSL_PARAM* params, int selection)
{
    CtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 || EVP_PKEY_fromdata(ctx.get(), &key, selection, params) != 1)
        return nullptr;
    return PkeyPtr(key);
}

bool PointOnCurve(const unsigned char point[kPointBytes])
{
    GroupPtr group(EC_GROUP_new_by_curve_name(NID_sm2));
    if (!group)
        return false;
    EC_POINT* p = EC_POINT_new(group.get());
    const bool ok = p != nullptr && EC_POINT_oct2point(group.get(), p, point, kPointBytes, nullptr) == 1 &&
                    EC_POINT_is_on_curve(group.get(), p, nullptr) == 1 && EC_POINT_is_at_infinity(group.get(), p) == 0;
    EC_POINT_free(p);
    return ok;
}

} // namespace

bool PublicPoint(const unsigned char* octets, size_t length, unsigned char point[kPointBytes])
{
    if (octets == nullptr)
        return false;
    if (length == kPointBytes && octets[0] == 0x04) {
        std::memcpy(point, octets, kPointBytes);
        return true;
    }
    if (length == kPointBytes - 1) {
        point[0] = 0x04;
        std::memcpy(point + 1, octets, kPointBytes - 1);
        return true;
    }
    return false;
}

PkeyPtr PublicKey(const unsigned char point[kPointBytes])
{
    if (!PointOnCurve(point))
        return nullptr;
    BldPtr bld(OSSL_PARAM_BLD_new());
    if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, SN_sm2, 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point, kPointBytes) != 1)
        return nullptr;
    ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
    if (!params)
        return nullptr;
    return FromData(params.get(), EVP_PKEY_PUBLIC_KEY);
}

PkeyPtr PrivateKey(const unsigned char point[kPointBytes], const unsigned char* d, size_t dLength)
{
    const CurveConstants& curve = Curve();
    if (!curve.ok || d == nullptr || dLength == 0 || dLength > INT_MAX || !PointOnCurve(point))
        return nullptr;
    // Secure BIGNUMs end up in the parameter builder's secure block, which is
    // wiped when the parameters are freed; BN_clear_free wipes the rest.
    BnPtr value(BN_secure_new());
    BnPtr order(BN_bin2bn(curve.order, int(kFieldBytes), nullptr));
    if (!value || !order || BN_bin2bn(d, int(dLength), value.get()) == nullptr)
        return nullptr;
    // 1 <= d <= n - 2 (1 + d must be invertible modulo n)
    if (!BN_sub_word(order.get(), 1) || BN_is_zero(value.get()) || BN_cmp(value.get(), order.get()) >= 0)
        return nullptr;
    BldPtr bld(OSSL_PARAM_BLD_new());
    if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, SN_sm2, 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point, kPointBytes) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, value.get()) != 1)
        return nullptr;
    ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
    if (!params)
        return nullptr;
    return FromData(params.get(), EVP_PKEY_KEYPAIR);
}

bool CertificateKeyPoint(EVP_PKEY* key, unsigned char point[kPointBytes])
{
    if (key == nullptr || !(EVP_PKEY_is_a(key, "SM2") || EVP_PKEY_is_a(key, "EC")))
        return false;
    char group[64] = {};
    size_t groupLength = 0;
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof(group), &groupLength) != 1 ||
        OBJ_txt2nid(group) != NID_sm2)
        return false;
    size_t length = 0;
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, kPointBytes, &length) != 1 ||
        length != kPointBytes || point[0] != 0x04)
        return false;
    return true;
}

bool ComputeZ(const unsigned char point[kPointBytes], const unsigned char* id, size_t idLength,
              unsigned char z[kFieldBytes])
{
    const CurveConstants& curve = Curve();
    if (!curve.ok || idLength > kMaxIdBytes || (id == nullptr && idLength != 0))
        return false;
    const unsigned bits = unsigned(idLength * 8);
    const unsigned char entl[2] = {static_cast<unsigned char>(bits >> 8), static_cast<unsigned char>(bits)};
    MdCtxPtr md(EVP_MD_CTX_new());
    unsigned int zLength = 0;
    return md && EVP_DigestInit_ex(md.get(), Sm3Digest(), nullptr) == 1 &&
           EVP_DigestUpdate(md.get(), entl, 2) == 1 && (idLength == 0 || EVP_DigestUpdate(md.get(), id, idLength) == 1) &&
           EVP_DigestUpdate(md.get(), curve.abg, sizeof(curve.abg)) == 1 &&
           EVP_DigestUpdate(md.get(), point + 1, kPointBytes - 1) == 1 &&
           EVP_DigestFinal_ex(md.get(), z, &zLength) == 1 && zLength == kFieldBytes;
}

bool ComputeE(const unsigned char point[kPointBytes], const unsigned char* id, size_t idLength,
              const unsigned char* message, size_t messageLength, unsigned char e[kFieldBytes])
{
    unsigned char z[kFieldBytes];
    if ((message == nullptr && messageLength != 0) || !ComputeZ(point, id, idLength, z))
        return false;
    MdCtxPtr md(EVP_MD_CTX_new());
    unsigned int eLength = 0;
    return md && EVP_DigestInit_ex(md.get(), Sm3Digest(), nullptr) == 1 && EVP_DigestUpdate(md.get(), z, sizeof(z)) == 1 &&
           (messageLength == 0 || EVP_DigestUpdate(md.get(), message, messageLength) == 1) &&
           EVP_DigestFinal_ex(md.get(), e, &eLength) == 1 && eLength == kFieldBytes;
}

bool SignDigest(EVP_PKEY* key, const unsigned char* e, size_t eLength, Bytes& der)
{
    unsigned char padded[kFieldBytes];
    if (key == nullptr || !PadDigest(e, eLength, padded))
        return false;
    CtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    size_t length = 0;
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
        EVP_PKEY_sign(ctx.get(), nullptr, &length, padded, sizeof(padded)) != 1)
        return false;
    der.assign(length, 0);
    if (EVP_PKEY_sign(ctx.get(), der.data(), &length, padded, sizeof(padded)) != 1)
        return false;
    der.resize(length);
    return true;
}

bool VerifyDigest(EVP_PKEY* key, const unsigned char* e, size_t eLength, const unsigned char* der, size_t derLength)
{
    unsigned char padded[kFieldBytes];
    if (key == nullptr || der == nullptr || derLength == 0 || !PadDigest(e, eLength, padded))
        return false;
    CtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    return ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
           EVP_PKEY_verify(ctx.get(), der, derLength, padded, sizeof(padded)) == 1;
}

bool EncryptDer(EVP_PKEY* key, const unsigned char* message, size_t length, Bytes& der)
{
    if (key == nullptr || message == nullptr || length == 0)
        return false;
    CtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    size_t outLength = 0;
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_encrypt(ctx.get(), nullptr, &outLength, message, length) != 1)
        return false;
    der.assign(outLength, 0);
    if (EVP_PKEY_encrypt(ctx.get(), der.data(), &outLength, message, length) != 1)
        return false;
    der.resize(outLength);
    return true;
}

bool SignatureToDer(const unsigned char rs[kSignatureBytes], Bytes& der)
{
    SigPtr sig(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(rs, int(kFieldBytes), nullptr);
    BIGNUM* s = BN_bin2bn(rs + kFieldBytes, int(kFieldBytes), nullptr);
    if (!sig || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        return false;
    }
    const int length = i2d_ECDSA_SIG(sig.get(), nullptr);
    if (length <= 0)
        return false;
    der.assign(size_t(length), 0);
    unsigned char* p = der.data();
    return i2d_ECDSA_SIG(sig.get(), &p) == length;
}

bool SignatureFromDer(const unsigned char* der, size_t derLength, unsigned char rs[kSignatureBytes])
{
    if (der == nullptr || derLength > LONG_MAX)
        return false;
    const unsigned char* p = der;
    SigPtr sig(d2i_ECDSA_SIG(nullptr, &p, long(derLength)));
    if (!sig || p != der + derLength)
        return false;
    const BIGNUM* r = ECDSA_SIG_get0_r(sig.get());
    const BIGNUM* s = ECDSA_SIG_get0_s(sig.get());
    return BN_bn2binpad(r, rs, int(kFieldBytes)) == int(kFieldBytes) &&
           BN_bn2binpad(s, rs + kFieldBytes, int(kFieldBytes)) == int(kFieldBytes);
}

bool CipherToRaw(const unsigned char* der, size_t derLength, Bytes& raw)
{
    if (der == nullptr || derLength > LONG_MAX)
        return false;
    const unsigned char* p = der;
    CipherPtr c(d2i_GmSm2Cipher(nullptr, &p, long(derLength)));
    if (!c || p != der + derLength || ASN1_STRING_length(c->hash) != int(kFieldBytes) ||
        ASN1_STRING_length(c->text) <= 0)
        return false;
    const size_t textLength = size_t(ASN1_STRING_length(c->text));
    raw.assign(kCipherOverhead + textLength, 0);
    raw[0] = 0x04;
    if (BN_bn2binpad(c->x, raw.data() + 1, int(kFieldBytes)) != int(kFieldBytes) ||
        BN_bn2binpad(c->y, raw.data() + 1 + kFieldBytes, int(kFieldBytes)) != int(kFieldBytes))
        return false;
    std::memcpy(raw.data() + kPointBytes, ASN1_STRING_get0_data(c->text), textLength);
    std::memcpy(raw.data() + kPointBytes + textLength, ASN1_STRING_get0_data(c->hash), kFieldBytes);
    return true;
}

bool CipherToDer(const unsigned char* raw, size_t rawLength, Bytes& der)
{
    if (raw == nullptr || rawLength <= kCipherOverhead || rawLength > INT_MAX || raw[0] != 0x04)
        return false;
    const size_t textLength = rawLength - kCipherOverhead;
    CipherPtr c(GmSm2Cipher_new());
    if (!c || BN_bin2bn(raw + 1, int(kFieldBytes), c->x) == nullptr ||
        BN_bin2bn(raw + 1 + kFieldBytes, int(kFieldBytes), c->y) == nullptr ||
        ASN1_OCTET_STRING_set(c->text, raw + kPointBytes, int(textLength)) != 1 ||
        ASN1_OCTET_STRING_set(c->hash, raw + kPointBytes + textLength, int(kFieldBytes)) != 1)
        return false;
    const int length = i2d_GmSm2Cipher(c.get(), nullptr);
    if (length <= 0)
        return false;
    der.assign(size_t(length), 0);
    unsigned char* p = der.data();
    return i2d_GmSm2Cipher(c.get(), &p) == length;
}

} // namespace Gm
} // namespace Kavix

using namespace Kavix::Gm;

namespace {

// No exception leaves an exported function.

} // namespace

extern "C" {

ZEL_EXPORT int Ossl_SM2_Sign(const unsigned char* publicKey, unsigned int publicKeyLength,
                             const unsigned char* privateKey, unsigned int privateKeyLength,
                             const unsigned char* digest, unsigned int digestLength, unsigned char* signature,
                             unsigned int* signatureLength)
{
    return Kavix::Ossl::Guard(0, [&]() -> int {
        unsigned char point[kPointBytes];
        if (signature == nullptr || signatureLength == nullptr || digest == nullptr || digestLength == 0 ||
            digestLength > kFieldBytes || !PublicPoint(publicKey, publicKeyLength, point))
            return 0;
        PkeyPtr key = PrivateKey(point, privateKey, privateKeyLength);
        Bytes der;
        unsigned char rs[kSignatureBytes];
        if (!key || !SignDigest(key.get(), digest, digestLength, der) || !SignatureFromDer(der.data(), der.size(), rs))
            return 0;
        std::memcpy(signature, rs, kSignatureBytes);
        *signatureLength = unsigned(kSignatureBytes);
        return 1;
    });
}

ZEL_EXPORT int Ossl_SM2_Verify(const unsigned char* x, const unsigned char* y, const unsigned char* data,
                               unsigned int dataLength, const unsigned char* signature, unsigned int signatureLength,
                               const char* id, int mode)
{
    return Kavix::Ossl::Guard(0, [&]() -> int {
        if (x == nullptr || y == nullptr || signature == nullptr || signatureLength < kSignatureBytes ||
            (data == nullptr && dataLength != 0))
            return 0;
        unsigned char point[kPointBytes];
        point[0] = 0x04;
        std::memcpy(point + 1, x, kFieldBytes);
        std::memcpy(point + 1 + kFieldBytes, y, kFieldBytes);
        PkeyPtr key = PublicKey(point);
        Bytes der;
        if (!key || !SignatureToDer(signature, der))
            return 0;
        if (mode != 0) {
            const char* userId = id != nullptr ? id : kDefaultUserId;
            const size_t idLength = std::strlen(userId);
            unsigned char e[kFieldBytes];
            if (ComputeE(point, reinterpret_cast<const unsigned char*>(userId), idLength, data, dataLength, e) &&
                VerifyDigest(key.get(), e, sizeof(e), der.data(), der.size()))
                return 1;
        }
        return dataLength <= kFieldBytes && VerifyDigest(key.get(), data, dataLength, der.data(), der.size()) ? 1 : 0;
    });
}

ZEL_EXPORT int Ossl_SM2Public_crypt(const unsigned char* x, const unsigned char* y, const unsigned char* in,
                                    unsigned int inLength, unsigned char* out, unsigned int* outLength)
{
    return Kavix::Ossl::Guard(-1, [&]() -> int {
        if (outLength == nullptr)
            return -1;
        *outLength = 0;
        if (x == nullptr || y == nullptr || in == nullptr || inLength == 0 || inLength > INT_MAX - kCipherOverhead)
            return -1;
        const unsigned int needed = unsigned(inLength + kCipherOverhead);
        if (out == nullptr) {
            *outLength = needed;
            return int(needed);
        }
        unsigned char point[kPointBytes];
        point[0] = 0x04;
        std::memcpy(point + 1, x, kFieldBytes);
        std::memcpy(point + 1 + kFieldBytes, y, kFieldBytes);
        PkeyPtr key = PublicKey(point);
        Bytes der, raw;
        if (!key || !EncryptDer(key.get(), in, inLength, der) || !CipherToRaw(der.data(), der.size(), raw) ||
            raw.size() != needed)
            return -1;
        std::memcpy(out, raw.data(), raw.size());
        OPENSSL_cleanse(raw.data(), raw.size());
        *outLength = needed;
        return int(needed);
    });
}

ZEL_EXPORT int Ossl_Z_SM3(const unsigned char* publicKey, unsigned int publicKeyLength, const unsigned char* id,
                          unsigned int idLength, unsigned char* z, unsigned int* zLength)
{
    return Kavix::Ossl::Guard(0, [&]() -> int {
        unsigned char point[kPointBytes];
        if (z == nullptr || zLength == nullptr || !PublicPoint(publicKey, publicKeyLength, point) ||
            !PointOnCurve(point))
            return 0;
        unsigned char value[kFieldBytes];
        if (!ComputeZ(point, id, idLength, value))
            return 0;
        std::memcpy(z, value, kFieldBytes);
        *zLength = unsigned(kFieldBytes);
        return 1;
    });
}

// The length argument is not used: r and s are always the 64 bytes at rs.
ZEL_EXPORT int Ossl_ConvertFormat_SM2(const unsigned char* rs, unsigned int, unsigned char* out,
                                      unsigned int* outLength)
{
    return Kavix::Ossl::Guard(0, [&]() -> int {
        Bytes der;
        if (rs == nullptr || outLength == nullptr || !SignatureToDer(rs, der))
            return 0;
        const unsigned int capacity = *outLength;
        *outLength = unsigned(der.size());
        if (out == nullptr)
            return 1;
        if (capacity < der.size())
            return 0;
        std::memcpy(out, der.data(), der.size());
        return 1;
    });
}

} // extern "C"
