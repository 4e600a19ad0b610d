/*
 * Wraps an OpenSSL EVP_PKEY holding an RSA or SM2 key. It covers generation, import from raw
 * numbers or PEM, PEM export, signing, verification, encryption and decryption. Keys built from
 * raw numbers pass through FromParams, which writes them as PKCS#8 PEM and reads them back through
 * FromPem, so every import ends in FromPem's type and size checks. Owned with the Free deleter
 * gives scoped ownership of OpenSSL objects, and TwoCalls runs the query-size-then-fill protocol
 * of EVP_PKEY operations. SM2 signatures are converted between OpenSSL's DER and a 64-byte r||s,
 * and SM2 cipher text between DER and the C1||C2||C3 layout, by the small DER helpers here.
 */
#include "TokenKey.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <stdexcept>

namespace devsvc {

namespace {

// The width in bytes of SM2 coordinates, private scalars, r and s.
constexpr size_t kSm2Field = 32;

struct Free {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
    // Numbers are cleared on free because they may hold private key values.
    void operator()(BIGNUM* p) const { BN_clear_free(p); }
    void operator()(BN_CTX* p) const { BN_CTX_free(p); }
    void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
    void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
    void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
    void operator()(EC_GROUP* p) const { EC_GROUP_free(p); }
    void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

Owned<BIGNUM> Number(const Bytes& b)
{
    // Reads big-endian unsigned bytes; empty input yields zero, and allocation failure yields
    // null.
    return Owned<BIGNUM>(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr));
}

Bytes BigNumberParam(EVP_PKEY* key, const char* name)
{
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &raw) != 1)
        return {};
    Owned<BIGNUM> bn(raw);
    Bytes out(static_cast<size_t>(BN_num_bytes(bn.get())));
    BN_bn2bin(bn.get(), out.data());
    return out;
}

// Runs one EVP_PKEY operation (sign, encrypt, ...) with its two-call size protocol.
template <typename Op>
std::optional<Bytes> TwoCalls(EVP_PKEY_CTX* ctx, Op op, const Bytes& in)
{
    size_t length = 0;
    // The first call, with no output buffer, returns an upper bound on the size. The second may
    // report fewer bytes, hence the resize. On failure the buffer is cleansed, since it may hold
    // part of a plaintext.
    if (op(ctx, nullptr, &length, in.data(), in.size()) != 1)
        return std::nullopt;
    Bytes out(length);
    if (op(ctx, out.data(), &length, in.data(), in.size()) != 1) {
        OPENSSL_cleanse(out.data(), out.size());
        return std::nullopt;
    }
    out.resize(length);
    return out;
}

// r || s, 32 bytes each, from OpenSSL's DER signature.
std::optional<Bytes> RsFromDer(const Bytes& der)
{
    const unsigned char* p = der.data();
    Owned<ECDSA_SIG> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
    Bytes rs(2 * kSm2Field);
    // BN_bn2binpad returns -1 when a value needs more than 32 bytes, so an oversized r or s is
    // rejected; shorter ones are left-padded with zeros.
    if (!sig || BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), rs.data(), kSm2Field) != kSm2Field ||
        BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), rs.data() + kSm2Field, kSm2Field) != kSm2Field)
        return std::nullopt;
    return rs;
}

std::optional<TokenKey> FromParams(const char* type, OSSL_PARAM_BLD* build);

// The few DER pieces of OpenSSL's SM2 cipher text:
// SEQUENCE { INTEGER x, INTEGER y, OCTET STRING C3, OCTET STRING C2 }.
void PutLength(Bytes& out, size_t n)
{
    // DER definite length: short form below 128, 0x81 and one byte below 256, 0x82 and two bytes
    // for 256 to 65535. 200 gives 81 C8 and 300 gives 82 01 2C.
    if (n < 0x80) {
        out.push_back(static_cast<unsigned char>(n));
    } else if (n < 0x100) {
        out.push_back(0x81);
        out.push_back(static_cast<unsigned char>(n));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<unsigned char>(n >> 8));
        out.push_back(static_cast<unsigned char>(n));
    }
}

void PutTlv(Bytes& out, unsigned char tag, const Bytes& value)
{
    out.push_back(tag);
    PutLength(out, value.size());
    out.insert(out.end(), value.begin(), value.end());
}

Bytes DerInteger(const unsigned char* p, size_t n)
{
    size_t skip = 0;
    // Drops leading zero bytes but keeps at least one. A 00 is then prepended when the top bit is
    // set, so the INTEGER stays positive: 00 00 9A ... becomes 00 9A ..., and all zeros become a
    // single 00. n must be at least 1.
    while (skip + 1 < n && p[skip] == 0)
        ++skip;
    Bytes v(p + skip, p + n);
    if (v[0] & 0x80)
        v.insert(v.begin(), 0x00);
    return v;
}

// Reads one TLV at pos; false when malformed.
bool GetTlv(const Bytes& in, size_t& pos, unsigned char tag, Bytes& value)
{
    if (pos + 2 > in.size() || in[pos] != tag)
        return false;
    // A length byte with the top bit set gives the number of length bytes that follow, here 1 to
    // 3. For example, 30 81 95 means a 149-byte value. On failure pos may already have moved.
    size_t n = in[pos + 1];
    pos += 2;
    if (n & 0x80) {
        size_t count = n & 0x7F;
        if (count == 0 || count > 3 || pos + count > in.size())
            return false;
        n = 0;
        for (size_t i = 0; i < count; ++i)
            n = n << 8 | in[pos++];
    }
    if (pos + n > in.size())
        return false;
    value.assign(in.begin() + static_cast<long>(pos), in.begin() + static_cast<long>(pos + n));
    pos += n;
    return true;
}

bool FixedWidth(const Bytes& integer, Bytes& out)
{
    // Strips every leading zero, including DER's sign byte, then left-pads to 32 bytes. A 33-byte
    // 00||value fits, but more than 32 significant bytes is refused.
    size_t skip = 0;
    while (skip < integer.size() && integer[skip] == 0)
        ++skip;
    if (integer.size() - skip > kSm2Field)
        return false;
    out.insert(out.end(), kSm2Field - (integer.size() - skip), 0x00);
    out.insert(out.end(), integer.begin() + static_cast<long>(skip), integer.end());
    return true;
}

std::optional<Bytes> DerToC1C2C3(const Bytes& der)
{
    size_t pos = 0;
    Bytes body, x, y, c3, c2;
    if (!GetTlv(der, pos, 0x30, body))
        return std::nullopt;
    // pos restarts at 0 because the four fields are read from inside the SEQUENCE's body.
    pos = 0;
    if (!GetTlv(body, pos, 0x02, x) || !GetTlv(body, pos, 0x02, y) || !GetTlv(body, pos, 0x04, c3) ||
        !GetTlv(body, pos, 0x04, c2))
        return std::nullopt;
    // The output is 04 || x || y (65 bytes of C1), then C2, then the 32-byte C3; DER keeps C3
    // before C2.
    Bytes out{0x04};
    if (!FixedWidth(x, out) || !FixedWidth(y, out))
        return std::nullopt;
    out.insert(out.end(), c2.begin(), c2.end());
    out.insert(out.end(), c3.begin(), c3.end());
    return out;
}

std::optional<Bytes> C1C2C3ToDer(const Bytes& in)
{
    constexpr size_t kC1 = 1 + 2 * kSm2Field, kC3 = 32;
    // The input must be longer than 65 + 32 bytes, so that C2 has at least one byte. With 100
    // bytes, C2 is bytes 65 to 67 and C3 is the last 32.
    if (in.size() <= kC1 + kC3 || in[0] != 0x04)
        return std::nullopt;
    Bytes body;
    PutTlv(body, 0x02, DerInteger(in.data() + 1, kSm2Field));
    PutTlv(body, 0x02, DerInteger(in.data() + 1 + kSm2Field, kSm2Field));
    PutTlv(body, 0x04, Bytes(in.end() - kC3, in.end()));
    PutTlv(body, 0x04, Bytes(in.begin() + kC1, in.end() - kC3));
    Bytes der;
    PutTlv(der, 0x30, body);
    return der;
}

} // namespace

const char* const TokenKey::kSm2DefaultId = "1234567812345678";

// Copies of a TokenKey share one EVP_PKEY, which EVP_PKEY_free releases with the last copy.
TokenKey::TokenKey(EVP_PKEY* key, Kind kind) : m_key(key, EVP_PKEY_free), m_kind(kind) {}

TokenKey TokenKey::GenerateRsa(int bits)
{
    Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) != 1 ||
        EVP_PKEY_generate(ctx.get(), &key) != 1)
        throw std::runtime_error("cannot generate an RSA key");
    return TokenKey(key, Kind::Rsa);
}

TokenKey TokenKey::GenerateSm2()
{
    Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_generate(ctx.get(), &key) != 1)
        throw std::runtime_error("cannot generate an SM2 key");
    return TokenKey(key, Kind::Sm2);
}

namespace {

std::optional<TokenKey> FromParams(const char* type, OSSL_PARAM_BLD* build)
{
    Owned<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(build));
    Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    EVP_PKEY* key = nullptr;
    // The parameters must describe a full key pair.
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params.get()) != 1)
        return std::nullopt;
    // Through PEM, so that the key is exactly what the token will load again.
    Owned<BIO> bio(BIO_new(BIO_s_mem()));
    bool written = bio && PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    // The intermediate key is freed here, whether or not writing succeeded; the result is the key
    // read back from PEM. The PEM text holds the private key, so it is cleansed after reading.
    EVP_PKEY_free(key);
    if (!written)
        return std::nullopt;
    char* data = nullptr;
    long length = BIO_get_mem_data(bio.get(), &data);
    std::string pem(data, static_cast<size_t>(length));
    auto loaded = TokenKey::FromPem(pem);
    OPENSSL_cleanse(pem.data(), pem.size());
    return loaded;
}

} // namespace

// Derives n = pq, d = e^-1 mod (p-1)(q-1), dp = d mod (p-1), dq = d mod (q-1) and qinv = q^-1 mod
// p. With p = 61, q = 53, e = 17 this gives n = 3233, d = 2753, dp = 53, dq = 49 and qinv = 38,
// but n has only 12 bits and is then refused.
std::optional<TokenKey> TokenKey::RsaFromPrimes(const Bytes& p, const Bytes& q, const Bytes& e)
{
    Owned<BN_CTX> bnCtx(BN_CTX_new());
    Owned<BIGNUM> bp = Number(p), bq = Number(q), be = Number(e);
    Owned<BIGNUM> n(BN_new()), d(BN_new()), p1(BN_new()), q1(BN_new()), phi(BN_new()), dp(BN_new()), dq(BN_new()),
        qinv(BN_new());
    if (!bnCtx || !bp || !bq || !be || !n || !d || !p1 || !q1 || !phi || !dp || !dq || !qinv)
        return std::nullopt;
    // Zero, equal or non-prime factors are refused. The derivation below fails when e has no
    // inverse modulo (p-1)(q-1).
    if (BN_is_zero(bp.get()) || BN_is_zero(bq.get()) || BN_cmp(bp.get(), bq.get()) == 0 ||
        BN_check_prime(bp.get(), bnCtx.get(), nullptr) != 1 ||
        BN_check_prime(bq.get(), bnCtx.get(), nullptr) != 1)
        return std::nullopt;
    if (BN_mul(n.get(), bp.get(), bq.get(), bnCtx.get()) != 1 || BN_sub(p1.get(), bp.get(), BN_value_one()) != 1 ||
        BN_sub(q1.get(), bq.get(), BN_value_one()) != 1 || BN_mul(phi.get(), p1.get(), q1.get(), bnCtx.get()) != 1 ||
        BN_mod_inverse(d.get(), be.get(), phi.get(), bnCtx.get()) == nullptr ||
        BN_mod(dp.get(), d.get(), p1.get(), bnCtx.get()) != 1 || BN_mod(dq.get(), d.get(), q1.get(), bnCtx.get()) != 1 ||
        BN_mod_inverse(qinv.get(), bq.get(), bp.get(), bnCtx.get()) == nullptr)
        return std::nullopt;
    int bits = BN_num_bits(n.get());
    // Only 1024- and 2048-bit moduli are accepted, the same sizes FromPem accepts.
    if (bits != 1024 && bits != 2048)
        return std::nullopt;
    Owned<OSSL_PARAM_BLD> build(OSSL_PARAM_BLD_new());
    if (!build || OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, be.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_D, d.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, bp.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, bq.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv.get()) != 1)
        return std::nullopt;
    return FromParams("RSA", build.get());
}

std::optional<TokenKey> TokenKey::Sm2FromPrivate(const Bytes& d)
{
    // d must be exactly 32 bytes, counting leading zeros, and nonzero.
    if (d.size() != kSm2Field)
        return std::nullopt;
    Owned<BN_CTX> bnCtx(BN_CTX_new());
    Owned<EC_GROUP> group(EC_GROUP_new_by_curve_name(NID_sm2));
    Owned<BIGNUM> bd = Number(d);
    if (!bnCtx || !group || !bd || BN_is_zero(bd.get()))
        return std::nullopt;
    // d must lie in [1, n - 2] for SM2.
    Owned<BIGNUM> limit(BN_dup(EC_GROUP_get0_order(group.get())));
    if (!limit || BN_sub_word(limit.get(), 1) != 1 || BN_cmp(bd.get(), limit.get()) >= 0)
        return std::nullopt;
    Owned<EC_POINT> point(EC_POINT_new(group.get()));
    Bytes pub(1 + 2 * kSm2Field);
    // The public point d·G is encoded uncompressed; anything other than exactly 65 bytes is
    // refused.
    if (!point || EC_POINT_mul(group.get(), point.get(), bd.get(), nullptr, nullptr, bnCtx.get()) != 1 ||
        EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, pub.data(), pub.size(),
                           bnCtx.get()) != pub.size())
        return std::nullopt;
    Owned<OSSL_PARAM_BLD> build(OSSL_PARAM_BLD_new());
    if (!build || OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, SN_sm2, 0) != 1 ||
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_PRIV_KEY, bd.get()) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size()) != 1)
        return std::nullopt;
    return FromParams("SM2", build.get());
}

std::optional<TokenKey> TokenKey::FromPem(const std::string& pem)
{
    Owned<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio)
        return std::nullopt;
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
    if (key == nullptr)
        return std::nullopt;
    // RSA is kept only at 1024 or 2048 bits and SM2 at any size. Every other key is freed, and
    // nothing is returned.
    if (EVP_PKEY_is_a(key, "RSA") && (EVP_PKEY_get_bits(key) == 1024 || EVP_PKEY_get_bits(key) == 2048))
        return TokenKey(key, Kind::Rsa);
    if (EVP_PKEY_is_a(key, "SM2"))
        return TokenKey(key, Kind::Sm2);
    EVP_PKEY_free(key);
    return std::nullopt;
}

int TokenKey::Bits() const
{
    return EVP_PKEY_get_bits(m_key.get());
}

size_t TokenKey::SizeInBytes() const
{
    // Rounds bits up to bytes: 1024 gives 128, 2048 gives 256, and a 256-bit SM2 key gives 32.
    return static_cast<size_t>((Bits() + 7) / 8);
}

std::string TokenKey::PrivatePem() const
{
    Owned<BIO> bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), m_key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        throw std::runtime_error("cannot encode the key");
    char* data = nullptr;
    long length = BIO_get_mem_data(bio.get(), &data);
    std::string pem(data, static_cast<size_t>(length));
    // Once the text is copied out, the memory BIO's buffer is cleansed, since it holds the private
    // key.
    OPENSSL_cleanse(data, static_cast<size_t>(length));
    return pem;
}

Bytes TokenKey::PublicPart() const
{
    // For RSA this is the modulus in minimal bytes. For SM2 it is the 65-byte uncompressed point,
    // or empty when the key yields anything else.
    if (m_kind == Kind::Rsa)
        return BigNumberParam(m_key.get(), OSSL_PKEY_PARAM_RSA_N);
    Bytes point(1 + 2 * kSm2Field);
    size_t length = 0;
    if (EVP_PKEY_get_octet_string_param(m_key.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &length) != 1 ||
        length != point.size())
        return {};
    return point;
}

Bytes TokenKey::PublicExponent() const
{
    return m_kind == Kind::Rsa ? BigNumberParam(m_key.get(), OSSL_PKEY_PARAM_RSA_E) : Bytes{};
}

std::optional<Bytes> TokenKey::RsaSignBlock(const Bytes& block) const
{
    // PKCS#1 type 1 padding needs 11 bytes, so a 128-byte key signs at most 117 bytes. No digest
    // is set on the context, so the block is padded exactly as given.
    if (m_kind != Kind::Rsa || block.size() + 11 > SizeInBytes())
        return std::nullopt;
    Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, m_key.get(), nullptr));
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1)
        return std::nullopt;
    return TwoCalls(ctx.get(), EVP_PKEY_sign, block);
}

std::optional<Bytes> TokenKey::RsaRecover(const Bytes& signature) const
{
    // The signature must be exactly the key size. The padded block comes back unchecked, for the
    // caller to examine.
    if (m_kind != Kind::Rsa || signature.size() != SizeInBytes())
        return std::nullopt;
    Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, m_key.get(), nullptr));
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1)
        return std::nullopt;
    // Without padding, the public-key operation is the same whether it encrypts or recovers.
    return TwoCalls(ctx.get(), EVP_PKEY_encrypt, signature);
}

std::optional<Bytes> TokenKey::Sm2SignDigest(const Bytes& digest) const
{
    // The digest is signed exactly as given, with no SM3 or ID hashing applied here; the DER
    // result is then turned into r||s.
    if (m_kind != Kind::Sm2 || digest.empty())
        return std::nullopt;
    Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, m_key.get(), nullptr));
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1)
        return std::nullopt;
    auto der = TwoCalls(ctx.get(), EVP_PKEY_sign, digest);
    return der ? RsFromDer(*der) : std::nullopt;
}

std::optional<Bytes> TokenKey::Sm2SignMessage(const Bytes& message) const
{
    if (m_kind != Kind::Sm2)
        return std::nullopt;
    // The digest context only borrows ctx, so ctx must outlive it.
    Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, m_key.get(), nullptr));
    // md is declared after ctx, so it is destroyed first and never outlives the context it
    // borrows.
    Owned<EVP_MD_CTX> md(EVP_MD_CTX_new());
    // 16 is the length of kSm2DefaultId; the ID is set on ctx before ctx is attached to md.
    if (!md || !ctx || EVP_PKEY_CTX_set1_id(ctx.get(), kSm2DefaultId, 16) != 1)
        return std::nullopt;
    EVP_MD_CTX_set_pkey_ctx(md.get(), ctx.get());
    if (EVP_DigestSignInit_ex(md.get(), nullptr, "SM3", nullptr, nullptr, m_key.get(), nullptr) != 1 ||
        EVP_DigestSignUpdate(md.get(), message.data(), message.size()) != 1)
        return std::nullopt;
    size_t derLength = 0;
    // The same two-call size protocol as TwoCalls, here for the final digest-sign step.
    if (EVP_DigestSignFinal(md.get(), nullptr, &derLength) != 1)
        return std::nullopt;
    Bytes der(derLength);
    if (EVP_DigestSignFinal(md.get(), der.data(), &derLength) != 1)
        return std::nullopt;
    der.resize(derLength);
    return RsFromDer(der);
}

bool TokenKey::Sm2VerifyDigest(const Bytes& digest, const Bytes& rs) const
{
    if (m_kind != Kind::Sm2 || rs.size() != 2 * kSm2Field || digest.empty())
        return false;
    Owned<ECDSA_SIG> sig(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(rs.data(), kSm2Field, nullptr);
    BIGNUM* s = BN_bin2bn(rs.data() + kSm2Field, kSm2Field, nullptr);
    // ECDSA_SIG_set0 takes ownership of r and s only on success, so they are freed only on this
    // path; BN_free accepts nullptr.
    if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        return false;
    }
    unsigned char* der = nullptr;
    int derLength = i2d_ECDSA_SIG(sig.get(), &der);
    if (derLength <= 0)
        return false;
    Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, m_key.get(), nullptr));
    bool ok = ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
              EVP_PKEY_verify(ctx.get(), der, static_cast<size_t>(derLength), digest.data(), digest.size()) == 1;
    // i2d_ECDSA_SIG allocated der, so it is released with OPENSSL_free.
    OPENSSL_free(der);
    return ok;
}

std::optional<Bytes> TokenKey::Encrypt(const Bytes& plain) const
{
    Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, m_key.get(), nullptr));
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1)
        return std::nullopt;
    if (m_kind == Kind::Rsa) {
        // RSA uses PKCS#1 v1.5 type 2 padding, so the plaintext may be at most the key size less
        // 11 bytes.
        if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 || plain.size() + 11 > SizeInBytes())
            return std::nullopt;
        return TwoCalls(ctx.get(), EVP_PKEY_encrypt, plain);
    }
    if (plain.empty())
        return std::nullopt;
    auto der = TwoCalls(ctx.get(), EVP_PKEY_encrypt, plain);
    // Empty SM2 plaintext is refused before this. OpenSSL's DER cipher text is converted to
    // C1||C2||C3.
    return der ? DerToC1C2C3(*der) : std::nullopt;
}

std::optional<Bytes> TokenKey::Decrypt(const Bytes& cipher) const
{
    Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, m_key.get(), nullptr));
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1)
        return std::nullopt;
    if (m_kind == Kind::Rsa) {
        // RSA cipher text must be exactly the key size.
        if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 || cipher.size() != SizeInBytes())
            return std::nullopt;
        return TwoCalls(ctx.get(), EVP_PKEY_decrypt, cipher);
    }
    // SM2 input is rebuilt as DER first; input too short or not starting with 04 yields nothing.
    auto der = C1C2C3ToDer(cipher);
    return der ? TwoCalls(ctx.get(), EVP_PKEY_decrypt, *der) : std::nullopt;
}

} // namespace devsvc
