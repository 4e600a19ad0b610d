#include "PinCommands.h"

#include "Apdu.h"
#include "ButtonWait.h"
#include "CommandTable.h"
#include "Reply.h"
#include "StatusWords.h"
#include "TokenSession.h"
#include "VirtualToken.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

namespace devsvc {

namespace {

constexpr size_t kChallengeSize = 8;
constexpr size_t kShortChallengeSize = 4;
constexpr size_t kMaxPinSize = 32;
constexpr size_t kKeyBlockSize = 16;
constexpr unsigned char kKeyPad = 0x5A;
constexpr size_t kCryptogramSize = 4;
constexpr unsigned char kModulus = 0x01;
constexpr unsigned char kExponent = 0x02;
constexpr unsigned char kSoPinKey = 0x00;

// A PIN held while the token waits for its button; wiped when dropped.
using SecretBytes = std::shared_ptr<Bytes>;

void Wipe(Bytes& bytes)
{
    if (!bytes.empty())
        OPENSSL_cleanse(bytes.data(), bytes.size());
}

SecretBytes Secret(Bytes bytes)
{
    return SecretBytes(new Bytes(std::move(bytes)), [](Bytes* b) {
        Wipe(*b);
        delete b;
    });
}

bool SameBytes(const Bytes& a, const Bytes& b)
{
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The challenge is good for one command that uses it.
Bytes TakeChallenge(TokenSession& session)
{
    Bytes challenge = std::move(session.challenge);
    session.challenge.clear();
    return challenge;
}

Bytes StorePins(VirtualToken& token, TokenState::Pin& pin, unsigned triesLeft, uint16_t sw)
{
    if (pin.triesLeft == triesLeft)
        return Reply::Status(sw);
    unsigned old = pin.triesLeft;
    pin.triesLeft = triesLeft;
    if (!token.CommitChange([](const TokenState& s, const std::string& folder) { s.SavePins(folder); })) {
        pin.triesLeft = old;
        return Reply::Status(Sw::kMemoryFailure);
    }
    return Reply::Status(sw);
}

// A wrong try costs one try: 63Cx, x the tries left.
Bytes WrongTry(VirtualToken& token, TokenState::Pin& pin)
{
    unsigned left = pin.triesLeft - 1;
    return StorePins(token, pin, left, static_cast<uint16_t>(Sw::kTriesLeftBase | left));
}

// The right one gives back every try.
Bytes RightTry(VirtualToken& token, TokenState::Pin& pin)
{
    return StorePins(token, pin, pin.maxTries, Sw::kOk);
}

Bytes CompareUserPin(VirtualToken& token, const Bytes& given)
{
    TokenState::Pin& pin = token.State().userPin;
    token.SetUserVerified(false);
    if (pin.triesLeft == 0) // locked meanwhile, from another connection
        return Reply::Status(Sw::kAuthenticationBlocked);
    if (!SameBytes(given, pin.value))
        return WrongTry(token, pin);
    Bytes reply = RightTry(token, pin);
    token.SetUserVerified(Reply::StatusOf(reply) == Sw::kOk);
    return reply;
}

std::optional<Bytes> TripleDesEcb(const Bytes& key, const unsigned char* block)
{
    std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    Bytes out(16);
    int length = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_des_ede_ecb(), nullptr, key.data(), nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 || EVP_EncryptUpdate(ctx.get(), out.data(), &length, block, 8) != 1 ||
        length != 8)
        return std::nullopt;
    out.resize(8);
    return out;
}

// Any length a short Le names (1 to 256), or only 4 and 8 bytes on a token
// made with short_challenges. The PIN commands use the challenge of the
// command just before them, so a long one fails their check.
Bytes GetChallenge(VirtualToken& token, TokenSession& session, const Apdu& c)
{
    const bool lengthServed = token.State().shortChallenges ? (c.ne == kChallengeSize || c.ne == kShortChallengeSize)
                                                            : (!c.extended && c.ne >= 1 && c.ne <= 256);
    if (c.hasData || !c.hasLe || !lengthServed)
        return Reply::Status(Sw::kWrongLength);
    Bytes challenge(c.ne);
    if (RAND_bytes(challenge.data(), static_cast<int>(challenge.size())) != 1) {
        session.challenge.clear();
        return Reply::Status(Sw::kUnknownError);
    }
    session.challenge = challenge;
    return Reply::Status(Sw::kOk, challenge);
}

Bytes PublicKeyPart(VirtualToken& token, TokenSession&, const Apdu& c)
{
    if (c.p1 != kModulus && c.p1 != kExponent)
        return Reply::Status(Sw::kWrongP1P2);
    if (!c.hasData || c.data.size() != 2 || c.hasLe)
        return Reply::Status(Sw::kWrongLength);
    if (c.p2 != TokenState::kDeviceKeyId)
        return Reply::Status(Sw::kReferenceNotFound);
    const RsaKey* key = token.DeviceKey();
    if (key == nullptr)
        return Reply::Status(Sw::kUnknownError);
    Bytes part = c.p1 == kModulus ? key->Modulus() : key->PublicExponent();
    if (part.empty())
        return Reply::Status(Sw::kUnknownError);
    size_t room = static_cast<size_t>(c.data[0] << 8 | c.data[1]);
    if (part.size() > room)
        return Reply::Status(Sw::kWrongLength);
    return Reply::Status(Sw::kOk, part);
}

Bytes Verify(VirtualToken& token, TokenSession& session, const Apdu& c)
{
    Bytes challenge = TakeChallenge(session);
    if (!c.hasData || c.hasLe)
        return Reply::Status(Sw::kWrongLength);
    if (token.State().userPin.triesLeft == 0)
        return Reply::Status(Sw::kAuthenticationBlocked);
    const RsaKey* key = token.DeviceKey();
    if (key == nullptr)
        return Reply::Status(Sw::kUnknownError);
    if (c.data.size() != key->SizeInBytes())
        return Reply::Status(Sw::kWrongLength);
    if (challenge.size() != kChallengeSize)
        return Reply::Status(Sw::kConditionsNotSatisfied);

    // One answer for a block that does not decrypt and one that does not
    // carry the challenge, so that the answer tells nothing about the padding.
    std::optional<Bytes> plain = key->Decrypt(c.data);
    if (!plain || plain->size() <= kChallengeSize || plain->size() > kMaxPinSize + kChallengeSize ||
        CRYPTO_memcmp(plain->data() + plain->size() - kChallengeSize, challenge.data(), kChallengeSize) != 0) {
        if (plain)
            Wipe(*plain);
        return Reply::Status(Sw::kConditionsNotSatisfied);
    }
    SecretBytes pin = Secret(Bytes(plain->begin(), plain->end() - kChallengeSize));
    Wipe(*plain);

    if (ButtonWait::Needed(token, ButtonWait::kVerify))
        return ButtonWait::Begin(session, [pin](VirtualToken& t, TokenSession&) { return CompareUserPin(t, *pin); });
    return CompareUserPin(token, *pin);
}

Bytes ExternalAuthenticate(VirtualToken& token, TokenSession& session, const Apdu& c)
{
    Bytes challenge = TakeChallenge(session);
    if (c.p1 != 0x00)
        return Reply::Status(Sw::kWrongP1P2);
    if (!c.hasData || c.data.size() != kCryptogramSize || c.hasLe)
        return Reply::Status(Sw::kWrongLength);
    if (c.p2 != kSoPinKey)
        return Reply::Status(Sw::kReferenceNotFound); // no unlock key is written on the token
    TokenState::Pin& pin = token.State().soPin;
    if (pin.triesLeft == 0)
        return Reply::Status(Sw::kAuthenticationBlocked);
    if (challenge.size() != kChallengeSize)
        return Reply::Status(Sw::kConditionsNotSatisfied);
    if (pin.value.size() > kKeyBlockSize)
        return Reply::Status(Sw::kReferenceNotUsable); // no key block can hold it

    SecretBytes key = Secret(pin.value);
    key->resize(kKeyBlockSize, kKeyPad);
    std::optional<Bytes> expected = TripleDesEcb(*key, challenge.data());
    if (!expected)
        return Reply::Status(Sw::kUnknownError);
    token.SetSoVerified(false);
    if (CRYPTO_memcmp(expected->data(), c.data.data(), kCryptogramSize) != 0)
        return WrongTry(token, pin);
    Bytes reply = RightTry(token, pin);
    token.SetSoVerified(Reply::StatusOf(reply) == Sw::kOk);
    return reply;
}

} // namespace

void PinCommands::Register(CommandTable& table)
{
    table.Add(0x00, 0x84, 0x00, 0x00, GetChallenge);
    table.Add(0xE0, 0xB4, PublicKeyPart);
    table.Add(0x84, 0x20, 0x00, 0x00, Verify);
    table.Add(0x00, 0x82, ExternalAuthenticate);
}

} // namespace devsvc
