#include "KeyPairCommands.h"

#include "Apdu.h"
#include "AtomicFile.h"
#include "ButtonWait.h"
#include "CommandTable.h"
#include "DeviceSignatureCommands.h"
#include "Hex.h"
#include "Reply.h"
#include "StatusWords.h"
#include "TokenKey.h"
#include "TokenProfile.h"
#include "TokenSession.h"
#include "VirtualToken.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <unistd.h>

namespace devsvc {

namespace {

constexpr uint16_t kSlotOccupied = 0x6401;  // generation or import into a taken slot
constexpr uint16_t kRestored = 0x9302;      // verification: the block restored from the signature

// Key sizes as the generation commands give them (bits / 64; 0x84 the 256-bit curve).
constexpr unsigned char kRsa1024 = 0x10;
constexpr unsigned char kRsa2048 = 0x20;
constexpr unsigned char kCurve256 = 0x84;

// Algorithm byte of the signing set-up.
constexpr unsigned char kWithDigestInfo = 0x20;
constexpr unsigned char kSm3Code = 0x06;

struct Digest {
    const char* name;
    size_t size;
    Bytes digestInfoPrefix;
};

// Hash codes of the signing set-up: 0 SHA-1, 1 MD5, 2 SHA-256, 3 SHA-384, 4 SHA-512, 6 SM3.
const Digest* DigestFor(unsigned char code)
{
    static const Digest kSha1{"SHA1", 20, {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05,
                                           0x00, 0x04, 0x14}};
    static const Digest kMd5{"MD5", 16, {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D,
                                         0x02, 0x05, 0x05, 0x00, 0x04, 0x10}};
    static const Digest kSha256{"SHA256", 32, {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65,
                                               0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20}};
    static const Digest kSha384{"SHA384", 48, {0x30, 0x41, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65,
                                               0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30}};
    static const Digest kSha512{"SHA512", 64, {0x30, 0x51, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65,
                                               0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40}};
    static const Digest kSm3{"SM3", 32, {0x30, 0x30, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01,
                                         0x83, 0x11, 0x05, 0x00, 0x04, 0x20}};
    switch (code) {
    case 0: return &kSha1;
    case 1: return &kMd5;
    case 2: return &kSha256;
    case 3: return &kSha384;
    case 4: return &kSha512;
    case kSm3Code: return &kSm3;
    default: return nullptr;
    }
}

std::optional<Bytes> DigestOf(const Digest& digest, const Bytes& message)
{
    std::unique_ptr<EVP_MD, void (*)(EVP_MD*)> md(EVP_MD_fetch(nullptr, digest.name, nullptr), EVP_MD_free);
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    if (!md || EVP_Digest(message.data(), message.size(), out.data(), &length, md.get(), nullptr) != 1)
        return std::nullopt;
    out.resize(length);
    return out;
}

// RSASSA-PKCS1-v1_5: the token digests the message and builds the DigestInfo
// itself (also for SM3, which OpenSSL's RSA signing does not offer).
std::optional<Bytes> RsaSignWithDigestInfo(const TokenKey& key, const Digest& digest, const Bytes& message)
{
    auto hash = DigestOf(digest, message);
    if (!hash)
        return std::nullopt;
    Bytes block = digest.digestInfoPrefix;
    block.insert(block.end(), hash->begin(), hash->end());
    return key.RsaSignBlock(block);
}

unsigned KeySlots(VirtualToken& token)
{
    const TokenState& state = token.State();
    auto options = state.files.find(TokenProfile::kOptionsFile);
    unsigned slots = options != state.files.end() && options->second.size() > 8 ? options->second[8] : 16;
    return std::min(slots, KeyPairCommands::kMaxKeySlots);
}

bool ValidSlot(VirtualToken& token, unsigned char slot)
{
    return slot >= 1 && slot <= KeySlots(token);
}

std::optional<TokenKey> KeyIn(VirtualToken& token, unsigned char slot)
{
    if (!ValidSlot(token, slot))
        return std::nullopt;
    return token.ParsedKey(slot);
}

std::string KeyFile(const std::string& folder, unsigned char slot)
{
    return folder + "/keys/" + Hex::Encode(&slot, 1) + ".pem";
}

// Stores a new key pair; 6581 when the disk refused (the slot stays empty).
Bytes StoreKey(VirtualToken& token, unsigned char slot, const TokenKey& key, const Bytes& answer = {})
{
    std::string pem = key.PrivatePem();
    token.State().keys[slot] = pem;
    OPENSSL_cleanse(pem.data(), pem.size());
    // Only the new key's file is written; the others stay as they are.
    if (!token.CommitChange([slot](const TokenState& state, const std::string& folder) {
            AtomicFile::Write(KeyFile(folder, slot), state.keys.at(slot));
        })) {
        OPENSSL_cleanse(token.State().keys[slot].data(), token.State().keys[slot].size());
        token.State().keys.erase(slot);
        return Reply::Status(Sw::kMemoryFailure);
    }
    return Reply::Status(Sw::kOk, answer);
}

Bytes SignOrFail(const std::optional<Bytes>& signature)
{
    return signature ? Reply::Status(Sw::kOk, *signature) : Reply::Status(Sw::kWrongData);
}

// ---- generation and import ----

// The new key pair signs the request with the hash code A (RSA: RSASSA-PKCS1-v1_5;
// SM2: SM3 over Z and the request); no request, no answer.
std::optional<Bytes> AnswerRequest(const TokenKey& key, unsigned char hashCode, const Bytes& request)
{
    if (request.empty())
        return Bytes{};
    if (key.GetKind() == TokenKey::Kind::Sm2)
        return key.Sm2SignMessage(request);
    const Digest* digest = nullptr;
    switch (hashCode) {
    case 0x80: digest = DigestFor(0); break;
    case 0x82: digest = DigestFor(2); break;
    case 0x83: digest = DigestFor(3); break;
    case 0x84: digest = DigestFor(4); break;
    case kSm3Code: digest = DigestFor(kSm3Code); break;
    default: return key.RsaSignBlock(request);
    }
    return RsaSignWithDigestInfo(key, *digest, request);
}

Bytes Generate(VirtualToken& token, TokenSession&, const Apdu& c)
{
    if (!c.hasData || c.data.size() < 2 || c.hasLe)
        return Reply::Status(Sw::kWrongLength);
    unsigned char size = 0;
    unsigned char hashCode = 0;
    Bytes request;
    if (c.data[0] == 0x01) { // short form: 01 S
        if (c.data.size() != 2)
            return Reply::Status(Sw::kWrongLength);
        size = c.data[1];
    } else if (c.data[0] == 0x00) { // extended form: 00 B A request
        if (c.data.size() < 3)
            return Reply::Status(Sw::kWrongLength);
        size = c.data[1];
        hashCode = c.data[2];
        request.assign(c.data.begin() + 3, c.data.end());
    } else {
        return Reply::Status(Sw::kWrongData);
    }
    if (size != kRsa1024 && size != kRsa2048 && size != kCurve256)
        return Reply::Status(Sw::kWrongData);
    if (!ValidSlot(token, c.p2))
        return Reply::Status(Sw::kReferenceNotFound);
    if (token.State().keys.count(c.p2))
        return Reply::Status(kSlotOccupied);
    try {
        TokenKey key = size == kCurve256 ? TokenKey::GenerateSm2() : TokenKey::GenerateRsa(size * 64);
        auto answer = AnswerRequest(key, hashCode, request);
        if (!answer)
            return Reply::Status(Sw::kWrongData);
        return StoreKey(token, c.p2, key, *answer);
    } catch (const std::exception&) {
        return Reply::Status(Sw::kUnknownError);
    }
}

// Reads "len(2) part" at pos.
bool TakePart(const Bytes& data, size_t& pos, Bytes& part)
{
    if (pos + 2 > data.size())
        return false;
    size_t n = static_cast<size_t>(data[pos] << 8 | data[pos + 1]);
    pos += 2;
    if (pos + n > data.size())
        return false;
    part.assign(data.begin() + static_cast<long>(pos), data.begin() + static_cast<long>(pos + n));
    pos += n;
    return true;
}

Bytes ImportChecked(VirtualToken& token, unsigned char slot, const std::optional<TokenKey>& key)
{
    if (!key)
        return Reply::Status(Sw::kWrongData);
    return StoreKey(token, slot, *key);
}

// E0 49 81 kid: t1 t2, the primes p and q; E0 49 01 kid: t1 t2, X, Y, d.
Bytes ImportPair(VirtualToken& token, TokenSession&, const Apdu& c)
{
    if (!c.hasData || c.data.size() < 2 || c.hasLe)
        return Reply::Status(Sw::kWrongLength);
    if (!ValidSlot(token, c.p2))
        return Reply::Status(Sw::kReferenceNotFound);
    if (c.data[0] != 0x00 || c.data[1] != 0x00) // the parts in clear; no wrapped forms
        return Reply::Status(Sw::kWrongData);
    size_t pos = 2;
    Bytes part1, part2, part3;
    bool rsa = c.p1 == 0x81;
    if (!TakePart(c.data, pos, part1) || !TakePart(c.data, pos, part2) || (!rsa && !TakePart(c.data, pos, part3)) ||
        pos != c.data.size())
        return Reply::Status(Sw::kWrongLength);
    if (token.State().keys.count(c.p2))
        return Reply::Status(kSlotOccupied);
    std::optional<TokenKey> key;
    if (rsa) {
        key = TokenKey::RsaFromPrimes(part1, part2, {0x01, 0x00, 0x01});
    } else {
        key = TokenKey::Sm2FromPrivate(part3);
        Bytes point{0x04};
        point.insert(point.end(), part1.begin(), part1.end());
        point.insert(point.end(), part2.begin(), part2.end());
        if (key && key->PublicPart() != point)
            key.reset();
    }
    OPENSSL_cleanse(part1.data(), part1.size());
    OPENSSL_cleanse(part2.data(), part2.size());
    OPENSSL_cleanse(part3.data(), part3.size());
    return ImportChecked(token, c.p2, key);
}

// TLV tags of the key imports: the numbers of the "ME 9" blob's sections.
// RSA: 01 n, 02 e, 03 d, 04 p, 05 q, 06 dP, 07 dQ, 08 qInv. SM2: 01 the
// point 04 X Y, 04 the private scalar d.
constexpr unsigned char kTagModulusOrPoint = 0x01;
constexpr unsigned char kTagExponent = 0x02;
constexpr unsigned char kTagPrivate = 0x04; // SM2 d; RSA p
constexpr unsigned char kTagPrimeQ = 0x05;
constexpr unsigned char kLastRsaTag = 0x08;

// Wipes every value of a parsed TLV list when it goes.
struct TlvValues {
    std::map<unsigned char, Bytes> values;
    ~TlvValues()
    {
        for (auto& entry : values)
            OPENSSL_cleanse(entry.second.data(), entry.second.size());
    }
};

// Reads "tag len(2) value" from pos to the end; false for a malformed list,
// a repeated tag or a tag above maxTag.
bool ReadTlvs(const Bytes& data, size_t pos, unsigned char maxTag, TlvValues& out)
{
    while (pos < data.size()) {
        unsigned char tag = data[pos++];
        Bytes value;
        if (tag == 0 || tag > maxTag || !TakePart(data, pos, value) || out.values.count(tag)) {
            OPENSSL_cleanse(value.data(), value.size());
            return false;
        }
        out.values[tag] = std::move(value);
    }
    return true;
}

Bytes ImportSm2Tlv(VirtualToken& token, unsigned char slot, const Bytes& data)
{
    TlvValues tlvs;
    if (!ReadTlvs(data, 2, kTagPrivate, tlvs) || !tlvs.values.count(kTagPrivate) ||
        tlvs.values.count(kTagExponent) || tlvs.values.count(0x03))
        return Reply::Status(Sw::kWrongData);
    if (token.State().keys.count(slot))
        return Reply::Status(kSlotOccupied);
    std::optional<TokenKey> key = TokenKey::Sm2FromPrivate(tlvs.values[kTagPrivate]);
    auto point = tlvs.values.find(kTagModulusOrPoint);
    if (key && point != tlvs.values.end() && key->PublicPart() != point->second)
        key.reset();
    return ImportChecked(token, slot, key);
}

// The token builds the key from p, q and e and derives d and the CRT values
// itself; n, when given, must be p * q.
Bytes ImportRsaTlv(VirtualToken& token, unsigned char slot, int bits, const Bytes& data)
{
    TlvValues tlvs;
    if (!ReadTlvs(data, 2, kLastRsaTag, tlvs) || !tlvs.values.count(kTagExponent) ||
        !tlvs.values.count(kTagPrivate) || !tlvs.values.count(kTagPrimeQ))
        return Reply::Status(Sw::kWrongData);
    if (token.State().keys.count(slot))
        return Reply::Status(kSlotOccupied);
    std::optional<TokenKey> key =
        TokenKey::RsaFromPrimes(tlvs.values[kTagPrivate], tlvs.values[kTagPrimeQ], tlvs.values[kTagExponent]);
    auto modulus = tlvs.values.find(kTagModulusOrPoint);
    if (key && (key->Bits() != bits || (modulus != tlvs.values.end() && key->PublicPart() != modulus->second)))
        key.reset();
    return ImportChecked(token, slot, key);
}

// E0 48 00 00 00 Lc(2) kid A TLVs: A 84 SM2 (tags 01, 04), 10 RSA 1024 and
// 20 RSA 2048 (tags 01 to 08, at least e, p and q).
Bytes ImportTlv(VirtualToken& token, TokenSession&, const Apdu& c)
{
    if (!c.hasData || c.data.size() < 2 || c.hasLe)
        return Reply::Status(Sw::kWrongLength);
    unsigned char slot = c.data[0];
    unsigned char a = c.data[1];
    if (a != kCurve256 && a != kRsa1024 && a != kRsa2048)
        return Reply::Status(Sw::kFunctionNotSupported);
    if (!ValidSlot(token, slot))
        return Reply::Status(Sw::kReferenceNotFound);
    if (a == kCurve256)
        return ImportSm2Tlv(token, slot, c.data);
    return ImportRsaTlv(token, slot, a * 64, c.data);
}

// The SM2 key pair inside unwrapped data: d alone (32 bytes), d in a 64-byte
// field (32 zero bytes first), or X Y d (96 bytes, the point checked).
std::optional<TokenKey> Sm2FromUnwrapped(const Bytes& plain)
{
    constexpr size_t kField = 32;
    if (plain.size() != kField && plain.size() != 2 * kField && plain.size() != 3 * kField)
        return std::nullopt;
    if (plain.size() == 2 * kField && std::any_of(plain.begin(), plain.begin() + kField, [](unsigned char b) { return b; }))
        return std::nullopt;
    Bytes d(plain.end() - kField, plain.end());
    std::optional<TokenKey> key = TokenKey::Sm2FromPrivate(d);
    if (key && plain.size() == 3 * kField) {
        Bytes point{0x04};
        point.insert(point.end(), plain.begin(), plain.begin() + 2 * kField);
        if (key->PublicPart() != point)
            key.reset();
    }
    OPENSSL_cleanse(d.data(), d.size());
    return key;
}

// E0 48 02 kid Lc kidHigh data: the data is an SM2 key pair wrapped for the
// key pair in slot kidHigh (SM2: C1 C2 C3; RSA: PKCS#1 v1.5). The token
// unwraps it with that private key, which needs the user PIN, and stores the
// pair in slot kid. The unwrapped key never leaves the token.
Bytes ImportWrapped(VirtualToken& token, TokenSession&, const Apdu& c)
{
    if (!c.hasData || c.data.size() < 2 || c.hasLe)
        return Reply::Status(Sw::kWrongLength);
    unsigned char slot = c.p2;
    if (!ValidSlot(token, slot))
        return Reply::Status(Sw::kReferenceNotFound);
    if (!token.IsUserVerified())
        return Reply::Status(Sw::kSecurityNotSatisfied);
    std::optional<TokenKey> unwrapping = KeyIn(token, c.data[0]);
    if (!unwrapping)
        return Reply::Status(Sw::kReferenceNotFound);
    if (token.State().keys.count(slot))
        return Reply::Status(kSlotOccupied);
    std::optional<Bytes> plain = unwrapping->Decrypt(Bytes(c.data.begin() + 1, c.data.end()));
    if (!plain)
        return Reply::Status(Sw::kWrongData);
    std::optional<TokenKey> key = Sm2FromUnwrapped(*plain);
    OPENSSL_cleanse(plain->data(), plain->size());
    return ImportChecked(token, slot, key);
}

Bytes DeleteKeyNow(VirtualToken& token, unsigned char slot)
{
    auto found = token.State().keys.find(slot);
    if (found == token.State().keys.end())
        return Reply::Status(Sw::kReferenceNotFound);
    std::string pem = found->second;
    token.State().keys.erase(found);
    bool stored = token.CommitChange([slot](const TokenState&, const std::string& folder) {
        std::string path = KeyFile(folder, slot);
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            throw std::runtime_error("cannot delete " + path + ": " + std::strerror(errno));
        AtomicFile::SyncDirectory(folder + "/keys");
    });
    if (!stored) {
        token.State().keys[slot] = pem;
        OPENSSL_cleanse(pem.data(), pem.size());
        return Reply::Status(Sw::kMemoryFailure);
    }
    OPENSSL_cleanse(pem.data(), pem.size());
    return Reply::Status(Sw::kOk);
}

// E0 44 00 kid 00
Bytes DeleteKey(VirtualToken& token, TokenSession& session, const Apdu& c)
{
    if (c.hasData)
        return Reply::Status(Sw::kWrongLength);
    if (c.p1 != 0x00)
        return Reply::Status(Sw::kWrongP1P2);
    if (!token.IsUserVerified())
        return Reply::Status(Sw::kSecurityNotSatisfied);
    unsigned char slot = c.p2;
    if (!ValidSlot(token, slot) || !token.State().keys.count(slot))
        return Reply::Status(Sw::kReferenceNotFound);
    if (ButtonWait::Needed(token, ButtonWait::kDeleteKey))
        return ButtonWait::Begin(session, [slot](VirtualToken& t, TokenSession&) { return DeleteKeyNow(t, slot); });
    return DeleteKeyNow(token, slot);
}

// E0 B4 p kid 02 mm mm
Bytes PublicPart(VirtualToken& token, TokenSession&, const Apdu& c)
{
    if (!c.hasData || c.data.size() != 2 || c.hasLe)
        return Reply::Status(Sw::kWrongLength);
    auto key = KeyIn(token, c.p2);
    if (!key)
        return Reply::Status(Sw::kReferenceNotFound);
    if (c.p1 == 0x02 && key->GetKind() == TokenKey::Kind::Sm2)
        return Reply::Status(Sw::kFunctionNotSupported);
    Bytes part = c.p1 == 0x01 ? key->PublicPart() : key->PublicExponent();
    if (part.empty())
        return Reply::Status(Sw::kUnknownError);
    if (part.size() > static_cast<size_t>(c.data[0] << 8 | c.data[1]))
        return Reply::Status(Sw::kWrongLength);
    return Reply::Status(Sw::kOk, part);
}

// ---- security environments ----

Bytes SetUp(VirtualToken& token, TokenSession& session, const Apdu& c, TokenSession::KeyEnvironment::Use use)
{
    using Use = TokenSession::KeyEnvironment::Use;
    session.keyEnvironment.reset();
    if (!c.hasData || c.hasLe || c.data.size() < 3 || (use != Use::Sign && c.data.size() != 3))
        return Reply::Status(Sw::kWrongLength);
    auto key = KeyIn(token, c.data[0]);
    if (!key)
        return Reply::Status(Sw::kReferenceNotFound);
    TokenSession::KeyEnvironment environment;
    environment.use = use;
    environment.keySlot = c.data[0];
    environment.algorithm = c.data[1];
    unsigned char a = environment.algorithm;
    bool sm2 = key->GetKind() == TokenKey::Kind::Sm2;
    if (use == Use::Sign) {
        bool known = sm2 ? a == kSm3Code : (a == kSm3Code || DigestFor(a & 0x1F) != nullptr) && (a & ~0x3F) == 0;
        if (!known)
            return Reply::Status(Sw::kWrongData);
        environment.hash.assign(c.data.begin() + 3, c.data.end());
        environment.hashGiven = true;
    } else if (use == Use::HashSign) {
        unsigned char code = a & 0x1F;
        bool known = (a & ~0x3F) == 0 && DigestFor(code) != nullptr && (sm2 ? (a & kWithDigestInfo) || a == kSm3Code : true);
        if (!known)
            return Reply::Status(Sw::kWrongData);
    }
    session.keyEnvironment = environment;
    return Reply::Status(Sw::kOk);
}

Bytes SetUpSigning(VirtualToken& t, TokenSession& s, const Apdu& c) { return SetUp(t, s, c, TokenSession::KeyEnvironment::Use::Sign); }
Bytes SignMessage(const TokenKey& key, unsigned char a, const Bytes& message);

// E0 22 41 E6 Lc kid A 00 data: the message comes with the set-up, the token
// shows it and signs (always with the DigestInfo) once the user confirms.
Bytes DisplaySigning(VirtualToken& token, TokenSession& session, const Apdu& c)
{
    session.keyEnvironment.reset();
    unsigned char slot = c.data[0];
    unsigned char code = c.data[1];
    if (c.data[2] != 0x00 || code > 0x04)
        return Reply::Status(Sw::kWrongData);
    if (!KeyIn(token, slot))
        return Reply::Status(Sw::kReferenceNotFound);
    Bytes message(c.data.begin() + 3, c.data.end());
    unsigned char a = static_cast<unsigned char>(kWithDigestInfo | code);
    return ButtonWait::Begin(session, [slot, a, message](VirtualToken& t, TokenSession&) {
        auto key = KeyIn(t, slot);
        return key ? SignMessage(*key, a, message) : Reply::Status(Sw::kReferenceNotFound);
    });
}

Bytes SetUpHashSigning(VirtualToken& t, TokenSession& s, const Apdu& c)
{
    if (c.hasData && !c.hasLe && c.data.size() > 3)
        return DisplaySigning(t, s, c);
    return SetUp(t, s, c, TokenSession::KeyEnvironment::Use::HashSign);
}
Bytes SetUpVerification(VirtualToken& t, TokenSession& s, const Apdu& c) { return SetUp(t, s, c, TokenSession::KeyEnvironment::Use::Verify); }
Bytes SetUpEncryption(VirtualToken& t, TokenSession& s, const Apdu& c) { return SetUp(t, s, c, TokenSession::KeyEnvironment::Use::Encrypt); }
Bytes SetUpDecryption(VirtualToken& t, TokenSession& s, const Apdu& c) { return SetUp(t, s, c, TokenSession::KeyEnvironment::Use::Decrypt); }

// The environment of the given use with its key, or the status word to answer.
struct Ready {
    TokenSession::KeyEnvironment* environment = nullptr;
    std::optional<TokenKey> key;
    uint16_t refusal = 0;
};

Ready Prepare(VirtualToken& token, TokenSession& session, TokenSession::KeyEnvironment::Use use, bool privateKey)
{
    Ready ready;
    if (!session.keyEnvironment || session.keyEnvironment->use != use) {
        ready.refusal = Sw::kConditionsNotSatisfied;
        return ready;
    }
    if (privateKey && !token.IsUserVerified()) {
        ready.refusal = Sw::kSecurityNotSatisfied;
        return ready;
    }
    ready.key = KeyIn(token, session.keyEnvironment->keySlot);
    if (!ready.key) {
        ready.refusal = Sw::kReferenceNotFound;
        return ready;
    }
    ready.environment = &*session.keyEnvironment;
    return ready;
}

// ---- signing a given hash ----

// E0 2A 9E 9A 00
Bytes ComputeSignature(VirtualToken& token, TokenSession& session, const Apdu& c)
{
    if (c.hasData)
        return Reply::Status(Sw::kWrongLength);
    Ready r = Prepare(token, session, TokenSession::KeyEnvironment::Use::Sign, true);
    if (r.refusal)
        return Reply::Status(r.refusal);
    const Bytes& hash = r.environment->hash;
    unsigned char a = r.environment->algorithm;
    if (r.key->GetKind() == TokenKey::Kind::Sm2)
        return SignOrFail(r.key->Sm2SignDigest(hash));
    if (hash.empty())
        return Reply::Status(Sw::kWrongLength);
    if (!(a & kWithDigestInfo)) { // the caller wrapped the data (or wants raw PKCS#1)
        if (hash.size() + 11 > r.key->SizeInBytes())
            return Reply::Status(Sw::kWrongLength);
        return SignOrFail(r.key->RsaSignBlock(hash));
    }
    const Digest* digest = DigestFor(a & 0x1F);
    if (hash.size() != digest->size)
        return Reply::Status(Sw::kWrongLength);
    Bytes block = digest->digestInfoPrefix;
    block.insert(block.end(), hash.begin(), hash.end());
    return SignOrFail(r.key->RsaSignBlock(block));
}

// ---- signing with on-token hashing ----

Bytes SignMessage(const TokenKey& key, unsigned char a, const Bytes& message)
{
    const Digest* digest = DigestFor(a & 0x1F);
    if (key.GetKind() == TokenKey::Kind::Sm2) {
        if (a == kSm3Code)
            return SignOrFail(key.Sm2SignMessage(message));
        auto hash = DigestOf(*digest, message);
        return hash ? SignOrFail(key.Sm2SignDigest(*hash)) : Reply::Status(Sw::kUnknownError);
    }
    if (a & kWithDigestInfo)
        return SignOrFail(RsaSignWithDigestInfo(key, *digest, message));
    auto hash = DigestOf(*digest, message);
    return hash ? SignOrFail(key.RsaSignBlock(*hash)) : Reply::Status(Sw::kUnknownError);
}

// E0 C2 00 00 00 (chunk size) and E0 C2 00 P2 00 len(2) data
Bytes MessageChunk(VirtualToken& token, TokenSession& session, const Apdu& c)
{
    if (c.p1 != 0x00 || c.p2 > 0x03)
        return Reply::Status(Sw::kWrongP1P2);
    if (!c.hasData) {
        if (c.p2 != 0x00 || !c.hasLe)
            return Reply::Status(Sw::kWrongLength);
        return Reply::Status(Sw::kOk, {KeyPairCommands::kChunkSize >> 8, KeyPairCommands::kChunkSize & 0xFF});
    }
    if (c.data.size() > KeyPairCommands::kChunkSize)
        return Reply::Status(Sw::kWrongLength);
    Ready r = Prepare(token, session, TokenSession::KeyEnvironment::Use::HashSign, true);
    if (r.refusal)
        return Reply::Status(r.refusal);
    TokenSession::KeyEnvironment& e = *r.environment;
    bool first = c.p2 == 0x01 || c.p2 == 0x03;
    bool last = c.p2 == 0x02 || c.p2 == 0x03;
    if (first) {
        e.message.clear();
        e.messageOpen = true;
    } else if (!e.messageOpen) {
        return Reply::Status(Sw::kConditionsNotSatisfied);
    }
    if (e.message.size() + c.data.size() > KeyPairCommands::kMaxMessage) {
        e.message.clear();
        e.messageOpen = false;
        return Reply::Status(Sw::kNotEnoughSpaceInFile);
    }
    e.message.insert(e.message.end(), c.data.begin(), c.data.end());
    if (!last)
        return Reply::Status(Sw::kOk);
    Bytes message = std::move(e.message);
    e.message.clear();
    e.messageOpen = false;
    session.confirmedResult.reset();
    unsigned char slot = e.keySlot;
    unsigned char a = e.algorithm;
    auto sign = [slot, a, message](VirtualToken& t, TokenSession&) {
        auto key = KeyIn(t, slot);
        return key ? SignMessage(*key, a, message) : Reply::Status(Sw::kReferenceNotFound);
    };
    if (ButtonWait::Needed(token, ButtonWait::kSignMessage))
        return ButtonWait::Begin(session, sign);
    Bytes reply = sign(token, session);
    if (Reply::StatusOf(reply) != Sw::kOk)
        return reply;
    session.confirmedResult = Bytes(reply.begin(), reply.end() - 2);
    return Reply::Status(Sw::kOk);
}

// E0 2A EE 9A 00
Bytes FetchSignature(VirtualToken&, TokenSession& session, const Apdu& c)
{
    if (c.hasData)
        return Reply::Status(Sw::kWrongLength);
    auto signature = ButtonWait::TakeResult(session);
    if (!signature)
        return Reply::Status(Sw::kConditionsNotSatisfied);
    return Reply::Status(Sw::kOk, *signature);
}

// ---- verification ----

// E0 2A 90 20 Lc hash
Bytes HandOverHash(VirtualToken& token, TokenSession& session, const Apdu& c)
{
    if (!c.hasData || c.hasLe)
        return Reply::Status(Sw::kWrongLength);
    Ready r = Prepare(token, session, TokenSession::KeyEnvironment::Use::Verify, false);
    if (r.refusal)
        return Reply::Status(r.refusal);
    r.environment->hash = c.data;
    r.environment->hashGiven = true;
    return Reply::Status(Sw::kOk);
}

bool IsRestoreTemplate(const Bytes& hash)
{
    return hash.size() == 35 && std::all_of(hash.begin(), hash.end(), [](unsigned char b) { return b == 0; });
}

// The data of a PKCS#1 block type 1 (00 01 FF..FF 00 data); nothing when malformed.
std::optional<Bytes> BlockData(const Bytes& block)
{
    if (block.size() < 11 || block[0] != 0x00 || block[1] != 0x01)
        return std::nullopt;
    size_t i = 2;
    while (i < block.size() && block[i] == 0xFF)
        ++i;
    if (i < 10 || i >= block.size() || block[i] != 0x00)
        return std::nullopt;
    return Bytes(block.begin() + static_cast<long>(i + 1), block.end());
}

// E0 2A 00 A8 Lc signature
Bytes VerifySignature(VirtualToken& token, TokenSession& session, const Apdu& c)
{
    if (!c.hasData || c.hasLe)
        return Reply::Status(Sw::kWrongLength);
    Ready r = Prepare(token, session, TokenSession::KeyEnvironment::Use::Verify, false);
    if (r.refusal)
        return Reply::Status(r.refusal);
    if (!r.environment->hashGiven)
        return Reply::Status(Sw::kConditionsNotSatisfied);
    const Bytes& hash = r.environment->hash;
    if (r.key->GetKind() == TokenKey::Kind::Sm2) {
        if (IsRestoreTemplate(hash))
            return Reply::Status(Sw::kFunctionNotSupported);
        return Reply::Status(r.key->Sm2VerifyDigest(hash, c.data) ? Sw::kOk : Sw::kWrongData);
    }
    auto block = r.key->RsaRecover(c.data);
    auto data = block ? BlockData(*block) : std::nullopt;
    if (!data)
        return Reply::Status(Sw::kWrongData);
    if (IsRestoreTemplate(hash))
        return Reply::Status(kRestored, *block);
    if (*data == hash)
        return Reply::Status(Sw::kOk);
    // A bare hash matches the DigestInfo that ends with it.
    for (unsigned char code : {0, 1, 2, 3, 4, 6}) {
        const Digest* digest = DigestFor(code);
        Bytes expected = digest->digestInfoPrefix;
        expected.insert(expected.end(), hash.begin(), hash.end());
        if (hash.size() == digest->size && *data == expected)
            return Reply::Status(Sw::kOk);
    }
    return Reply::Status(Sw::kWrongData);
}

// ---- encryption and decryption ----

// E0 2A 86 80 Lc 00 data (or extended)
Bytes Encrypt(VirtualToken& token, TokenSession& session, const Apdu& c)
{
    if (!c.hasData || c.data.size() < 2 || c.hasLe)
        return Reply::Status(Sw::kWrongLength);
    if (c.data[0] != 0x00)
        return Reply::Status(Sw::kWrongData);
    Ready r = Prepare(token, session, TokenSession::KeyEnvironment::Use::Encrypt, false);
    if (r.refusal)
        return Reply::Status(r.refusal);
    Bytes plain(c.data.begin() + 1, c.data.end());
    if (r.key->GetKind() == TokenKey::Kind::Rsa && plain.size() + 11 > r.key->SizeInBytes())
        return Reply::Status(Sw::kWrongLength);
    auto cipher = r.key->Encrypt(plain);
    OPENSSL_cleanse(plain.data(), plain.size());
    return cipher ? Reply::Status(Sw::kOk, *cipher) : Reply::Status(Sw::kUnknownError);
}

// E0 2A 80 86 Lc cipher (or extended)
Bytes Decrypt(VirtualToken& token, TokenSession& session, const Apdu& c)
{
    if (!c.hasData || c.hasLe)
        return Reply::Status(Sw::kWrongLength);
    Ready r = Prepare(token, session, TokenSession::KeyEnvironment::Use::Decrypt, true);
    if (r.refusal)
        return Reply::Status(r.refusal);
    if (r.key->GetKind() == TokenKey::Kind::Rsa && c.data.size() != r.key->SizeInBytes())
        return Reply::Status(Sw::kWrongLength);
    auto plain = r.key->Decrypt(c.data);
    if (!plain)
        return Reply::Status(Sw::kWrongData);
    Bytes reply = Reply::Status(Sw::kOk, *plain);
    OPENSSL_cleanse(plain->data(), plain->size());
    return reply;
}

// ---- the symmetric engine ----

constexpr unsigned char kEngineChained = 0x80;  // CBC with the IV of the set-up; clear: ECB
constexpr unsigned char kEngineDecrypt = 0x10;
constexpr unsigned char kEngineSm4 = 0x03;
constexpr size_t kBlock = 16;

// 00 8A 01 A Lc key(16) zeros(16) [IV(16)]
Bytes EngineSetUp(VirtualToken&, TokenSession& session, const Apdu& c)
{
    if (!c.hasData || c.hasLe || (c.data.size() != 32 && c.data.size() != 48))
        return Reply::Status(Sw::kWrongLength);
    if ((c.p2 & 0x0F) != kEngineSm4 || (c.p2 & 0x60) != 0)
        return Reply::Status(Sw::kFunctionNotSupported);
    TokenSession::Engine engine;
    engine.key.assign(c.data.begin(), c.data.begin() + kBlock);
    engine.iv = c.data.size() == 48 ? Bytes(c.data.begin() + 32, c.data.end()) : Bytes(kBlock, 0x00);
    engine.chain = engine.iv;
    session.engine = engine;
    return Reply::Status(Sw::kOk);
}

// 00 8A 02 A 20 block(32), 00 8A 03 A Lc data (a multiple of 16 bytes)
Bytes EngineData(VirtualToken&, TokenSession& session, const Apdu& c)
{
    if (!c.hasData || c.hasLe || c.data.empty() || c.data.size() % kBlock != 0 || (c.p1 == 0x02 && c.data.size() != 32))
        return Reply::Status(Sw::kWrongLength);
    if ((c.p2 & 0x0F) != kEngineSm4 || (c.p2 & 0x60) != 0)
        return Reply::Status(Sw::kFunctionNotSupported);
    if (!session.engine)
        return Reply::Status(Sw::kConditionsNotSatisfied);
    TokenSession::Engine& engine = *session.engine;
    bool chained = c.p2 & kEngineChained;
    bool decrypt = c.p2 & kEngineDecrypt;
    std::unique_ptr<EVP_CIPHER, void (*)(EVP_CIPHER*)> cipher(
        EVP_CIPHER_fetch(nullptr, chained ? "SM4-CBC" : "SM4-ECB", nullptr), EVP_CIPHER_free);
    std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    Bytes out(c.data.size() + kBlock);
    int length = 0;
    if (!cipher || !ctx ||
        EVP_CipherInit_ex2(ctx.get(), cipher.get(), engine.key.data(), chained ? engine.chain.data() : nullptr,
                           decrypt ? 0 : 1, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        EVP_CipherUpdate(ctx.get(), out.data(), &length, c.data.data(), static_cast<int>(c.data.size())) != 1 ||
        static_cast<size_t>(length) != c.data.size())
        return Reply::Status(Sw::kUnknownError);
    out.resize(c.data.size());
    if (c.p1 == 0x03)
        engine.chain = engine.iv;
    else if (chained)
        engine.chain.assign((decrypt ? c.data : out).end() - kBlock, (decrypt ? c.data : out).end());
    Bytes reply = Reply::Status(Sw::kOk, out);
    OPENSSL_cleanse(out.data(), out.size());
    return reply;
}

// ---- wrapped data handed from one key pair to another ----

constexpr unsigned char kDeviceSignatureKey = 0x1C; // E0 22 41 E8 03 1C 20 00
constexpr unsigned char kRewrapMode = 0x00;         // E0 2A C6 C0 Lc 00 kid data
constexpr unsigned char kDeviceSignatureMode = 0x02;

// E0 22 41 E8 and E0 2A C6 C0 are shared with the device signature, whose
// forms (key 1C, mode 02) go on to DeviceSignatureCommands.
const CommandTable& DeviceSignature()
{
    static const CommandTable table = [] {
        CommandTable t;
        DeviceSignatureCommands::Register(t);
        return t;
    }();
    return table;
}

// E0 22 41 E8 03 v 20 00: wrapped data is to be handed to the key pair in slot v.
Bytes SetUpRewrap(VirtualToken& token, TokenSession& session, const Apdu& c)
{
    session.keyEnvironment.reset();
    session.environment = TokenSession::Environment::None;
    if (c.hasData && c.data.size() == 3 && c.data[0] == kDeviceSignatureKey)
        return DeviceSignature().Dispatch(token, session, c);
    if (!c.hasData || c.hasLe || c.data.size() != 3)
        return Reply::Status(Sw::kWrongLength);
    if (c.data[1] != 0x20 || c.data[2] != 0x00)
        return Reply::Status(Sw::kWrongData);
    if (!KeyIn(token, c.data[0]))
        return Reply::Status(Sw::kReferenceNotFound);
    TokenSession::KeyEnvironment environment;
    environment.use = TokenSession::KeyEnvironment::Use::Rewrap;
    environment.keySlot = c.data[0];
    session.keyEnvironment = environment;
    return Reply::Status(Sw::kOk);
}

// E0 2A C6 C0 Lc 00 kid data: data wrapped for the key pair in slot kid is
// unwrapped with its private key (the user PIN is needed) and answered
// wrapped for the key pair chosen by the set-up. The plain data stays inside.
Bytes Rewrap(VirtualToken& token, TokenSession& session, const Apdu& c)
{
    // Without the re-wrap set-up (or in mode 02) the command is the device signature's.
    bool rewrapSetUp =
        session.keyEnvironment && session.keyEnvironment->use == TokenSession::KeyEnvironment::Use::Rewrap;
    if (!rewrapSetUp || (c.hasData && !c.data.empty() && c.data[0] == kDeviceSignatureMode))
        return DeviceSignature().Dispatch(token, session, c);
    if (!c.hasData || c.data.size() < 3 || c.hasLe)
        return Reply::Status(Sw::kWrongLength);
    if (c.data[0] != kRewrapMode)
        return Reply::Status(Sw::kWrongData);
    if (!token.IsUserVerified())
        return Reply::Status(Sw::kSecurityNotSatisfied);
    std::optional<TokenKey> from = KeyIn(token, c.data[1]);
    std::optional<TokenKey> to = KeyIn(token, session.keyEnvironment->keySlot);
    if (!from || !to)
        return Reply::Status(Sw::kReferenceNotFound);
    std::optional<Bytes> plain = from->Decrypt(Bytes(c.data.begin() + 2, c.data.end()));
    if (!plain)
        return Reply::Status(Sw::kWrongData);
    bool fits = to->GetKind() == TokenKey::Kind::Sm2 || plain->size() + 11 <= to->SizeInBytes();
    std::optional<Bytes> wrapped = fits && !plain->empty() ? to->Encrypt(*plain) : std::nullopt;
    OPENSSL_cleanse(plain->data(), plain->size());
    if (!fits || plain->empty())
        return Reply::Status(Sw::kWrongLength);
    return wrapped ? Reply::Status(Sw::kOk, *wrapped) : Reply::Status(Sw::kUnknownError);
}

} // namespace

void KeyPairCommands::Register(CommandTable& table)
{
    table.Add(0xE0, 0x46, Generate);
    table.Add(0xE0, 0x48, 0x00, 0x00, ImportTlv);
    for (unsigned slot = 1; slot <= kMaxKeySlots; ++slot) {
        auto kid = static_cast<unsigned char>(slot);
        table.Add(0xE0, 0x48, 0x02, kid, ImportWrapped);
        table.Add(0xE0, 0x49, 0x81, kid, ImportPair);
        table.Add(0xE0, 0x49, 0x01, kid, ImportPair);
        table.Add(0xE0, 0x44, 0x00, kid, DeleteKey);
        table.Add(0xE0, 0xB4, 0x01, kid, PublicPart);
        table.Add(0xE0, 0xB4, 0x02, kid, PublicPart);
    }
    table.Add(0xE0, 0x22, 0x41, 0xB6, SetUpSigning);
    table.Add(0xE0, 0x22, 0x41, 0xE6, SetUpHashSigning);
    table.Add(0xE0, 0x22, 0x81, 0xB6, SetUpVerification);
    table.Add(0xE0, 0x22, 0x81, 0xB8, SetUpEncryption);
    table.Add(0xE0, 0x22, 0x41, 0xB8, SetUpDecryption);
    // These two replace the device signature's own registration and pass its
    // forms on to it.
    table.Add(0xE0, 0x22, 0x41, 0xE8, SetUpRewrap);
    table.Add(0xE0, 0x2A, 0xC6, 0xC0, Rewrap);
    table.Add(0xE0, 0x2A, 0x9E, 0x9A, ComputeSignature);
    table.Add(0xE0, 0x2A, 0xEE, 0x9A, FetchSignature);
    table.Add(0xE0, 0x2A, 0x90, 0x20, HandOverHash);
    table.Add(0xE0, 0x2A, 0x00, 0xA8, VerifySignature);
    table.Add(0xE0, 0x2A, 0x86, 0x80, Encrypt);
    table.Add(0xE0, 0x2A, 0x80, 0x86, Decrypt);
    table.Add(0xE0, 0xC2, MessageChunk);
    table.Add(0x00, 0x8A, 0x01, 0x03, EngineSetUp);
    table.Add(0x00, 0x8A, 0x01, 0x83, EngineSetUp);
    table.Add(0x00, 0x8A, 0x01, 0x13, EngineSetUp);
    table.Add(0x00, 0x8A, 0x01, 0x93, EngineSetUp);
    for (unsigned char p1 : {0x02, 0x03})
        for (unsigned char a : {0x03, 0x83, 0x13, 0x93})
            table.Add(0x00, 0x8A, p1, a, EngineData);
}

} // namespace devsvc
