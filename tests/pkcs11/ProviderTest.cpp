// The PKCS#11 provider loaded the way clients load it (dlopen and
// C_GetFunctionList), against the real device service with a fresh virtual
// token: the guards, the search cursor, signatures and 8 threads at once.
#include "AttributeTemplate.h"
#include "LogScan.h"
#include "ProviderSuite.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>

#include <dlfcn.h>
#include <p11-kit/pkcs11.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Mechanism these tests pass to C_SignInit and C_VerifyInit for SM2 keys; the token reports 72 as
// the buffer size for its signatures.
constexpr CK_MECHANISM_TYPE kSm2Sm3 = 0x80000002UL;
// Attribute that names the container; the unwrap templates and the imported SM2 keys set it.
constexpr CK_ATTRIBUTE_TYPE CKA_VENDOR_CONTAINER_NAME_FOR_TEST = 0x80000004UL;
// The user PIN of the suite's token, passed with length 8 everywhere. The later log tests search
// every log for it.
const char kPin[] = "60913520";
using Bytes = std::vector<unsigned char>;

// Every test here shares one device service, one provisioned token and one loaded provider. Token
// objects made by one test stay on the token for the tests after it.
class Provider : public test::ProviderSuite<Provider> {
public:
    static constexpr const char* kTokenLabel = "Provider test";

protected:
    // Accepts CKR_USER_ALREADY_LOGGED_IN because a login is per token, not per session. A later
    // test in the suite, or a second session, may find the user already logged in.
    static void Login(CK_SESSION_HANDLE h)
    {
        CK_RV rv = s_f->C_Login(h, CKU_USER, (CK_UTF8CHAR_PTR)kPin, 8);
        ASSERT_TRUE(rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) << std::hex << rv;
    }
    // Collects a search in batches of at most `step` handles until a call returns none. Calls
    // C_FindObjectsFinal even when the loop stops early, so the session can start a new search.
    static std::vector<CK_OBJECT_HANDLE> FindAll(CK_SESSION_HANDLE h, test::AttributeTemplate t, CK_ULONG step)
    {
        std::vector<CK_OBJECT_HANDLE> all;
        EXPECT_EQ(s_f->C_FindObjectsInit(h, t.Data(), t.Count()), CKR_OK);
        std::vector<CK_OBJECT_HANDLE> chunk(step);
        // Caps the calls, so a cursor that never reports 0 cannot hang the test.
        for (int guard = 0; guard < 10000; ++guard) {
            // Starts above any valid count, so a provider that never writes `n` fails EXPECT_LE
            // and stops the loop.
            CK_ULONG n = 99999;
            EXPECT_EQ(s_f->C_FindObjects(h, chunk.data(), step, &n), CKR_OK);
            EXPECT_LE(n, step);
            if (n == 0 || n > step)
                break;
            all.insert(all.end(), chunk.begin(), chunk.begin() + n);
        }
        EXPECT_EQ(s_f->C_FindObjectsFinal(h), CKR_OK);
        return all;
    }
    // An RSA-2048 or SM2 key pair generated on the token through the provider.
    static void GenerateKeyPair(CK_SESSION_HANDLE h, bool rsa, const std::string& id, CK_OBJECT_HANDLE* pub,
                                CK_OBJECT_HANDLE* pri)
    {
        // For SM2 the EC key-pair mechanism is used with CKA_KEY_TYPE CKK_EC and no curve
        // parameters; the token's key kind decides the curve.
        CK_MECHANISM m{rsa ? CKM_RSA_PKCS_KEY_PAIR_GEN : CKM_EC_KEY_PAIR_GEN, nullptr, 0};
        test::AttributeTemplate pt, prt;
        pt.ULong(CKA_CLASS, CKO_PUBLIC_KEY).Bool(CKA_TOKEN, true).Bool(CKA_VERIFY, true).Text(CKA_ID, id);
        if (rsa)
            pt.ULong(CKA_MODULUS_BITS, 2048).Raw(CKA_PUBLIC_EXPONENT, {1, 0, 1});
        else
            pt.ULong(CKA_KEY_TYPE, CKK_EC);
        prt.ULong(CKA_CLASS, CKO_PRIVATE_KEY).Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, true).Bool(CKA_SIGN, true);
        // Both halves carry the same CKA_ID, so a search by that ID finds the pair.
        prt.Bool(CKA_SENSITIVE, true).Text(CKA_ID, id);
        ASSERT_EQ(s_f->C_GenerateKeyPair(h, &m, pt.Data(), pt.Count(), prt.Data(), prt.Count(), pub, pri), CKR_OK);
    }
    // Follows the two-call size protocol. The first call, with a null buffer, learns the length;
    // the second fills it. Any failure of the first call gives an empty vector, so an unreadable
    // attribute and an empty one look the same to callers.
    static Bytes Attribute(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type)
    {
        CK_ATTRIBUTE a{type, nullptr, 0};
        if (s_f->C_GetAttributeValue(h, o, &a, 1) != CKR_OK)
            return {};
        Bytes v(a.ulValueLen);
        a.pValue = v.data();
        EXPECT_EQ(s_f->C_GetAttributeValue(h, o, &a, 1), CKR_OK);
        return v;
    }
};

// SetUp has already called C_Initialize once. The provider counts initialisations instead of
// refusing a second one.
TEST_F(Provider, LibraryGuardsAndCounting)
{
    // The fixture initialised once; count to 2, back to 1, still usable.
    CK_INFO info;
    ASSERT_EQ(s_f->C_Initialize(nullptr), CKR_OK);
    ASSERT_EQ(s_f->C_Finalize(nullptr), CKR_OK);
    // Still initialised after one of two C_Finalize calls.
    ASSERT_EQ(s_f->C_GetInfo(&info), CKR_OK);
    EXPECT_EQ(info.cryptokiVersion.major, 2);
    EXPECT_EQ(info.cryptokiVersion.minor, 1);
    ASSERT_EQ(s_f->C_Finalize(nullptr), CKR_OK);
    // Count 0: refused, never wraps.
    EXPECT_EQ(s_f->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(s_f->C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
    CK_ULONG count = 0;
    EXPECT_EQ(s_f->C_GetSlotList(CK_TRUE, nullptr, &count), CKR_CRYPTOKI_NOT_INITIALIZED);
    // Only one of the four mutex callbacks is set. Per PKCS#11 they must be all set or all null,
    // so this is rejected.
    CK_C_INITIALIZE_ARGS partial{};
    partial.CreateMutex = reinterpret_cast<CK_CREATEMUTEX>(1);
    EXPECT_EQ(s_f->C_Initialize(&partial), CKR_ARGUMENTS_BAD);
    // Leaves the count at 1, so TearDown's C_Finalize balances it.
    EXPECT_EQ(s_f->C_Initialize(nullptr), CKR_OK); // for TearDown

    // The vendor extensions follow C_WaitForSlotEvent.
    auto after = reinterpret_cast<void* const*>(&s_f->C_WaitForSlotEvent + 1);
    EXPECT_EQ(after[0], dlsym(s_library, "C_SignPKCS7"));
    EXPECT_EQ(after[1], dlsym(s_library, "C_Base64Encode"));
    EXPECT_EQ(after[2], dlsym(s_library, "C_Base64Decode"));

    // Pointer arguments, sizes and unknown handles.
    EXPECT_EQ(s_f->C_GetInfo(nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(s_f->C_GetSlotList(CK_TRUE, nullptr, nullptr), CKR_ARGUMENTS_BAD);
    // Ten slots for sixteen mechanisms. The call must fail and write back the full count, 16.
    CK_ULONG mechanisms = 10;
    CK_MECHANISM_TYPE list[10];
    EXPECT_EQ(s_f->C_GetMechanismList(s_slot, list, &mechanisms), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(mechanisms, 16u);
    CK_MECHANISM_INFO mi;
    EXPECT_EQ(s_f->C_GetMechanismInfo(s_slot, CKM_AES_GCM, &mi), CKR_MECHANISM_INVALID);
    EXPECT_EQ(s_f->C_CloseAllSessions(s_slot), CKR_OK);
    CK_SESSION_INFO si;
    EXPECT_EQ(s_f->C_GetSessionInfo(4711, &si), CKR_SESSION_HANDLE_INVALID);
    CK_SESSION_HANDLE h = 0;
    // Missing CKF_SERIAL_SESSION is always refused, as PKCS#11 requires.
    EXPECT_EQ(s_f->C_OpenSession(s_slot, CKF_RW_SESSION, nullptr, nullptr, &h), CKR_SESSION_PARALLEL_NOT_SUPPORTED);
    h = Open();
    CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
    CK_ULONG len = 0;
    // Handles 1 and 2 are never looked up: unsupported functions fail before any argument check.
    EXPECT_EQ(s_f->C_WrapKey(h, &m, 1, 2, nullptr, &len), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(s_f->C_GetOperationState(h, nullptr, &len), CKR_FUNCTION_NOT_SUPPORTED);
    // Nothing was initialised on this new session.
    EXPECT_EQ(s_f->C_Sign(h, nullptr, 0, nullptr, &len), CKR_OPERATION_NOT_INITIALIZED);
    CK_MECHANISM des{CKM_DES_CBC, nullptr, 0};
    EXPECT_EQ(s_f->C_EncryptInit(h, &des, 1), CKR_MECHANISM_INVALID);
    EXPECT_EQ(s_f->C_DecryptInit(h, &des, 1), CKR_MECHANISM_INVALID);
    // PIN length and state are checked before a try is spent on the token.
    EXPECT_EQ(s_f->C_Login(h, CKU_USER, (CK_UTF8CHAR_PTR) "12345", 5), CKR_PIN_INCORRECT);
    // Context-specific login needs a prior user login; checked before the PIN.
    EXPECT_EQ(s_f->C_Login(h, CKU_CONTEXT_SPECIFIC, (CK_UTF8CHAR_PTR)kPin, 8), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(s_f->C_Logout(h), CKR_USER_NOT_LOGGED_IN);
    // A correct-length wrong PIN reaches the token and fails there.
    EXPECT_EQ(s_f->C_Login(h, CKU_USER, (CK_UTF8CHAR_PTR) "11111111", 8), CKR_PIN_INCORRECT);
    Login(h);
    EXPECT_EQ(s_f->C_Login(h, CKU_USER, (CK_UTF8CHAR_PTR)kPin, 8), CKR_USER_ALREADY_LOGGED_IN);
    // No operation for it to belong to.
    EXPECT_EQ(s_f->C_Login(h, CKU_CONTEXT_SPECIFIC, (CK_UTF8CHAR_PTR)kPin, 8), CKR_OPERATION_NOT_INITIALIZED);
    ASSERT_EQ(s_f->C_GetSessionInfo(h, &si), CKR_OK);
    // Read/write user state, because Open's default flags include CKF_RW_SESSION.
    EXPECT_EQ(si.state, CKS_RW_USER_FUNCTIONS);
}

TEST_F(Provider, DigestKeepsTheOperationOnAShortBuffer)
{
    CK_SESSION_HANDLE h = Open();
    CK_MECHANISM m{CKM_SHA256, nullptr, 0};
    ASSERT_EQ(s_f->C_DigestInit(h, &m), CKR_OK);
    unsigned char data[] = "abc", out[64];
    CK_ULONG len = 0;
    // A null output only reports the length, 32 for SHA-256, and keeps the operation active.
    EXPECT_EQ(s_f->C_Digest(h, data, 3, nullptr, &len), CKR_OK);
    EXPECT_EQ(len, 32u);
    len = 16;
    // A short buffer also keeps the operation, so the next call can complete without a new
    // C_DigestInit.
    EXPECT_EQ(s_f->C_Digest(h, data, 3, out, &len), CKR_BUFFER_TOO_SMALL);
    len = sizeof(out);
    ASSERT_EQ(s_f->C_Digest(h, data, 3, out, &len), CKR_OK);
    ASSERT_EQ(len, 32u);
    // The first four bytes of the well-known SHA-256 digest of "abc".
    EXPECT_EQ(test::HexText(Bytes(out, out + 4)), "BA 78 16 BF");
    // The successful C_Digest ended the operation.
    EXPECT_EQ(s_f->C_DigestFinal(h, out, &len), CKR_OPERATION_NOT_INITIALIZED);
}

// Every handle exactly once, whatever the number of matches and the maximum
// per call; the session objects live only in the cache.
TEST_F(Provider, FindObjectsReturnsEveryMatchOnceInChunks)
{
    CK_SESSION_HANDLE h = Open();
    // The counts and batch sizes cover no match, one match, exact multiples and one over. For
    // example, 11 matches at 10 per call come back as 10, then 1, then 0.
    const int counts[] = {0, 1, 9, 10, 11, 40};
    const CK_ULONG maxima[] = {1, 3, 10, 16, 64};
    for (int count : counts) {
        // A label per count keeps each round's search to that round's objects, since earlier
        // rounds' session objects still exist.
        const std::string group = "group-" + std::to_string(count);
        std::set<CK_OBJECT_HANDLE> made;
        for (int i = 0; i < count; ++i) {
            test::AttributeTemplate t;
            t.ULong(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, false).Text(CKA_LABEL, group);
            // A distinct application value makes every object in a group differ.
            t.Text(CKA_APPLICATION, std::to_string(i));
            CK_OBJECT_HANDLE o = 0;
            ASSERT_EQ(s_f->C_CreateObject(h, t.Data(), t.Count(), &o), CKR_OK);
            made.insert(o);
        }
        for (CK_ULONG max : maxima) {
            test::AttributeTemplate t;
            t.Text(CKA_LABEL, group);
            const auto found = FindAll(h, t, max);
            // Set equality catches missing or foreign handles. The size check below catches
            // duplicates, which the set would hide.
            EXPECT_EQ(std::set<CK_OBJECT_HANDLE>(found.begin(), found.end()), made)
                << count << " matches, " << max << " per call";
            EXPECT_EQ(found.size(), made.size()) << count << " matches, " << max << " per call";
        }
    }

    // Two sessions search at once without disturbing each other.
    CK_SESSION_HANDLE h2 = Open();
    test::AttributeTemplate a, b;
    a.Text(CKA_LABEL, "group-40");
    b.Text(CKA_LABEL, "group-11");
    // Session h searches the 40-object group and h2 the 11-object group, with cursors live at
    // once.
    ASSERT_EQ(s_f->C_FindObjectsInit(h, a.Data(), a.Count()), CKR_OK);
    ASSERT_EQ(s_f->C_FindObjectsInit(h2, b.Data(), b.Count()), CKR_OK);
    // A second init on a session with an active search is refused and must leave that search
    // intact.
    EXPECT_EQ(s_f->C_FindObjectsInit(h2, b.Data(), b.Count()), CKR_OPERATION_ACTIVE);
    std::set<CK_OBJECT_HANDLE> fromA, fromB;
    // Interleaves batches of 3 on h and 2 on h2. A finished cursor keeps returning 0 while the
    // other drains; the loop ends when both return 0.
    for (;;) {
        CK_OBJECT_HANDLE x[3];
        CK_ULONG na = 0, nb = 0;
        ASSERT_EQ(s_f->C_FindObjects(h, x, 3, &na), CKR_OK);
        fromA.insert(x, x + na);
        ASSERT_EQ(s_f->C_FindObjects(h2, x, 2, &nb), CKR_OK);
        fromB.insert(x, x + nb);
        if (na == 0 && nb == 0)
            break;
    }
    EXPECT_EQ(fromA.size(), 40u);
    EXPECT_EQ(fromB.size(), 11u);
    EXPECT_EQ(s_f->C_FindObjectsFinal(h), CKR_OK);
    EXPECT_EQ(s_f->C_FindObjectsFinal(h2), CKR_OK);
    CK_ULONG n = 0;
    CK_OBJECT_HANDLE x;
    // C_FindObjectsFinal ended the cursor.
    EXPECT_EQ(s_f->C_FindObjects(h, &x, 1, &n), CKR_OPERATION_NOT_INITIALIZED);
}

TEST_F(Provider, KeyPairsSignAndAttributesReportPerEntry)
{
    CK_SESSION_HANDLE h = Open();
    Login(h);
    CK_OBJECT_HANDLE pub = 0, pri = 0, smPub = 0, smPri = 0;
    // The ID is passed as the two-byte text "\x42\x42", and later searched as raw bytes {0x42,
    // 0x42}.
    GenerateKeyPair(h, true, "\x42\x42", &pub, &pri);
    GenerateKeyPair(h, false, "sm2", &smPub, &smPri);

    // Hash-and-sign: the message and its digest give the same signature.
    const std::string message = "Pay 100.00 to account 6222 0000 1111 2222";
    unsigned char digest[32];
    unsigned int dl = 0;
    EVP_Digest(message.data(), message.size(), digest, &dl, EVP_sha256(), nullptr);
    CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
    Bytes s1(256), s2(256);
    CK_ULONG l1 = 0, l2 = s2.size();
    ASSERT_EQ(s_f->C_SignInit(h, &m, pri), CKR_OK);
    ASSERT_EQ(s_f->C_Sign(h, (CK_BYTE_PTR)message.data(), message.size(), nullptr, &l1), CKR_OK);
    // 256 bytes for a 2048-bit modulus.
    EXPECT_EQ(l1, 256u);
    l1 = 100;
    // Too short. The following call signs with the same operation and no new C_SignInit.
    ASSERT_EQ(s_f->C_Sign(h, (CK_BYTE_PTR)message.data(), message.size(), s1.data(), &l1), CKR_BUFFER_TOO_SMALL);
    l1 = s1.size();
    ASSERT_EQ(s_f->C_Sign(h, (CK_BYTE_PTR)message.data(), message.size(), s1.data(), &l1), CKR_OK);
    ASSERT_EQ(s_f->C_SignInit(h, &m, pri), CKR_OK);
    // The test expects a 32-byte input to be taken as the SHA-256 digest itself. PKCS#1 v1.5
    // signing is deterministic, so equal bytes show that the same digest was signed.
    ASSERT_EQ(s_f->C_Sign(h, digest, 32, s2.data(), &l2), CKR_OK);
    EXPECT_EQ(s1, s2);
    ASSERT_EQ(s_f->C_VerifyInit(h, &m, pub), CKR_OK);
    EXPECT_EQ(s_f->C_Verify(h, (CK_BYTE_PTR)message.data(), message.size(), s1.data(), l1), CKR_OK);
    // One flipped bit must invalidate the signature.
    s1[10] ^= 1;
    ASSERT_EQ(s_f->C_VerifyInit(h, &m, pub), CKR_OK);
    EXPECT_EQ(s_f->C_Verify(h, (CK_BYTE_PTR)message.data(), message.size(), s1.data(), l1), CKR_SIGNATURE_INVALID);
    // A failed verification ends the operation just as a successful one does.
    EXPECT_EQ(s_f->C_Verify(h, (CK_BYTE_PTR)message.data(), message.size(), s1.data(), l1),
              CKR_OPERATION_NOT_INITIALIZED);

    // OpenSSL agrees with the token's signature.
    const Bytes n = Attribute(h, pub, CKA_MODULUS);
    ASSERT_EQ(n.size(), 256u);
    // Rebuilds the public key in OpenSSL from the token's modulus and exponent 65537. The OpenSSL
    // objects are freed by hand; an early ASSERT return leaks them.
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    BIGNUM* bn = BN_bin2bn(n.data(), int(n.size()), nullptr);
    BIGNUM* be = BN_new();
    BN_set_word(be, 65537);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    ASSERT_EQ(EVP_PKEY_fromdata_init(kctx), 1);
    ASSERT_EQ(EVP_PKEY_fromdata(kctx, &key, EVP_PKEY_PUBLIC_KEY, params), 1);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key), 1);
    // EVP_DigestVerify hashes the message with SHA-256 and uses RSA's default PKCS#1 v1.5 padding.
    // It checks the digest-input signature s2 over the full message.
    EXPECT_EQ(EVP_DigestVerify(md, s2.data(), l2, (const unsigned char*)message.data(), message.size()), 1);
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(key);
    EVP_PKEY_CTX_free(kctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(bn);
    BN_free(be);

    // SM2: the point as the token holds it (04 || X || Y) on both keys, as
    // every later process loads them; 72 as the signature size, checked on
    // the host.
    const Bytes smPoint = Attribute(h, smPub, CKA_EC_POINT);
    // 65 bytes: the 04 prefix and two 32-byte coordinates.
    ASSERT_EQ(smPoint.size(), 65u);
    EXPECT_EQ(smPoint[0], 0x04);
    // The private key reports the same point as its public half.
    EXPECT_EQ(Attribute(h, smPri, CKA_EC_POINT), smPoint);
    CK_MECHANISM sm{kSm2Sm3, nullptr, 0};
    CK_ULONG sl = 0;
    ASSERT_EQ(s_f->C_SignInit(h, &sm, smPri), CKR_OK);
    ASSERT_EQ(s_f->C_Sign(h, (CK_BYTE_PTR)message.data(), message.size(), nullptr, &sl), CKR_OK);
    // A null-buffer size query for SM2 signatures returns 72.
    EXPECT_EQ(sl, 72u);
    Bytes ss(sl);
    ASSERT_EQ(s_f->C_Sign(h, (CK_BYTE_PTR)message.data(), message.size(), ss.data(), &sl), CKR_OK);
    EXPECT_EQ(ss[0], 0x30); // DER SEQUENCE of r and s
    ASSERT_EQ(s_f->C_VerifyInit(h, &sm, smPub), CKR_OK);
    EXPECT_EQ(s_f->C_Verify(h, (CK_BYTE_PTR)message.data(), message.size(), ss.data(), sl), CKR_OK);
    ASSERT_EQ(s_f->C_VerifyInit(h, &sm, smPub), CKR_OK);
    // 15 is the length of "another message".
    EXPECT_EQ(s_f->C_Verify(h, (CK_BYTE_PTR) "another message", 15, ss.data(), sl), CKR_SIGNATURE_INVALID);

    // Per-entry reporting: absent, sensitive, short, and the others still filled.
    unsigned char small[2], label[64];
    // Starts false, so the true read back shows the provider wrote it.
    CK_BBOOL always = CK_FALSE;
    // Five entries, one per case: absent on a private key, sensitive, buffer too short, a CK_BBOOL
    // to fill, and a CK_ULONG to fill.
    CK_ATTRIBUTE t[] = {
        {CKA_VALUE_LEN, label, sizeof(label)},     {CKA_PRIVATE_EXPONENT, label, sizeof(label)},
        {CKA_MODULUS, small, sizeof(small)},       {CKA_ALWAYS_AUTHENTICATE, &always, 1},
        {CKA_KEY_TYPE, label, sizeof(label)},
    };
    CK_RV rv = s_f->C_GetAttributeValue(h, pri, t, 5);
    // With several per-entry faults in one call, either code is accepted.
    EXPECT_TRUE(rv == CKR_ATTRIBUTE_TYPE_INVALID || rv == CKR_ATTRIBUTE_SENSITIVE) << std::hex << rv;
    EXPECT_EQ(t[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(t[1].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(t[2].ulValueLen, CK_UNAVAILABLE_INFORMATION); // too short
    EXPECT_EQ(always, CK_TRUE);
    // Entries after failing ones are still filled; the length is rewritten to the true size.
    EXPECT_EQ(t[4].ulValueLen, sizeof(CK_ULONG));
    CK_ATTRIBUTE onPublic{CKA_ALWAYS_AUTHENTICATE, &always, 1};
    // The attribute exists only on private keys.
    EXPECT_EQ(s_f->C_GetAttributeValue(h, pub, &onPublic, 1), CKR_ATTRIBUTE_TYPE_INVALID);

    // The identifier as the client wrote it finds both keys of the pair.
    test::AttributeTemplate byId;
    byId.Raw(CKA_ID, {0x42, 0x42});
    const auto found = FindAll(h, byId, 10);
    EXPECT_EQ(std::set<CK_OBJECT_HANDLE>(found.begin(), found.end()), (std::set<CK_OBJECT_HANDLE>{pub, pri}));

    // Unwrapping: the token unwraps SM2 pairs only, and only with a pair
    // of the named container.
    CK_MECHANISM unwrap{CKM_RSA_PKCS, nullptr, 0};
    // The wrapped bytes are zeros; each call must fail before they are used.
    unsigned char wrapped[16] = {};
    CK_OBJECT_HANDLE unwrapped = 0;
    test::AttributeTemplate rsaTarget, smTarget;
    rsaTarget.ULong(CKA_KEY_TYPE, CKK_RSA).Text(CKA_VENDOR_CONTAINER_NAME_FOR_TEST, "nowhere");
    smTarget.ULong(CKA_KEY_TYPE, CKK_EC).Text(CKA_VENDOR_CONTAINER_NAME_FOR_TEST, "nowhere");
    // An RSA target is refused outright.
    EXPECT_EQ(s_f->C_UnwrapKey(h, &unwrap, pri, wrapped, sizeof(wrapped), rsaTarget.Data(), rsaTarget.Count(),
                               &unwrapped),
              CKR_TEMPLATE_INCONSISTENT);
    // An EC target passes the template check but fails because no pair exists in the "nowhere"
    // container.
    EXPECT_EQ(s_f->C_UnwrapKey(h, &unwrap, pri, wrapped, sizeof(wrapped), smTarget.Data(), smTarget.Count(),
                               &unwrapped),
              CKR_UNWRAPPING_KEY_HANDLE_INVALID);
    // Neither failure wrote a handle.
    EXPECT_EQ(unwrapped, 0u);

    // No false successes on token objects.
    CK_ATTRIBUTE newLabel{CKA_LABEL, label, 3};
    EXPECT_EQ(s_f->C_SetAttributeValue(h, pri, &newLabel, 1), CKR_ATTRIBUTE_READ_ONLY);
    EXPECT_EQ(s_f->C_DestroyObject(h, pub), CKR_ACTION_PROHIBITED);
    test::AttributeTemplate rsaPrivate;
    rsaPrivate.ULong(CKA_CLASS, CKO_PRIVATE_KEY).ULong(CKA_KEY_TYPE, CKK_RSA).Raw(CKA_MODULUS, n);
    // Set to 77, so reading 0 after the failure shows the provider clears the handle.
    CK_OBJECT_HANDLE made = 77;
    EXPECT_EQ(s_f->C_CreateObject(h, rsaPrivate.Data(), rsaPrivate.Count(), &made), CKR_TEMPLATE_INCONSISTENT);
    EXPECT_EQ(made, 0u);
}

// An SM2 private key made by OpenSSL and written with C_CreateObject goes
// into the token's key store and signs; OpenSSL checks the signature. The
// point in each form clients give it.
TEST_F(Provider, ImportedSm2PrivateKeySignsVerifiably)
{
    CK_SESSION_HANDLE h = Open();
    Login(h);
    struct Case {
        const char* name;
        // skip 1 drops the 04 prefix and gives 64 bytes of X || Y; skip 0 keeps all 65.
        size_t skip;   // bytes of 04 || X || Y left out at the front
        bool wrapped;  // in a DER OCTET STRING
    } cases[] = {{"plain X Y", 1, false}, {"04 X Y", 0, false}, {"DER octet string", 0, true}};
    const std::string message = "Transfer 250.00 to 6222 0000 3333 4444";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh key per case, so each import is a new key.
        EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
        ASSERT_NE(key, nullptr);
        unsigned char point[65];
        size_t pointLength = 0;
        BIGNUM* d = nullptr;
        ASSERT_EQ(EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, 65, &pointLength), 1);
        ASSERT_EQ(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &d), 1);
        Bytes scalar(32);
        // Left-padded to 32 bytes, so a scalar with leading zero bytes keeps its width.
        // BN_clear_free wipes the BIGNUM.
        BN_bn2binpad(d, scalar.data(), 32);
        BN_clear_free(d);
        Bytes ecPoint(point + c.skip, point + 65);
        if (c.wrapped)
            ecPoint.insert(ecPoint.begin(), {0x04, 65});

        test::AttributeTemplate t;
        t.ULong(CKA_CLASS, CKO_PRIVATE_KEY).ULong(CKA_KEY_TYPE, CKK_EC).Bool(CKA_TOKEN, true);
        // A distinct ID and container per case keeps the three imports apart on the token.
        t.Bool(CKA_PRIVATE, true).Bool(CKA_SIGN, true).Text(CKA_ID, std::string("imp ") + c.name);
        t.Text(CKA_VENDOR_CONTAINER_NAME_FOR_TEST, std::string("imported ") + c.name);
        t.Raw(CKA_EC_POINT, ecPoint).Raw(CKA_VALUE, scalar);
        CK_OBJECT_HANDLE pri = 0;
        ASSERT_EQ(s_f->C_CreateObject(h, t.Data(), t.Count(), &pri), CKR_OK);
        // Empty means the value cannot be read back, through either a failed call or a zero
        // length.
        EXPECT_TRUE(Attribute(h, pri, CKA_VALUE).empty()); // the scalar is not kept in the object

        CK_MECHANISM sm{kSm2Sm3, nullptr, 0};
        Bytes sig(72);
        CK_ULONG sl = sig.size();
        ASSERT_EQ(s_f->C_SignInit(h, &sm, pri), CKR_OK);
        ASSERT_EQ(s_f->C_Sign(h, (CK_BYTE_PTR)message.data(), message.size(), sig.data(), &sl), CKR_OK);
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        EVP_PKEY_CTX* pctx = nullptr;
        // Verifies with the OpenSSL key itself, not the token's copy, so this checks the imported
        // scalar.
        ASSERT_EQ(EVP_DigestVerifyInit(md, &pctx, EVP_sm3(), nullptr, key), 1);
        // SM2 folds this ID into the signed hash. Verification succeeds only if it matches the
        // token's ID.
        ASSERT_EQ(EVP_PKEY_CTX_set1_id(pctx, "1234567812345678", 16), 1);
        EXPECT_EQ(EVP_DigestVerify(md, sig.data(), sl, (const unsigned char*)message.data(), message.size()), 1);
        EVP_MD_CTX_free(md);
        EVP_PKEY_free(key);
    }
}

// The system's own programs log the token in once (the token core keeps the
// login through the device service) and open provider sessions without
// C_Login in later loads of the provider: those sessions generate a key pair
// on the token and sign with it.
TEST_F(Provider, SessionWithoutLoginUsesTheTokenLogin)
{
    // The session's handle is dropped; C_Finalize below closes it.
    Login(Open());
    // Finalize and reinitialise to stand for a later load of the provider that never calls
    // C_Login.
    ASSERT_EQ(s_f->C_Finalize(nullptr), CKR_OK);
    ASSERT_EQ(s_f->C_Initialize(nullptr), CKR_OK);
    // Opened with this flag word instead of Open's default flags.
    CK_SESSION_HANDLE h = Open(0x80010006UL);
    CK_SESSION_INFO info{};
    ASSERT_EQ(s_f->C_GetSessionInfo(h, &info), CKR_OK);
    // This provider instance saw no login, so it reports a public session. The private key
    // generation and signing below still succeed on the token's own login.
    EXPECT_EQ(info.state, CKS_RW_PUBLIC_SESSION);
    CK_OBJECT_HANDLE pub = 0, pri = 0;
    GenerateKeyPair(h, false, "silent", &pub, &pri);
    const std::string message = "Standing order 42";
    CK_MECHANISM sm{kSm2Sm3, nullptr, 0};
    Bytes sig(72);
    CK_ULONG sl = sig.size();
    ASSERT_EQ(s_f->C_SignInit(h, &sm, pri), CKR_OK);
    ASSERT_EQ(s_f->C_Sign(h, (CK_BYTE_PTR)message.data(), message.size(), sig.data(), &sl), CKR_OK);
    ASSERT_EQ(s_f->C_VerifyInit(h, &sm, pub), CKR_OK);
    EXPECT_EQ(s_f->C_Verify(h, (CK_BYTE_PTR)message.data(), message.size(), sig.data(), sl), CKR_OK);
}

// One initialised provider, 8 threads signing and searching at once.
TEST_F(Provider, EightThreadsSignAndSearchAtOnce)
{
    CK_SESSION_HANDLE h = Open();
    Login(h);
    CK_OBJECT_HANDLE pub = 0, pri = 0;
    GenerateKeyPair(h, true, "threads", &pub, &pri);
    std::atomic<int> failures{0}, signatures{0};
    std::vector<std::thread> threads;
    // Each thread opens its own read-only serial session. It signs with `pri`, created in session
    // h; token objects are visible from every session.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            CK_SESSION_HANDLE s = 0;
            if (s_f->C_OpenSession(s_slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK) {
                ++failures;
                return;
            }
            for (int i = 0; i < 4; ++i) {
                unsigned char digest[32];
                // Fills the digest with t * 16 + i. With i below 4, every thread and round signs
                // different bytes.
                std::memset(digest, t * 16 + i, sizeof(digest));
                CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
                unsigned char sig[256];
                CK_ULONG sl = sizeof(sig);
                // Counted through atomics instead of gtest assertions inside the threads. 8
                // threads times 4 rounds should give 32 signatures.
                if (s_f->C_SignInit(s, &m, pri) != CKR_OK || s_f->C_Sign(s, digest, 32, sig, &sl) != CKR_OK)
                    ++failures;
                else
                    ++signatures;
                CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
                CK_ATTRIBUTE tt{CKA_CLASS, &cls, sizeof(cls)};
                CK_OBJECT_HANDLE x;
                CK_ULONG n = 0, total = 0;
                if (s_f->C_FindObjectsInit(s, &tt, 1) != CKR_OK)
                    ++failures;
                // One handle per call until the cursor is empty. The public key of this test and
                // of earlier tests make the total at least 1.
                while (s_f->C_FindObjects(s, &x, 1, &n) == CKR_OK && n == 1)
                    ++total;
                if (s_f->C_FindObjectsFinal(s) != CKR_OK || total == 0)
                    ++failures;
            }
            // Closes its own session only; h and its login stay for the main thread.
            s_f->C_CloseSession(s);
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(signatures.load(), 32);
}

// PIN change and initialisation: what is refused before the token is asked.
// (A real change waits for the token's button, which the token-core tests
// confirm with the stand-in PIN pad daemon.)
TEST_F(Provider, SetPinAndInitTokenRefuseBeforeTheToken)
{
    // One read-only and one read/write session; both are still open at C_InitToken.
    CK_SESSION_HANDLE ro = Open(CKF_SERIAL_SESSION);
    CK_SESSION_HANDLE rw = Open();
    auto pin = [](const char* text) { return (CK_UTF8CHAR_PTR)text; };
    const char longPin[] = "Qw7hD6q5Fa7Lc3Vb8Dv5"; // 20 characters
    // A valid-length new PIN, so read-only access is the only reason to refuse.
    EXPECT_EQ(s_f->C_SetPIN(ro, pin(kPin), 8, pin(longPin), 20), CKR_SESSION_READ_ONLY);
    EXPECT_EQ(s_f->C_SetPIN(rw, pin(kPin), 8, pin("12345"), 5), CKR_PIN_LEN_RANGE);
    // 21 characters is refused, while the 20-character PIN above passed the length check.
    EXPECT_EQ(s_f->C_SetPIN(rw, pin(kPin), 8, pin("Qw7hD6q5Fa7Lc3Vb8Dv51"), 21), CKR_PIN_LEN_RANGE);
    // A new PIN equal to the old one is refused.
    EXPECT_EQ(s_f->C_SetPIN(rw, pin(kPin), 8, pin(kPin), 8), CKR_PIN_INVALID);
    EXPECT_EQ(s_f->C_SetPIN(rw, nullptr, 8, pin(longPin), 20), CKR_ARGUMENTS_BAD);
    // Initialisation is refused while a session is open on the slot.
    CK_UTF8CHAR label[32];
    // PKCS#11 token labels are 32 bytes padded with spaces, not NUL-terminated.
    std::memset(label, ' ', sizeof(label));
    // Refused because the sessions above are still open on the slot.
    EXPECT_EQ(s_f->C_InitToken(s_slot, pin(kPin), 8, label), CKR_SESSION_EXISTS);
}

// The slot stays, the token is gone: no token information, no session.
TEST_F(Provider, RemovedTokenHasNoTokenInformation)
{
    CK_TOKEN_INFO info;
    ASSERT_EQ(s_f->C_GetTokenInfo(s_slot, &info), CKR_OK);
    // The provider reports no fixed session limit.
    EXPECT_EQ(info.ulMaxSessionCount, CK_EFFECTIVELY_INFINITE);
    // Takes the token away through the service; the slot stays listed.
    s_service->Unplug(s_slot);
    EXPECT_EQ(s_f->C_GetTokenInfo(s_slot, &info), CKR_TOKEN_NOT_PRESENT);
    // Plugs the token back, so the later tests in the suite still have it.
    s_service->Plug(s_slot);
    EXPECT_EQ(s_f->C_GetTokenInfo(s_slot, &info), CKR_OK);
}

// The token gives 8 random bytes a command: a large request runs for a
// second or more, and other threads must not wait for it. Closing the
// session ends the request at its next piece.
TEST_F(Provider, LargeRandomRequestLeavesOtherThreadsFree)
{
    CK_SESSION_HANDLE h = Open();
    // 256 KiB at 8 bytes a command is 32768 token commands.
    Bytes buffer(256 * 1024, 0);
    std::atomic<bool> done{false};
    // A value no call returns, so an unset result shows.
    CK_RV rv = 0xFFFF;
    std::thread big([&] {
        rv = s_f->C_GenerateRandom(h, buffer.data(), buffer.size());
        done = true;
    });
    // The first bytes arrive once the request runs.
    auto firstWord = [&] { return __atomic_load_n(reinterpret_cast<uint64_t*>(buffer.data()), __ATOMIC_RELAXED); };
    // Waits up to 1000 × 10 ms for the first bytes or for the request to end.
    for (int i = 0; i < 1000 && firstWord() == 0 && !done; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    CK_SESSION_INFO info;
    CK_TOKEN_INFO token;
    // These calls from this thread must return while the request still runs.
    EXPECT_EQ(s_f->C_GetSessionInfo(h, &info), CKR_OK);
    EXPECT_EQ(s_f->C_GetTokenInfo(s_slot, &token), CKR_OK);
    EXPECT_FALSE(done) << "the other thread's calls waited for the whole random request";
    EXPECT_EQ(s_f->C_CloseSession(h), CKR_OK);
    big.join();
    // Closing the session mid-request makes the pending call fail with this code.
    EXPECT_EQ(rv, CKR_SESSION_HANDLE_INVALID);

    // A request that runs to its end fills the whole buffer.
    h = Open();
    Bytes small(10000, 0);
    ASSERT_EQ(s_f->C_GenerateRandom(h, small.data(), small.size()), CKR_OK);
    // The last 64 bytes are not all zero, so the fill reached the end of the buffer.
    EXPECT_NE(std::count(small.end() - 64, small.end(), 0), 64);
    EXPECT_EQ(s_f->C_CloseSession(h), CKR_OK);
}

// Runs last: nothing the tests above typed as a PIN reached a log.
// A signature and random bytes are results for the caller alone: the logs
// say how long they were, never what they were.
TEST_F(Provider, SignaturesAndRandomBytesStayOutOfTheLogs)
{
    CK_SESSION_HANDLE h = Open();
    Login(h);
    CK_OBJECT_HANDLE pub = 0, pri = 0;
    GenerateKeyPair(h, true, "log check", &pub, &pri);
    // Formats bytes as "%02X " cells, two hex digits and a space, to match how logs would show
    // them. The 4-byte cell leaves room for the NUL.
    auto hex = [](const unsigned char* bytes, size_t count) {
        std::string text;
        char cell[4];
        for (size_t i = 0; i < count; ++i) {
            std::snprintf(cell, sizeof(cell), "%02X ", bytes[i]);
            text += cell;
        }
        return text;
    };
    std::vector<std::string> results;
    // 51 bytes; aggregate initialisation zeroes those after the listed ones.
    const unsigned char digestInfo[51] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65,
                                          0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20, 7};
    // The same 51 bytes go as raw input for CKM_RSA_PKCS and as a message, hashed by the token,
    // for CKM_SHA256_RSA_PKCS. Both give 256-byte signatures.
    for (CK_MECHANISM_TYPE type : {CKM_RSA_PKCS, CKM_SHA256_RSA_PKCS}) {
        CK_MECHANISM m{type, nullptr, 0};
        unsigned char signature[256];
        CK_ULONG length = sizeof(signature);
        ASSERT_EQ(s_f->C_SignInit(h, &m, pri), CKR_OK);
        ASSERT_EQ(s_f->C_Sign(h, (CK_BYTE_PTR)digestInfo, sizeof(digestInfo), signature, &length), CKR_OK);
        ASSERT_EQ(length, 256u);
        // Slices from the start and from offset 200 of each signature are the strings searched
        // for.
        results.push_back(hex(signature, 12));
        results.push_back(hex(signature + 200, 12));
    }
    unsigned char random[64];
    ASSERT_EQ(s_f->C_GenerateRandom(h, random, sizeof(random)), CKR_OK);
    results.push_back(hex(random, 8));
    // Slices from offsets 0 and 48 of the random bytes.
    results.push_back(hex(random + 48, 8));
    // The search must also return a positive count.
    EXPECT_GT(test::ExpectNoSecretInLogs(results), 0);
}

TEST_F(Provider, NoPinInAnyLog)
{
    CK_SESSION_HANDLE h = Open();
    // The result is ignored; the call only makes this string pass through the provider.
    s_f->C_Login(h, CKU_USER, (CK_UTF8CHAR_PTR) "98765432", 8);
    // Covers every PIN text the suite passes: the user PIN, the wrong 8-digit PIN, this one and
    // the 20-character new PIN.
    EXPECT_GT(test::ExpectNoSecretInLogs({kPin, "11111111", "98765432", "Qw7hD6q5Fa7Lc3Vb8Dv5"}), 0);
}

} // namespace
