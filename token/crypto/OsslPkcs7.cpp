// PKCS#7 SignedData: packing a token signature, verifying signed
// transaction-data messages, certificate lookup in a certificate bag, and
// Base64 of large data.
#include "OsslPkcs7.h"
#include "OpensslPtr.h"
#include "OsslAlgorithms.h"
#include "KavixErrors.h"
#include "KeslMessage.h"
#include "ObjectIds.h"
#include "Pkcs7Verify.h"
#include "Sm2Key.h"
#include "SystemPaths.h"
#include "TokenTrace.h"
#include "Trace.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <sys/stat.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>

using Kavix::Ossl::Deleter;

namespace Kavix {
namespace Pkcs7 {
namespace {

using Pkcs7Ptr = std::unique_ptr<PKCS7, Deleter<PKCS7, PKCS7_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;

struct CertStackFree {
    void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
};
using SignerCerts = std::unique_ptr<STACK_OF(X509), CertStackFree>;

constexpr int kMaxTolerantDepth = 5;

// Without trusted roots of our own: any chain error is accepted up to depth 5,
// so the chain step only bounds the chain; the signatures are what is checked.
int TolerantChainCallback(int ok, X509_STORE_CTX* ctx)
{
    if (ok)
        return ok;
    if (X509_STORE_CTX_get_error_depth(ctx) <= kMaxTolerantDepth) {
        X509_STORE_CTX_set_error(ctx, X509_V_OK);
        return 1;
    }
    X509_STORE_CTX_set_error(ctx, X509_V_ERR_CERT_CHAIN_TOO_LONG);
    return 0;
}

bool FileExists(const std::string& path)
{
    struct stat st;
    return !path.empty() && stat(path.c_str(), &st) == 0;
}

StorePtr MakeStore(const std::string& caBundle, bool strict)
{
    StorePtr store(X509_STORE_new());
    if (!store)
        return nullptr;
    if (strict) {
        if (X509_STORE_load_file(store.get(), caBundle.c_str()) != 1)
            return nullptr;
        return store;
    }
    if (X509_STORE_set_default_paths(store.get()) != 1 || X509_STORE_add_lookup(store.get(), X509_LOOKUP_file()) == nullptr)
        return nullptr;
    X509_STORE_set_verify_cb(store.get(), TolerantChainCallback);
    return store;
}

bool ChainVerifies(X509_STORE* store, X509* signer, PKCS7* p7)
{
    StoreCtxPtr ctx(X509_STORE_CTX_new());
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store, signer, p7->d.sign->cert) != 1)
        return false;
    if (X509_STORE_CTX_set_default(ctx.get(), "smime_sign") != 1)
        return false;
    X509_STORE_CTX_set0_crls(ctx.get(), p7->d.sign->crl);
    return X509_verify_cert(ctx.get()) == 1;
}

const EVP_MD* SignerDigest(const PKCS7_SIGNER_INFO* si, bool& sm3)
{
    const ASN1_OBJECT* algorithm = nullptr;
    X509_ALGOR_get0(&algorithm, nullptr, nullptr, si->digest_alg);
    sm3 = algorithm != nullptr && OBJ_obj2nid(algorithm) == Gm::ObjectNid(Gm::GmObject::Sm3) &&
          OBJ_obj2nid(algorithm) != NID_undef;
    if (sm3)
        return Gm::Sm3Digest();
    return algorithm != nullptr ? EVP_get_digestbyobj(algorithm) : nullptr;
}

bool Digest(const EVP_MD* md, const unsigned char* data, size_t length, unsigned char* out, unsigned int& outLength)
{
    return EVP_Digest(data, length, out, &outLength, md, nullptr) == 1;
}

// SM2 signer: e = SM3(Z || content) with the default user ID.
bool VerifySm2Signer(PKCS7_SIGNER_INFO* si, X509* cert, const unsigned char* content, size_t length)
{
    unsigned char point[Gm::kPointBytes];
    if (!Gm::CertificateKeyPoint(X509_get0_pubkey(cert), point))
        return false;
    Gm::PkeyPtr key = Gm::PublicKey(point);
    unsigned char e[Gm::kFieldBytes];
    const auto* id = reinterpret_cast<const unsigned char*>(Gm::kDefaultUserId);
    return key && Gm::ComputeE(point, id, std::strlen(Gm::kDefaultUserId), content, length, e) &&
           Gm::VerifyDigest(key.get(), e, sizeof(e), ASN1_STRING_get0_data(si->enc_digest),
                            size_t(ASN1_STRING_length(si->enc_digest)));
}

// Binary content: OpenSSL's own signer check over the digest filters.
bool VerifyStandardSigner(PKCS7* p7, PKCS7_SIGNER_INFO* si, X509* cert)
{
    BioPtr chain(PKCS7_dataInit(p7, nullptr));
    if (!chain)
        return false;
    unsigned char buffer[4096];
    for (;;) {
        const int n = BIO_read(chain.get(), buffer, sizeof(buffer));
        if (n <= 0)
            break;
    }
    return PKCS7_signatureVerify(chain.get(), p7, si, cert) == 1;
}

// Text content with an RSA signer: the recovered block ends in
// digest(whole message) || digest(22 value).
bool VerifyTwoDigestSigner(PKCS7_SIGNER_INFO* si, X509* cert, const EVP_MD* md, const unsigned char* content,
                           size_t length)
{
    EVP_PKEY* key = X509_get0_pubkey(cert);
    if (md == nullptr || key == nullptr || !EVP_PKEY_is_a(key, "RSA"))
        return false;
    const unsigned char* whole = nullptr;
    const unsigned char* value22 = nullptr;
    size_t wholeLength = 0, length22 = 0;
    if (ParseTLV_KESL(content, length, &whole, &wholeLength, &value22, &length22) != 1)
        return false;

    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    const unsigned char* sig = ASN1_STRING_get0_data(si->enc_digest);
    const size_t sigLength = size_t(ASN1_STRING_length(si->enc_digest));
    size_t blockLength = 0;
    if (!ctx || EVP_PKEY_verify_recover_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1 ||
        EVP_PKEY_verify_recover(ctx.get(), nullptr, &blockLength, sig, sigLength) != 1)
        return false;
    Bytes block(blockLength);
    if (EVP_PKEY_verify_recover(ctx.get(), block.data(), &blockLength, sig, sigLength) != 1)
        return false;
    const int mdSize = EVP_MD_get_size(md);
    if (mdSize <= 0 || blockLength < 2 * size_t(mdSize))
        return false;
    const size_t l = size_t(mdSize);
    unsigned char d1[EVP_MAX_MD_SIZE], d2[EVP_MAX_MD_SIZE];
    unsigned int n1 = 0, n2 = 0;
    if (!Digest(md, whole, wholeLength, d1, n1) || !Digest(md, value22, length22, d2, n2) || n1 != l || n2 != l)
        return false;
    const unsigned char* tail = block.data() + blockLength - 2 * l;
    return CRYPTO_memcmp(tail, d1, l) == 0 && CRYPTO_memcmp(tail + l, d2, l) == 0;
}

bool ContentOf(PKCS7* p7, const unsigned char*& data, size_t& length)
{
    PKCS7* inner = p7->d.sign->contents;
    if (inner == nullptr || !PKCS7_type_is_data(inner) || inner->d.data == nullptr)
        return false; // detached, or not plain data
    data = ASN1_STRING_get0_data(inner->d.data);
    length = size_t(ASN1_STRING_length(inner->d.data));
    return true;
}

bool CheckSigner(PKCS7* p7, PKCS7_SIGNER_INFO* si, X509* cert, const unsigned char* content, size_t length,
                 TransactionValues& values)
{
    const bool binary = length >= 1 && content[0] == 0x11;
    const bool text = length >= 2 && content[0] == '1' && content[1] == '1';
    if (!binary && !text)
        return false;

    int kind = 0;
    unsigned char* value21 = nullptr;
    unsigned char* element22 = nullptr;
    size_t length21 = 0, size22 = 0;
    if (Drem::KESLTransDataParse(binary ? 1 : 0, content, length, &kind, &value21, &length21, &element22, &size22,
                                 nullptr) != 1)
        return false;
    const std::unique_ptr<unsigned char[]> own21(value21), own22(element22);
    const size_t head = binary ? Drem::kKeslBinaryHead : Drem::kKeslTextHead;
    values.value21.assign(value21, value21 + length21);
    values.value22.assign(element22 + head, element22 + size22);

    bool sm3 = false;
    const EVP_MD* md = SignerDigest(si, sm3);
    if (sm3)
        return VerifySm2Signer(si, cert, content, length);
    if (binary)
        return VerifyStandardSigner(p7, si, cert);
    return VerifyTwoDigestSigner(si, cert, md, content, length);
}

} // namespace

bool VerifySignedData(const unsigned char* der, size_t length, const std::string& caBundle, TransactionValues& values)
{
    values = TransactionValues();
    if (der == nullptr || length == 0 || length > LONG_MAX)
        return false;
    const unsigned char* p = der;
    Pkcs7Ptr p7(d2i_PKCS7(nullptr, &p, long(length)));
    if (!p7 || !PKCS7_type_is_signed(p7.get()) || p7->d.sign == nullptr)
        return false;
    Gm::OpenSSL_add_sm3_digest();

    const bool strict = FileExists(caBundle);
    StorePtr store = MakeStore(caBundle, strict);
    if (!store)
        return false;

    const unsigned char* content = nullptr;
    size_t contentLength = 0;
    if (!ContentOf(p7.get(), content, contentLength))
        return false;
    STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(p7.get());
    const int count = infos != nullptr ? sk_PKCS7_SIGNER_INFO_num(infos) : 0;
    if (count <= 0)
        return false;
    SignerCerts signers(PKCS7_get0_signers(p7.get(), nullptr, 0));
    if (!signers || sk_X509_num(signers.get()) != count)
        return false;
    for (int i = 0; i < count; ++i)
        if (!ChainVerifies(store.get(), sk_X509_value(signers.get(), i), p7.get()))
            return false;

    TransactionValues found;
    for (int i = 0; i < count; ++i)
        if (!CheckSigner(p7.get(), sk_PKCS7_SIGNER_INFO_value(infos, i), sk_X509_value(signers.get(), i), content,
                         contentLength, found))
            return false;
    values = std::move(found);
    return true;
}

bool DecodeBase64(const char* text, size_t length, Bytes& out)
{
    out.clear();
    if (text == nullptr)
        return false;
    std::string clean;
    clean.reserve(length);
    size_t padding = 0;
    for (size_t i = 0; i < length; ++i) {
        const char c = text[i];
        if (c == '\n' || c == '\r' || c == ' ' || c == '\t')
            continue;
        const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                              c == '/';
        if (c == '=')
            ++padding;
        else if (!alphabet || padding != 0)
            return false; // only padding may follow padding
        clean.push_back(c);
    }
    if (clean.empty() || clean.size() % 4 != 0 || padding > 2 || clean.size() > INT_MAX)
        return false;
    out.resize(clean.size() / 4 * 3);
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(clean.data()), int(clean.size()));
    if (n < 0 || size_t(n) != out.size())
        return false;
    out.resize(out.size() - padding);
    return true;
}

bool BuildSignedData(const unsigned char* certDer, size_t certLength, const unsigned char* signature,
                     size_t signatureLength, const unsigned char* content, size_t contentLength, int digestNid,
                     int signatureNid, Bytes& der)
{
    if (certDer == nullptr || signature == nullptr || certLength > INT_MAX || signatureLength > INT_MAX ||
        contentLength > INT_MAX)
        return false;
    const unsigned char* certEnd = certDer;
    X509Ptr cert(d2i_X509(nullptr, &certEnd, long(certLength)));
    Pkcs7Ptr p7(PKCS7_new());
    if (!cert || !p7 || PKCS7_set_type(p7.get(), NID_pkcs7_signed) != 1 ||
        PKCS7_content_new(p7.get(), NID_pkcs7_data) != 1)
        return false;
    const bool attached = content != nullptr && contentLength != 0;
    if (attached) {
        if (ASN1_OCTET_STRING_set(p7->d.sign->contents->d.data, content, int(contentLength)) != 1)
            return false;
    } else if (PKCS7_set_detached(p7.get(), 1) != 1) {
        return false;
    }
    if (PKCS7_add_certificate(p7.get(), cert.get()) != 1)
        return false;

    std::unique_ptr<PKCS7_SIGNER_INFO, Deleter<PKCS7_SIGNER_INFO, PKCS7_SIGNER_INFO_free>> si(PKCS7_SIGNER_INFO_new());
    ASN1_INTEGER* serial = si ? ASN1_INTEGER_dup(X509_get0_serialNumber(cert.get())) : nullptr;
    if (!si || serial == nullptr)
        return false;
    ASN1_INTEGER_free(si->issuer_and_serial->serial);
    si->issuer_and_serial->serial = serial;
    if (ASN1_INTEGER_set(si->version, 1) != 1 ||
        X509_NAME_set(&si->issuer_and_serial->issuer, X509_get_issuer_name(cert.get())) != 1 ||
        X509_ALGOR_set0(si->digest_alg, OBJ_nid2obj(digestNid), V_ASN1_NULL, nullptr) != 1 ||
        X509_ALGOR_set0(si->digest_enc_alg, OBJ_nid2obj(signatureNid), V_ASN1_NULL, nullptr) != 1 ||
        ASN1_OCTET_STRING_set(si->enc_digest, signature, int(signatureLength)) != 1)
        return false;
    if (PKCS7_add_signer(p7.get(), si.get()) != 1)
        return false;
    si.release(); // owned by p7 now

    const int length = i2d_PKCS7(p7.get(), nullptr);
    if (length <= 0)
        return false;
    der.assign(size_t(length), 0);
    unsigned char* p = der.data();
    return i2d_PKCS7(p7.get(), &p) == length;
}

std::string CaBundlePath()
{
    return std::string(ZEL::Paths::kAppDir) + OSSL_P7_CA_BUNDLE_NAME;
}

} // namespace Pkcs7
} // namespace Kavix

namespace {

using Kavix::Pkcs7::Bytes;

using Kavix::Pkcs7::Pkcs7Ptr;
using Kavix::Pkcs7::X509Ptr;

X509Ptr ParseCertificate(const unsigned char* der, unsigned int length)
{
    const unsigned char* p = der;
    return X509Ptr(d2i_X509(nullptr, &p, long(length)));
}

// The comparable key value of a certificate: RSA modulus (1024 or 2048 bits)
// or X || Y of an EC point; empty when it has none of these forms.
Bytes KeyValue(X509* cert)
{
    const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(cert);
    if (bits == nullptr)
        return {};
    const unsigned char* d = ASN1_STRING_get0_data(bits);
    const size_t n = size_t(ASN1_STRING_length(bits));
    static const unsigned char kRsa1024[] = {0x30, 0x81, 0x89, 0x02, 0x81, 0x81, 0x00};
    static const unsigned char kRsa2048[] = {0x30, 0x82, 0x01, 0x0A, 0x02, 0x82, 0x01, 0x01, 0x00};
    if (n >= sizeof(kRsa1024) + 128 && std::memcmp(d, kRsa1024, sizeof(kRsa1024)) == 0)
        return Bytes(d + sizeof(kRsa1024), d + sizeof(kRsa1024) + 128);
    if (n >= sizeof(kRsa2048) + 256 && std::memcmp(d, kRsa2048, sizeof(kRsa2048)) == 0)
        return Bytes(d + sizeof(kRsa2048), d + sizeof(kRsa2048) + 256);
    if (n >= 65 && d[0] == 0x04)
        return Bytes(d + 1, d + 65);
    return {};
}

bool KeyMatches(X509* cert, const unsigned char* key, unsigned int keyLength)
{
    const Bytes value = KeyValue(cert);
    return !value.empty() && value.size() == keyLength && std::memcmp(value.data(), key, keyLength) == 0;
}

// Copies bytes to a caller buffer of the given capacity; the length is always
// reported.
int Deliver(const unsigned char* data, size_t length, unsigned char* out, unsigned int* outLength)
{
    const unsigned int capacity = *outLength;
    *outLength = unsigned(length);
    if (out == nullptr)
        return 1;
    if (capacity < length)
        return 0;
    std::memcpy(out, data, length);
    return 1;
}

// One output of Ossl_PKCS7_Verify: value and a zero byte.
bool FitsOutput(const Bytes& value, const unsigned char* out, const unsigned int* length)
{
    if (out == nullptr)
        return true;
    return length != nullptr && value.size() < UINT32_MAX && *length >= value.size() + 1;
}

void WriteOutput(const Bytes& value, unsigned char* out, unsigned int* length)
{
    if (out != nullptr) {
        if (!value.empty())
            std::memcpy(out, value.data(), value.size());
        out[value.size()] = 0;
    }
    if (length != nullptr)
        *length = unsigned(value.size());
}

} // namespace

extern "C" {

ZEL_EXPORT int Ossl_PackP7(const unsigned char* cert, unsigned int certLength, const unsigned char* signature,
                           unsigned int signatureLength, unsigned char* out, unsigned int* outLength,
                           const unsigned char* content, unsigned int contentLength)
{
    return Kavix::Ossl::Guard(0, [&]() -> int {
        if (cert == nullptr || certLength == 0 || signature == nullptr || signatureLength == 0 ||
            outLength == nullptr || certLength > INT_MAX || signatureLength > INT_MAX || contentLength > INT_MAX ||
            (content == nullptr && contentLength != 0))
            return 0;
        Bytes der;
        if (!Kavix::Pkcs7::BuildSignedData(cert, certLength, signature, signatureLength, content, contentLength,
                                           NID_sha1, NID_rsaEncryption, der) ||
            der.size() > UINT32_MAX)
            return 0;
        return Deliver(der.data(), der.size(), out, outLength);
    });
}

ZEL_EXPORT int Ossl_PKCS7_Verify(const char* base64, unsigned char* value21, unsigned int* length21,
                                 unsigned char* value22, unsigned int* length22)
{
    return Kavix::Ossl::Guard(0, [&]() -> int {
        if (base64 == nullptr || base64[0] == '\0' || (value21 != nullptr && length21 == nullptr) ||
            (value22 != nullptr && length22 == nullptr))
            return 0;
        Bytes der;
        if (!Kavix::Pkcs7::DecodeBase64(base64, std::strlen(base64), der))
            return 0;
        Kavix::Pkcs7::TransactionValues values;
        if (!Kavix::Pkcs7::VerifySignedData(der.data(), der.size(), Kavix::Pkcs7::CaBundlePath(), values))
            return 0;
        const bool fits = FitsOutput(values.value21, value21, length21) && FitsOutput(values.value22, value22, length22);
        if (!fits) {
            WriteOutput(values.value21, nullptr, length21);
            WriteOutput(values.value22, nullptr, length22);
            return 0;
        }
        WriteOutput(values.value21, value21, length21);
        WriteOutput(values.value22, value22, length22);
        return 1;
    });
}

ZEL_EXPORT int Ossl_GetCertFromP7(const unsigned char* data, unsigned int dataLength, const unsigned char* key,
                                  unsigned int keyLength, unsigned char* cert, unsigned int* certLength)
{
    return Kavix::Ossl::Guard(0, [&]() -> int {
        if (data == nullptr || dataLength == 0 || dataLength > INT_MAX || key == nullptr || keyLength == 0 ||
            certLength == nullptr)
            return 0;
        const unsigned char* p = data;
        Pkcs7Ptr p7(d2i_PKCS7(nullptr, &p, long(dataLength)));
        if (p7) {
            STACK_OF(X509)* certs = nullptr;
            if (PKCS7_type_is_signed(p7.get()) && p7->d.sign != nullptr)
                certs = p7->d.sign->cert;
            else if (PKCS7_type_is_signedAndEnveloped(p7.get()) && p7->d.signed_and_enveloped != nullptr)
                certs = p7->d.signed_and_enveloped->cert;
            for (int i = 0; certs != nullptr && i < sk_X509_num(certs); ++i) {
                X509* c = sk_X509_value(certs, i);
                if (X509_NAME_cmp(X509_get_issuer_name(c), X509_get_subject_name(c)) == 0)
                    continue; // a root
                if (!KeyMatches(c, key, keyLength))
                    continue;
                const int length = i2d_X509(c, nullptr);
                if (length <= 0)
                    return 0;
                Bytes der(size_t(length), 0);
                unsigned char* q = der.data();
                if (i2d_X509(c, &q) != length)
                    return 0;
                return Deliver(der.data(), der.size(), cert, certLength);
            }
            return 0;
        }
        X509Ptr single = ParseCertificate(data, dataLength);
        if (!single || !KeyMatches(single.get(), key, keyLength))
            return 0;
        return Deliver(data, dataLength, cert, certLength);
    });
}

ZEL_EXPORT void Ossl_PKCS7_free(void* pointer)
{
    delete[] static_cast<unsigned char*>(pointer);
}

ZEL_EXPORT void Ossl_Base64_P7_FileData(const unsigned char* data, unsigned int length, unsigned char* out,
                                        unsigned int* outLength)
{
    Kavix::Ossl::Guard(0, [&]() -> int {
        if (outLength == nullptr)
            return 0;
        const unsigned int capacity = *outLength;
        if (data == nullptr && length != 0) {
            *outLength = 0;
            return 0;
        }
        // 48 input bytes make one line of 64 characters and "\n".
        const uint64_t full = length / 48, rest = length % 48;
        const uint64_t needed = full * 65 + (rest != 0 ? (rest + 2) / 3 * 4 + 1 : 0);
        if (needed > UINT32_MAX) {
            *outLength = 0;
            return 0;
        }
        *outLength = unsigned(needed);
        if (out == nullptr || capacity < needed)
            return 0;

        constexpr unsigned int kPiece = 51200;
        std::unique_ptr<EVP_ENCODE_CTX, Deleter<EVP_ENCODE_CTX, EVP_ENCODE_CTX_free>> ctx(EVP_ENCODE_CTX_new());
        if (!ctx) {
            *outLength = 0;
            return 0;
        }
        // Each piece is encoded into our own buffer and copied within bounds.
        Bytes piece(kPiece / 48 * 65 + 2 * 65 + 1);
        uint64_t written = 0;
        auto append = [&](int n) -> bool {
            if (n < 0 || written + uint64_t(n) > needed)
                return false;
            std::memcpy(out + written, piece.data(), size_t(n));
            written += uint64_t(n);
            return true;
        };
        EVP_EncodeInit(ctx.get());
        for (unsigned int done = 0; done < length;) {
            const unsigned int chunk = length - done < kPiece ? length - done : kPiece;
            int n = 0;
            if (EVP_EncodeUpdate(ctx.get(), piece.data(), &n, data + done, int(chunk)) != 1 || !append(n)) {
                *outLength = 0;
                return 0;
            }
            done += chunk;
        }
        int n = 0;
        EVP_EncodeFinal(ctx.get(), piece.data(), &n);
        if (!append(n) || written != needed)
            *outLength = 0;
        return 0;
    });
}

ZEL_EXPORT unsigned long P11_TOKEN_SignPKCS7(const unsigned char* a, unsigned long aLength, const unsigned char* b,
                                             unsigned long bLength, const unsigned char* c, unsigned long cLength,
                                             unsigned char* out, unsigned long* outLength)
{
    return Kavix::Ossl::Guard<unsigned long>(Kavix::KAVIX_ERR_FAILED, [&]() -> unsigned long {
        ZEL::CTrace trace(__FILE__, __LINE__, Kavix::TokenTrace());
        trace.Entry(ZEL::TRACE_LEVEL_INFO, "P11_TOKEN_SignPKCS7");
        trace.SetErrorNo(uint32_t(Kavix::KAVIX_ERR_FAILED));
        if (outLength == nullptr)
            return Kavix::KAVIX_ERR_FAILED;
        if (aLength > UINT32_MAX || bLength > UINT32_MAX || cLength > UINT32_MAX) {
            trace("length does not fit 32 bits");
            *outLength = 0;
            return Kavix::KAVIX_ERR_FAILED;
        }
        unsigned int length = *outLength > UINT32_MAX ? UINT32_MAX : unsigned(*outLength);
        const int ok = Ossl_PackP7(a, unsigned(aLength), b, unsigned(bLength), out, &length, c, unsigned(cLength));
        *outLength = length;
        if (ok != 1)
            return Kavix::KAVIX_ERR_FAILED;
        trace.SetErrorNo(0);
        return 0;
    });
}

} // extern "C"
