// Registration of the SM object identifiers at library load.
//
// OpenSSL 3 already knows the SM3, SM2-with-SM3 and SM2 curve identifiers;
// those keep OpenSSL's objects (and names). The two SM4 identifiers of our
// table are unknown to OpenSSL, while the names "SM4-ECB"/"sm4-ecb" and
// "SM4-CBC"/"sm4-cbc" already belong to OpenSSL's own SM4 objects, and
// OpenSSL refuses a second object under a taken name: they are registered by
// number alone, and the names keep resolving to OpenSSL's SM4 ciphers.
#include "ObjectIds.h"

#include <openssl/objects.h>

#include <atomic>

namespace Kavix {
namespace Gm {
namespace {

struct Entry {
    GmObject object;
    const char* oid;
    const char* shortName;
    const char* longName;
};

constexpr Entry kTable[] = {
    {GmObject::Sm3, kOidSm3, "SM3", "sm3"},
    {GmObject::Sm2WithSm3, kOidSm2WithSm3, "SM2-SM3", "sm3WithSM2"},
    {GmObject::Sm2Curve, kOidSm2Curve, "SM2", "sm2"},
    {GmObject::Sm4Ecb, kOidSm4Ecb, "SM4-ECB", "sm4-ecb"},
    {GmObject::Sm4Cbc, kOidSm4Cbc, "SM4-CBC", "sm4-cbc"},
};
constexpr int kCount = int(sizeof(kTable) / sizeof(kTable[0]));

std::atomic<int> g_nids[kCount];

int Register(const Entry& e)
{
    int nid = OBJ_txt2nid(e.oid);
    if (nid != NID_undef)
        return nid;
    const bool namesFree = OBJ_sn2nid(e.shortName) == NID_undef && OBJ_ln2nid(e.longName) == NID_undef;
    nid = namesFree ? OBJ_create(e.oid, e.shortName, e.longName) : OBJ_create(e.oid, nullptr, nullptr);
    return nid;
}

void RegisterAll()
{
    for (int i = 0; i < kCount; ++i)
        g_nids[i].store(Register(kTable[i]));
}

// Runs while the library (or a program linking the token core) loads.
struct LoadTimeRegistration {
    LoadTimeRegistration() { RegisterAll(); }
} g_registration;

} // namespace

int ObjectNid(GmObject object)
{
    return g_nids[int(object)].load();
}

const EVP_MD* Sm3Digest() { return EVP_sm3(); }
const EVP_CIPHER* Sm4EcbCipher() { return EVP_sm4_ecb(); }
const EVP_CIPHER* Sm4CbcCipher() { return EVP_sm4_cbc(); }

int OpenSSL_add_sm3_digest()
{
    return EVP_get_digestbyname("SM3") != nullptr ? 1 : 0;
}

int OpenSSL_add_sm4_cipher()
{
    return EVP_get_cipherbyname("SM4-ECB") != nullptr && EVP_get_cipherbyname("SM4-CBC") != nullptr ? 1 : 0;
}

} // namespace Gm
} // namespace Kavix
