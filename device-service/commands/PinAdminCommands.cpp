// The virtual token's PIN change, SO PIN change, reload, initialisation and
// unlock-key commands (see PinAdminCommands.h).
#include "PinAdminCommands.h"

#include "Apdu.h"
#include "AtomicFile.h"
#include "ButtonWait.h"
#include "CommandTable.h"
#include "Hex.h"
#include "Reply.h"
#include "StatusWords.h"
#include "TokenProfile.h"
#include "TokenSession.h"
#include "VirtualToken.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <unistd.h>

namespace devsvc {

namespace {

constexpr size_t kChallengeSize = 8;
constexpr size_t kShortChallengeSize = 4;
constexpr size_t kBlockSize = 16;
constexpr size_t kMaxPinSize = 32;
constexpr size_t kCryptogramSize = 4;
constexpr unsigned char kSoPad = 0x5A;
constexpr unsigned char kUserPad = 0xFF;
constexpr unsigned char kUnlockKeyReference = 0x01;
constexpr uint16_t kSecureMessagingWrong = 0x6988; // a MAC that does not hold
const unsigned char kReloadMask[kBlockSize] = {0x5E, 0x17, 0xA2, 0xC9, 0x04, 0x7B, 0x3D, 0xF6,
                                               0x5E, 0x17, 0xA2, 0xC9, 0x04, 0x7B, 0x3D, 0xF6};
constexpr char kTransportSeed[] = "MPHVX unlock-key transport, version 1";

// Option file bytes the token itself goes by.
constexpr size_t kOptionVersionByte = 2;
constexpr size_t kOptionFlagsByte = 11;
constexpr size_t kUnlockMacByte = 15;
constexpr unsigned char kOptionInitNeedsKey = 0x08;
constexpr unsigned char kOptionHashUserPin = 0x20;

// Bytes that hold a secret, wiped when they go.
struct Secret {
    Bytes bytes;
    Secret() = default;
    explicit Secret(Bytes b) : bytes(std::move(b)) {}
    Secret(const Secret&) = default;
    Secret& operator=(const Secret&) = default;
    ~Secret()
    {
        if (!bytes.empty())
            OPENSSL_cleanse(bytes.data(), bytes.size());
    }
};

// The three secrets as they were before a command changed them.
struct PinsBefore {
    TokenState::Pin user, so, unlock;
    explicit PinsBefore(const TokenState& s) : user(s.userPin), so(s.soPin), unlock(s.unlockKey) {}
    void Restore(TokenState& s) const
    {
        s.userPin = user;
        s.soPin = so;
        s.unlockKey = unlock;
    }
    ~PinsBefore()
    {
        for (TokenState::Pin* pin : {&user, &so, &unlock})
            if (!pin->value.empty())
                OPENSSL_cleanse(pin->value.data(), pin->value.size());
    }
};

bool Same(const unsigned char* a, const unsigned char* b, size_t length) { return CRYPTO_memcmp(a, b, length) == 0; }

// What the token has verified (the user PIN, the SO PIN or the unlock key).
void SetUserVerified(VirtualToken& token, TokenSession&, bool verified) { token.SetUserVerified(verified); }
void SetSoVerified(VirtualToken& token, TokenSession&, bool verified) { token.SetSoVerified(verified); }
bool SoVerified(VirtualToken& token, TokenSession&) { return token.IsSoVerified(); }

// The challenge is good for one command that uses it.
Bytes TakeChallenge(TokenSession& session)
{
    Bytes challenge = std::move(session.challenge);
    session.challenge.clear();
    return challenge;
}

unsigned char OptionByte(const TokenState& state, size_t at)
{
    auto options = state.files.find(TokenProfile::kOptionsFile);
    return options != state.files.end() && options->second.size() > at ? options->second[at] : 0;
}

// Whether the token compares the MD5 digest of the user PIN: it goes by its
// option file, as the token core does.
bool HashesUserPin(const TokenState& state)
{
    return (OptionByte(state, kOptionFlagsByte) & kOptionHashUserPin) != 0 ||
           (OptionByte(state, kOptionVersionByte) == 0x00 && OptionByte(state, kOptionVersionByte + 1) == 0x01);
}

std::optional<Bytes> Md5(const Bytes& data)
{
    Bytes digest(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_md5(), nullptr) != 1)
        return std::nullopt;
    digest.resize(length);
    return digest;
}

// Two-key triple DES with a zero IV; padding only where asked.
std::optional<Bytes> TripleDes(bool cbc, bool encrypt, bool padding, const Bytes& key, const unsigned char* data,
                               size_t length)
{
    std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    const unsigned char iv[8] = {};
    Bytes out(length + 8);
    int first = 0, last = 0;
    if (!ctx || key.size() != kBlockSize ||
        EVP_CipherInit_ex(ctx.get(), cbc ? EVP_des_ede_cbc() : EVP_des_ede_ecb(), nullptr, key.data(), iv,
                          encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), padding ? 1 : 0) != 1 ||
        EVP_CipherUpdate(ctx.get(), out.data(), &first, data, static_cast<int>(length)) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), out.data() + first, &last) != 1) {
        OPENSSL_cleanse(out.data(), out.size());
        return std::nullopt;
    }
    out.resize(static_cast<size_t>(first + last));
    return out;
}

// A secret of at most 16 bytes padded to a two-key triple DES key.
Bytes KeyBlock(const Bytes& value, unsigned char pad)
{
    Bytes block(value.begin(), value.end());
    block.resize(kBlockSize, pad);
    return block;
}

// ISO/IEC 9797-1 MAC algorithm 3 (zero IV): single DES chaining under the
// key's first half (triple DES with that half twice), the last block under
// the whole key.
std::optional<Bytes> RetailMac(const Bytes& key, const Bytes& data)
{
    if (data.empty() || data.size() % 8 != 0)
        return std::nullopt;
    Bytes single(key.begin(), key.begin() + 8);
    single.insert(single.end(), key.begin(), key.begin() + 8);
    Secret half(single);
    Bytes chain(8, 0);
    for (size_t at = 0; at < data.size(); at += 8) {
        for (size_t i = 0; i < 8; ++i)
            chain[i] ^= data[at + i];
        auto next = TripleDes(false, true, false, at + 8 == data.size() ? key : half.bytes, chain.data(), 8);
        if (!next)
            return std::nullopt;
        chain = *next;
    }
    return chain;
}

// The unlock-key commands' MAC: the first 4 bytes of the last block of the
// triple DES CBC cipher text of data (which ends with its own 80 and is a
// multiple of 8).
std::optional<Bytes> CbcMac(const Bytes& key, const Bytes& data)
{
    auto cipher = TripleDes(true, true, false, key, data.data(), data.size());
    if (!cipher || cipher->size() < 8)
        return std::nullopt;
    return Bytes(cipher->end() - 8, cipher->end() - 4);
}

// Stores the PINs after a command changed them; on a refusal the change is
// undone and 6581 answered.
Bytes StorePins(VirtualToken& token, const PinsBefore& before, uint16_t sw)
{
    if (token.CommitChange([](const TokenState& s, const std::string& folder) { s.SavePins(folder); }))
        return Reply::Status(sw);
    before.Restore(token.State());
    return Reply::Status(Sw::kMemoryFailure);
}

// A wrong proof of a secret costs one try: 63Cx, x the tries left.
Bytes WrongTry(VirtualToken& token, TokenState::Pin& pin)
{
    PinsBefore before(token.State());
    pin.triesLeft -= 1;
    return StorePins(token, before, static_cast<uint16_t>(Sw::kTriesLeftBase | pin.triesLeft));
}

// The plain text of an RSA command under key 0x1B that ends with the
// connection's 8-byte challenge, without the challenge; the status to answer
// otherwise (a block that does not decrypt and one without the challenge get
// the same answer).
std::optional<Bytes> OpenRsaCommand(VirtualToken& token, const Bytes& challenge, const Apdu& c, uint16_t* sw)
{
    const RsaKey* key = token.DeviceKey();
    if (key == nullptr) {
        *sw = Sw::kUnknownError;
        return std::nullopt;
    }
    if (c.data.size() != key->SizeInBytes()) {
        *sw = Sw::kWrongLength;
        return std::nullopt;
    }
    if (challenge.size() != kChallengeSize) {
        *sw = Sw::kConditionsNotSatisfied;
        return std::nullopt;
    }
    std::optional<Bytes> plain = key->Decrypt(c.data);
    if (!plain || plain->size() <= kChallengeSize ||
        !Same(plain->data() + plain->size() - kChallengeSize, challenge.data(), kChallengeSize)) {
        if (plain)
            OPENSSL_cleanse(plain->data(), plain->size());
        *sw = Sw::kConditionsNotSatisfied;
        return std::nullopt;
    }
    Bytes body(plain->begin(), plain->end() - kChallengeSize);
    OPENSSL_cleanse(plain->data(), plain->size());
    return body;
}

// ---- user PIN change -------------------------------------------------------

// The old PIN must be exactly what the token stores, followed by 00.
Bytes CompareAndChange(VirtualToken& token, TokenSession& session, const Bytes& body)
{
    TokenState::Pin& pin = token.State().userPin;
    if (pin.triesLeft == 0)
        return Reply::Status(Sw::kAuthenticationBlocked);
    const size_t oldSize = pin.value.size();
    const bool right = body.size() > oldSize + 1 && body[oldSize] == 0x00 && Same(body.data(), pin.value.data(), oldSize);
    if (!right) {
        SetUserVerified(token, session, false);
        return WrongTry(token, pin);
    }
    if (body.size() - oldSize - 1 > kMaxPinSize)
        return Reply::Status(Sw::kWrongData);
    PinsBefore before(token.State());
    pin.value.assign(body.begin() + static_cast<long>(oldSize) + 1, body.end());
    pin.triesLeft = pin.maxTries;
    pin.factory = false;
    return StorePins(token, before, Sw::kOk);
}

Bytes ChangeUserPin(VirtualToken& token, TokenSession& session, const Apdu& c)
{
    Bytes challenge = TakeChallenge(session);
    if (!c.hasData || c.hasLe)
        return Reply::Status(Sw::kWrongLength);
    if (token.State().userPin.triesLeft == 0)
        return Reply::Status(Sw::kAuthenticationBlocked);
    uint16_t sw = 0;
    std::optional<Bytes> body = OpenRsaCommand(token, challenge, c, &sw);
    if (!body)
        return Reply::Status(sw);
    auto held = std::make_shared<Secret>(std::move(*body));
    if (held->bytes.size() < 2 || held->bytes.size() > 2 * kMaxPinSize + 1)
        return Reply::Status(Sw::kWrongData);
    // The token shows the change and compares the old PIN once the user
    // confirmed it on the button.
    return ButtonWait::Begin(session,
                             [held](VirtualToken& t, TokenSession& s) { return CompareAndChange(t, s, held->bytes); });
}

// ---- SO PIN change -----------------------------------------------------------

Bytes ChangeSoPin(VirtualToken& token, TokenSession& session, const Apdu& c)
{
    Bytes challenge = TakeChallenge(session);
    if (!c.hasData || c.extended || c.hasLe || c.data.size() != 24 + kCryptogramSize)
        return Reply::Status(Sw::kWrongLength);
    TokenState::Pin& so = token.State().soPin;
    if (so.triesLeft == 0)
        return Reply::Status(Sw::kAuthenticationBlocked);
    if (challenge.size() != kShortChallengeSize)
        return Reply::Status(Sw::kConditionsNotSatisfied);
    if (so.value.size() > kBlockSize)
        return Reply::Status(Sw::kReferenceNotUsable);

    // The MAC under the old SO PIN's block proves the old SO PIN.
    Secret key(KeyBlock(so.value, kSoPad));
    Bytes macInput{c.cla, c.ins, c.p1, c.p2, static_cast<unsigned char>(c.data.size())};
    for (size_t i = 0; i < kShortChallengeSize; ++i)
        macInput[i] ^= challenge[i];
    macInput.insert(macInput.end(), c.data.begin(), c.data.begin() + 24);
    macInput.insert(macInput.end(), {0x80, 0x00, 0x00});
    auto mac = RetailMac(key.bytes, macInput);
    if (!mac)
        return Reply::Status(Sw::kUnknownError);
    if (!Same(mac->data(), c.data.data() + 24, kCryptogramSize)) {
        SetSoVerified(token, session, false);
        return WrongTry(token, so);
    }
    auto plain = TripleDes(false, false, false, key.bytes, c.data.data(), 24);
    if (!plain)
        return Reply::Status(Sw::kUnknownError);
    Secret block(*plain);
    static const unsigned char tail[7] = {0x80, 0, 0, 0, 0, 0, 0};
    if (block.bytes[0] != 0x10 || std::memcmp(block.bytes.data() + 17, tail, sizeof(tail)) != 0)
        return Reply::Status(Sw::kWrongData);
    PinsBefore before(token.State());
    // The token keeps the whole block: it is the key of every later check.
    so.value.assign(block.bytes.begin() + 1, block.bytes.begin() + 17);
    so.triesLeft = so.maxTries;
    so.factory = false;
    return StorePins(token, before, Sw::kOk);
}

// ---- reload ----------------------------------------------------------------

Bytes ReloadPin(VirtualToken& token, TokenSession& session, const Apdu& c)
{
    Bytes challenge = TakeChallenge(session);
    if (!c.hasData || c.extended || c.hasLe || c.data.size() != kCryptogramSize + kBlockSize)
        return Reply::Status(Sw::kWrongLength);
    TokenState& state = token.State();
    if (state.soPin.triesLeft == 0)
        return Reply::Status(Sw::kAuthenticationBlocked);
    if (challenge.size() != kChallengeSize)
        return Reply::Status(Sw::kConditionsNotSatisfied);
    if (state.soPin.value.size() > kBlockSize)
        return Reply::Status(Sw::kReferenceNotUsable);

    Secret key(KeyBlock(state.soPin.value, kSoPad));
    auto expected = TripleDes(false, true, false, key.bytes, challenge.data(), kChallengeSize);
    if (!expected)
        return Reply::Status(Sw::kUnknownError);
    if (!Same(expected->data(), c.data.data(), kCryptogramSize)) {
        SetSoVerified(token, session, false);
        return WrongTry(token, state.soPin);
    }
    Secret block(Bytes(c.data.begin() + kCryptogramSize, c.data.end()));
    for (size_t i = 0; i < kBlockSize; ++i)
        block.bytes[i] ^= kReloadMask[i] ^ challenge[i % kChallengeSize];
    // A token that hashes user PINs takes the whole block (the digest);
    // otherwise the padding goes.
    if (!HashesUserPin(state))
        while (!block.bytes.empty() && block.bytes.back() == kUserPad)
            block.bytes.pop_back();
    if (block.bytes.empty())
        return Reply::Status(Sw::kWrongData);
    PinsBefore before(state);
    state.soPin.triesLeft = state.soPin.maxTries;
    state.userPin.value = block.bytes;
    state.userPin.triesLeft = state.userPin.maxTries;
    state.userPin.factory = false;
    return StorePins(token, before, Sw::kOk);
}

// ---- initialisation ----------------------------------------------------------

std::string KeyFile(const std::string& folder, unsigned char slot)
{
    return folder + "/keys/" + Hex::Encode(&slot, 1) + ".pem";
}

// What initialising takes away: the user PIN is the new one (with the
// factory mark: the user has not chosen it on the token), the object store
// files are zeroed and every key pair but the token's own is deleted. The
// SO PIN, the unlock key, the settings and the label stay.
Bytes InitialiseNow(VirtualToken& token, TokenSession& session, const Bytes& pin)
{
    TokenState& state = token.State();
    PinsBefore before(state);
    std::map<uint16_t, Bytes> oldFiles;
    std::map<unsigned char, std::string> oldKeys = state.keys;
    for (uint16_t id : {TokenProfile::kDirectoryFile, TokenProfile::kPrivateBlockFile, TokenProfile::kPublicBlockFile}) {
        auto file = state.files.find(id);
        if (file == state.files.end())
            continue;
        oldFiles[id] = file->second;
        std::fill(file->second.begin(), file->second.end(), 0);
    }
    std::vector<unsigned char> removed;
    for (auto key = state.keys.begin(); key != state.keys.end();) {
        if (key->first == TokenState::kDeviceKeyId) {
            ++key;
            continue;
        }
        removed.push_back(key->first);
        key = state.keys.erase(key);
    }
    state.userPin.value = pin;
    state.userPin.triesLeft = state.userPin.maxTries;
    state.userPin.factory = true;

    bool stored = token.CommitChange([&oldFiles, &removed](const TokenState& s, const std::string& folder) {
        s.SavePins(folder);
        for (const auto& file : oldFiles)
            s.SaveFile(folder, file.first);
        for (unsigned char slot : removed) {
            std::string path = KeyFile(folder, slot);
            if (::unlink(path.c_str()) != 0 && errno != ENOENT)
                throw std::runtime_error("cannot delete " + path + ": " + std::strerror(errno));
        }
        if (!removed.empty())
            AtomicFile::SyncDirectory(folder + "/keys");
    });
    for (auto& [slot, pem] : oldKeys)
        if (stored)
            OPENSSL_cleanse(pem.data(), pem.size());
    if (!stored) {
        before.Restore(state);
        for (auto& [id, content] : oldFiles)
            state.files[id] = content;
        state.keys = oldKeys;
        return Reply::Status(Sw::kMemoryFailure);
    }
    SetUserVerified(token, session, false);
    return Reply::Status(Sw::kOk);
}

Bytes Initialise(VirtualToken& token, TokenSession& session, const Apdu& c)
{
    Bytes challenge = TakeChallenge(session);
    if (!c.hasData || c.hasLe)
        return Reply::Status(Sw::kWrongLength);
    uint16_t sw = 0;
    std::optional<Bytes> body = OpenRsaCommand(token, challenge, c, &sw);
    if (!body)
        return Reply::Status(sw);
    auto pin = std::make_shared<Secret>(std::move(*body));
    if (pin->bytes.size() > kMaxPinSize)
        return Reply::Status(Sw::kWrongData);
    if ((OptionByte(token.State(), kOptionFlagsByte) & kOptionInitNeedsKey) != 0 && !SoVerified(token, session))
        return Reply::Status(Sw::kSecurityNotSatisfied);
    return ButtonWait::Begin(session,
                             [pin](VirtualToken& t, TokenSession& s) { return InitialiseNow(t, s, pin->bytes); });
}

// ---- unlock key --------------------------------------------------------------

Bytes UnlockKeyState(VirtualToken& token, TokenSession&, const Apdu& c)
{
    if (c.hasData || !c.hasLe || (!c.leIsMaximum && c.ne != 4))
        return Reply::Status(Sw::kWrongLength);
    TokenState::Pin key = token.State().unlockKey;
    key.factory = key.value.empty(); // 1 while only the transport key is in place
    Bytes state = key.StateBytes();
    OPENSSL_cleanse(key.value.data(), key.value.size());
    return Reply::Status(Sw::kOk, state);
}

// Checks the MAC of an unlock-key command and opens its cipher text: the
// secret (16 bytes for a key, 8 for a PIN) whose first 8 bytes carried the
// challenge, followed by its CRC-16. *macRight tells whether the MAC held;
// nothing is returned when it did not or the plain text has the wrong form.
std::optional<Bytes> OpenUnlockCommand(const Apdu& c, const Bytes& key, const Bytes& challenge, bool macWithChallenge,
                                       size_t secretSize, bool* macRight)
{
    const size_t cipherSize = c.data.size() - kCryptogramSize;
    Bytes macInput{c.cla, c.ins, c.p1, c.p2, 0x00, static_cast<unsigned char>(c.data.size() >> 8),
                   static_cast<unsigned char>(c.data.size())};
    macInput.insert(macInput.end(), c.data.begin(), c.data.begin() + static_cast<long>(cipherSize));
    macInput.push_back(0x80);
    if (macWithChallenge)
        for (size_t i = 0; i < kChallengeSize; ++i)
            macInput[i] ^= challenge[i];
    auto mac = CbcMac(key, macInput);
    *macRight = mac && Same(mac->data(), c.data.data() + cipherSize, kCryptogramSize);
    if (!*macRight)
        return std::nullopt;
    auto plain = TripleDes(true, false, true, key, c.data.data(), cipherSize);
    if (!plain)
        return std::nullopt;
    Secret opened(*plain);
    if (opened.bytes.size() != secretSize + 2)
        return std::nullopt;
    for (size_t i = 0; i < kChallengeSize; ++i)
        opened.bytes[i] ^= challenge[i];
    uint16_t crc = PinAdminCommands::Crc16(opened.bytes.data(), secretSize);
    if (opened.bytes[secretSize] != (crc >> 8) || opened.bytes[secretSize + 1] != (crc & 0xFF))
        return std::nullopt;
    return Bytes(opened.bytes.begin(), opened.bytes.begin() + static_cast<long>(secretSize));
}

Bytes WriteUnlockKey(VirtualToken& token, TokenSession& session, const Apdu& c)
{
    Bytes challenge = TakeChallenge(session);
    if (!c.hasData || !c.extended || c.hasLe || c.data.size() != 24 + kCryptogramSize)
        return Reply::Status(Sw::kWrongLength);
    if (challenge.size() != kChallengeSize)
        return Reply::Status(Sw::kConditionsNotSatisfied);
    Secret transport(PinAdminCommands::TransportKey());
    bool macRight = false;
    auto key = OpenUnlockCommand(c, transport.bytes, challenge, OptionByte(token.State(), kUnlockMacByte) != 0,
                                 kBlockSize, &macRight);
    if (!macRight)
        return Reply::Status(kSecureMessagingWrong);
    if (!key)
        return Reply::Status(Sw::kWrongData);
    Secret held(std::move(*key));
    PinsBefore before(token.State());
    TokenState::Pin& unlock = token.State().unlockKey;
    unlock.value = held.bytes;
    unlock.triesLeft = unlock.maxTries;
    unlock.factory = false;
    return StorePins(token, before, Sw::kOk);
}

Bytes Unlock(VirtualToken& token, TokenSession& session, const Apdu& c)
{
    Bytes challenge = TakeChallenge(session);
    if (!c.hasData || !c.extended || c.hasLe || c.data.size() != kBlockSize + kCryptogramSize)
        return Reply::Status(Sw::kWrongLength);
    TokenState& state = token.State();
    if (state.unlockKey.value.empty())
        return Reply::Status(Sw::kReferenceNotFound);
    if (state.unlockKey.triesLeft == 0)
        return Reply::Status(Sw::kAuthenticationBlocked);
    if (challenge.size() != kChallengeSize)
        return Reply::Status(Sw::kConditionsNotSatisfied);
    Secret key(state.unlockKey.value);
    bool macRight = false;
    auto pin = OpenUnlockCommand(c, key.bytes, challenge, OptionByte(state, kUnlockMacByte) != 0, 8, &macRight);
    if (!macRight)
        return WrongTry(token, state.unlockKey); // the MAC is the proof of the unlock key
    if (!pin)
        return Reply::Status(Sw::kWrongData);
    Secret factory(std::move(*pin));
    if (HashesUserPin(state)) {
        auto digest = Md5(factory.bytes);
        if (!digest)
            return Reply::Status(Sw::kUnknownError);
        factory = Secret(*digest);
        OPENSSL_cleanse(digest->data(), digest->size());
    }
    PinsBefore before(state);
    state.unlockKey.triesLeft = state.unlockKey.maxTries;
    state.userPin.value = factory.bytes;
    state.userPin.triesLeft = state.userPin.maxTries;
    state.userPin.factory = true;
    return StorePins(token, before, Sw::kOk);
}

// EXTERNAL AUTHENTICATE with the unlock key: grants the administrator's
// rights on this connection, as the SO PIN does.
Bytes AuthenticateUnlockKey(VirtualToken& token, TokenSession& session, const Apdu& c)
{
    Bytes challenge = TakeChallenge(session);
    if (!c.hasData || c.data.size() != kCryptogramSize || c.hasLe)
        return Reply::Status(Sw::kWrongLength);
    TokenState::Pin& unlock = token.State().unlockKey;
    if (unlock.value.empty())
        return Reply::Status(Sw::kReferenceNotFound);
    if (unlock.triesLeft == 0)
        return Reply::Status(Sw::kAuthenticationBlocked);
    if (challenge.size() != kChallengeSize)
        return Reply::Status(Sw::kConditionsNotSatisfied);
    Secret key(unlock.value);
    auto expected = TripleDes(false, true, false, key.bytes, challenge.data(), kChallengeSize);
    if (!expected)
        return Reply::Status(Sw::kUnknownError);
    SetSoVerified(token, session, false);
    if (!Same(expected->data(), c.data.data(), kCryptogramSize))
        return WrongTry(token, unlock);
    Bytes reply = Reply::Status(Sw::kOk);
    if (unlock.triesLeft != unlock.maxTries) {
        PinsBefore before(token.State());
        unlock.triesLeft = unlock.maxTries;
        reply = StorePins(token, before, Sw::kOk);
    }
    SetSoVerified(token, session, Reply::StatusOf(reply) == Sw::kOk);
    return reply;
}

} // namespace

Bytes PinAdminCommands::TransportKey()
{
    auto digest = Md5(Bytes(kTransportSeed, kTransportSeed + sizeof(kTransportSeed) - 1));
    if (!digest)
        throw std::runtime_error("cannot make the transport key");
    return *digest;
}

uint16_t PinAdminCommands::Crc16(const unsigned char* data, size_t length)
{
    uint16_t crc = 0;
    for (size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}

void PinAdminCommands::Register(CommandTable& table)
{
    table.Add(0x84, 0x24, 0x00, 0x00, ChangeUserPin);
    table.Add(0x84, 0xD4, 0x01, 0x01, ChangeSoPin);
    table.Add(0x84, 0xD4, 0x11, 0x01, WriteUnlockKey);
    table.Add(0x84, 0xD4, 0x10, 0x00, Unlock);
    table.Add(0x80, 0x5E, 0x00, 0x00, ReloadPin);
    table.Add(0xE0, 0xF0, 0x00, 0x00, Initialise);
    table.Add(0x10, 0xF6, 0x01, 0x11, UnlockKeyState);
    table.Add(0x00, 0x82, 0x00, kUnlockKeyReference, AuthenticateUnlockKey);
}

} // namespace devsvc
