// Random bytes and the generation of key pairs on the token.
//
// Key slots are chosen from the usage mask in the directory header. The
// object-store lock is held from reading the header until the generation's
// outcome is written back, so processes generating at the same time never
// pick the same slot.
#include "ExportGuard.h"
#include "KavixSocketIns.h"
#include "KavixToken.h"
#include "KeySlotReclaim.h"
#include "KeySlots.h"
#include "ObjectBlocks.h"
#include "ObjectStoreLock.h"
#include "OpensslPtr.h"
#include "TokenTrace.h"

#include <openssl/bn.h>

#include <cstring>
#include <vector>

using namespace Kavix;

namespace {

// The generation paths treat this status as the chosen slot already holding a key. They mark the
// slot used and choose again, or reclaim it.
constexpr int64_t kSlotTaken = KAVIX_ERR_TOKEN_STATUS + 0x6401;

enum : uint32_t {
    // Only HashCode, CheckRecord and GenerateExtended use these bits. CheckRecord requires
    // HASH_SM3 for 256-bit pairs.
    HASH_SHA1 = 0x20000,
    HASH_SHA256 = 0x40000,
    HASH_SHA384 = 0x80000,
    HASH_SHA512 = 0x100000,
    HASH_SM3 = 0x800000,
};

// The size byte S of the generation commands; 0 for an unsupported size.
uint8_t SizeByte(uint32_t bits)
{
    switch (bits) {
    case 1024:
        return 0x10;
    case 2048:
        return 0x20;
    case 256:
        return 0x84;
    default:
        return 0;
    }
}

// The bits are tested in this order, so the first match wins. For example, SHA256 | SM3 gives
// 0x82. A result of 0 means no known hash bit is set, and CheckRecord rejects that.
uint8_t HashCode(uint32_t flags)
{
    if (flags & HASH_SHA1)
        return 0x80;
    if (flags & HASH_SHA256)
        return 0x82;
    if (flags & HASH_SHA384)
        return 0x83;
    if (flags & HASH_SHA512)
        return 0x84;
    if (flags & HASH_SM3)
        return 0x06;
    return 0;
}

// Each successful generation, and GenerateRecords on every return, reselects this directory last.
// This leaves the connection on the key directory.
void SelectKeyDirectory(CKavixSocketIns& channel)
{
    channel.SelectICFile(0, KeySlot::kKeyDirectory);
}

int64_t Generate(CKavixSocketIns& channel, uint8_t p1, uint32_t keySlot, uint8_t size)
{
    // The body is two bytes, 0x01 and the size byte from SizeByte, behind Lc 2.
    const unsigned char command[] = {0xE0, 0x46, p1, uint8_t(keySlot), 0x02, 0x01, size};
    return channel.Run(command, sizeof(command));
}

// The allocation and generation shared by KavixT_GeneratePairKey and its
// variant with proof; attempt runs the generation for a chosen slot. With
// reclaim, slots no stored object refers to are taken back (see
// GenerateKeyPairReclaiming).
template <typename Attempt>
int64_t AllocateAndGenerate(uint32_t slot, uint32_t* keySlot, const unsigned char* data, bool reclaim,
                            Attempt&& attempt)
{
    CKavixSocketIns channel;
    CSlotAutoConnectAndLock scope(channel, slot);
    _S_DEV_CONFIG record;
    int64_t result = Kavix_LoadFreshConfig(channel, &record);
    if (result != 0)
        return result;
    if ((result = SilentLogin(channel, &record)) != 0)
        return result;
    const uint32_t count = KeySlotCount(&record);

    CObjectStoreLock lock(slot);
    CObjectDirectory directory;
    if ((result = ReadObjectDirectory(channel, 1, &record, &directory)) != 0)
        return result;
    uint16_t mask = directory.KeyPairMask();
    if (*keySlot >= 1 && *keySlot <= KeySlot::kMaxSlots)
        mask = uint16_t(mask & ~KeySlotBit(*keySlot));

    // Slots no object refers to, found once when first needed.
    bool looked = false;
    uint16_t unreferenced = 0;
    // This runs at most once and only with reclaim. An absent token aborts the generation. Any
    // other read failure is only traced, and unreferenced stays 0, so nothing is reclaimed.
    auto lookForUnreferenced = [&]() -> int64_t {
        if (looked || !reclaim)
            return 0;
        looked = true;
        uint16_t referenced = 0;
        const int64_t found = ReferencedKeySlots(channel, count, &referenced);
        if (found == KAVIX_ERR_TOKEN_ABSENT)
            return found;
        if (found != 0) {
            ZEL_TRACE(TokenTrace(), ZEL::TRACE_LEVEL_ERROR,
                      "KavixT_GeneratePairKey: the objects could not all be read (%08X): no key slot taken back\n",
                      unsigned(uint32_t(found)));
            return 0;
        }
        // A slot counts as unreferenced when it lies in 1..min(count, kMaxSlots) and no stored
        // object names it.
        for (uint32_t k = 1; k <= count && k <= KeySlot::kMaxSlots; ++k)
            if (!(referenced & KeySlotBit(k)))
                unreferenced = uint16_t(unreferenced | KeySlotBit(k));
        return 0;
    };

    for (;;) {
        uint32_t chosen = FindFreeKeySlot(mask, count, 1);
        // When the mask shows nothing free, reclaiming searches again with the unreferenced slots
        // treated as free.
        if (chosen == 0 && reclaim) {
            if ((result = lookForUnreferenced()) != 0)
                return result;
            chosen = FindFreeKeySlot(uint16_t(mask & ~unreferenced), count, 1);
        }
        if (chosen == 0)
            return KAVIX_ERR_OUTMEMORY;
        result = attempt(channel, chosen);
        if (result == kSlotTaken && reclaim) {
            if ((result = lookForUnreferenced()) != 0)
                return result;
            result = kSlotTaken;
            // A taken slot that no object refers to is deleted and tried once more. Its bit is
            // cleared first, so the same slot is never deleted twice.
            if (unreferenced & KeySlotBit(chosen)) {
                // A pair left behind by a generation that was cut off.
                unreferenced = uint16_t(unreferenced & ~KeySlotBit(chosen));
                result = DeletePrivateKey(slot, channel, uint8_t(chosen));
                if (StopsKeyDeletion(result))
                    return result;
                ZEL_TRACE(TokenTrace(), ZEL::TRACE_LEVEL_ERROR,
                          "KavixT_GeneratePairKey: key slot %u held a key pair no object refers to: deleted (%08X) "
                          "for the new pair\n",
                          unsigned(chosen), unsigned(uint32_t(result)));
                result = attempt(channel, chosen);
            }
        }
        // The mask written back does not carry the chosen slot; that slot goes to MarkKeySlots as
        // its own argument.
        if (result == 0) {
            directory.SetKeyPairMask(mask);
            MarkKeySlots(channel, directory, KeySlotBit(chosen));
            *keySlot = chosen;
            SelectKeyDirectory(channel);
            return 0;
        }
        if (result != kSlotTaken)
            return result;
        // The chosen slot is marked used both locally and in the directory before the next search.
        // Without data and without reclaim, the first taken slot ends the call with kSlotTaken.
        mask = uint16_t(mask | KeySlotBit(chosen));
        unreferenced = uint16_t(unreferenced & ~KeySlotBit(chosen));
        directory.SetKeyPairMask(mask);
        MarkKeySlots(channel, directory, 0);
        if (data == nullptr && !reclaim)
            return result;
    }
}

// The proof of a 2048-bit generation: the answer raised to the public
// exponent modulo the modulus (no padding) gives 256 bytes of 5A, and the
// modulus has its top bit set.
using BnPtr = Ossl::OsslPtr<BIGNUM, BN_free>;
using BnCtxPtr = Ossl::OsslPtr<BN_CTX, BN_CTX_free>;
constexpr uint32_t kProofLength = 256;
constexpr int kProofAttempts = 5;

bool ProofHolds(const unsigned char* answer, uint32_t answerLength, const unsigned char* modulus,
                uint32_t modulusLength, const unsigned char* exponent, uint32_t exponentLength)
{
    // A modulus whose first byte is below 0x80 fails at once, because the proof also requires the
    // top bit.
    if (modulusLength == 0 || modulus[0] < 0x80)
        return false;
    BnPtr n(BN_bin2bn(modulus, int(modulusLength), nullptr));
    BnPtr e(BN_bin2bn(exponent, int(exponentLength), nullptr));
    BnPtr c(BN_bin2bn(answer, int(answerLength), nullptr));
    BnPtr m(BN_new());
    BnCtxPtr context(BN_CTX_new());
    if (!n || !e || !c || !m || !context || BN_is_zero(n.get()))
        return false;
    if (!BN_mod_exp(m.get(), c.get(), e.get(), n.get(), context.get()))
        return false;
    unsigned char out[kProofLength];
    // BN_bn2binpad returns −1 when the result needs more than 256 bytes, and that case also fails
    // the proof.
    if (BN_bn2binpad(m.get(), out, int(sizeof(out))) != int(sizeof(out)))
        return false;
    for (unsigned char byte : out)
        if (byte != 0x5A)
            return false;
    return true;
}

// Generation is repeated up to five times in the same slot until the proof holds. An empty answer
// is accepted as success without any check. Any command failure returns at once, and five failed
// proofs give KAVIX_ERR_FAILED.
int64_t GenerateWithProof(CKavixSocketIns& channel, uint8_t p1, uint32_t keySlot)
{
    for (int attempt = 0; attempt < kProofAttempts; ++attempt) {
        int64_t result = Generate(channel, p1, keySlot, SizeByte(2048));
        if (result != 0)
            return result;
        // The answer is copied out before the two exports, because each export replaces the
        // channel's reply.
        const std::vector<unsigned char> answer(channel.GetData(), channel.GetData() + channel.GetLength());
        if (answer.empty())
            return 0;
        unsigned char modulus[KeySlot::kBlobSection];
        unsigned char exponent[KeySlot::kBlobSection];
        uint32_t modulusLength = 0;
        uint32_t exponentLength = 0;
        if ((result = ExportPublicPart(channel, 1, uint8_t(keySlot), modulus, sizeof(modulus), &modulusLength)) != 0)
            return result;
        if ((result = ExportPublicPart(channel, 2, uint8_t(keySlot), exponent, sizeof(exponent), &exponentLength)) != 0)
            return result;
        if (ProofHolds(answer.data(), uint32_t(answer.size()), modulus, modulusLength, exponent, exponentLength))
            return 0;
    }
    return KAVIX_ERR_FAILED;
}

using KeyPairRecord = _S_DEV_KEYPAIRINFO;

int64_t CheckRecord(const KeyPairRecord& r)
{
    // Only 256, 1024 and 2048 are accepted. This keeps SizeByte nonzero for GenerateExtended, and
    // 256-bit pairs must also ask for SM3.
    if (r.bits != 256 && r.bits != 1024 && r.bits != 2048)
        return KAVIX_ERR_INVAILDPARAM;
    if (r.bits == 256 && !(r.hashFlags & HASH_SM3))
        return KAVIX_ERR_INVAILDPARAM;
    if (HashCode(r.hashFlags) == 0)
        return KAVIX_ERR_INVAILDPARAM;
    if (r.request == nullptr && r.requestLength != 0)
        return KAVIX_ERR_INVAILDPARAM;
    if (r.publicKey == nullptr || (r.response == nullptr && r.responseLength != 0))
        return KAVIX_ERR_INVAILDPARAM;
    return 0;
}

// P1 is 0x00 when exportSwitch is 1 and 0x40 otherwise; the first of two records also gets 0x80.
// The body is three bytes — zero, size and hash code — followed by the request, so lc = 3 +
// requestLength.
int64_t GenerateExtended(CKavixSocketIns& channel, KeyPairRecord& r, bool firstOfTwo)
{
    uint8_t p1 = r.exportSwitch == 1 ? 0x00 : 0x40;
    if (firstOfTwo)
        p1 |= 0x80;
    const uint32_t lc = 3 + r.requestLength;
    // The first test keeps 7 + lc from wrapping for very large request lengths.
    if (r.requestLength > KeySlot::kMaxCommand || 7 + lc > KeySlot::kMaxCommand)
        return KAVIX_ERR_INVAILDPARAM;
    std::vector<unsigned char> command = {0xE0, 0x46, p1, uint8_t(r.keySlot), 0x00};
    AppendLength16(command, lc);
    command.push_back(0x00);
    command.push_back(SizeByte(r.bits));
    command.push_back(HashCode(r.hashFlags));
    if (r.requestLength != 0)
        command.insert(command.end(), r.request, r.request + r.requestLength);
    int64_t result = channel.Run(command.data(), uint32_t(command.size()));
    if (result != 0)
        return result;
    const uint32_t answer = channel.GetLength();
    // If the response buffer is too small, responseLength reports the size needed and nothing is
    // copied.
    if (answer > r.responseLength) {
        r.responseLength = answer;
        return KAVIX_ERR_OUTMEMORY;
    }
    if (answer != 0)
        channel.GetData(r.response, answer);
    r.responseLength = answer;
    return 0;
}

int64_t ExportIntoRecord(CKavixSocketIns& channel, KeyPairRecord& r)
{
    const unsigned char command[] = {0xE0, 0xB4, 0x01, uint8_t(r.keySlot), 0x02, 0x20, 0x00};
    int64_t result = channel.Run(command, sizeof(command));
    if (result != 0)
        return result;
    const uint32_t answer = channel.GetLength();
    // This has the same size rule as the response: a too-small publicKeyLength is replaced by the
    // needed size.
    if (answer > r.publicKeyLength) {
        r.publicKeyLength = answer;
        return KAVIX_ERR_OUTMEMORY;
    }
    channel.GetData(r.publicKey, answer);
    r.publicKeyLength = answer;
    return 0;
}

// Config and directory failures are thrown here instead of returned. Each record is checked, then
// each is generated, then each public key is exported, and the first failure stops the current
// phase and the phases after it.
int64_t GenerateRecords(uint32_t slot, uint32_t count, KeyPairRecord* records, uint32_t* first, uint32_t* second)
{
    CKavixSocketIns channel;
    CSlotAutoConnectAndLock scope(channel, slot);
    _S_DEV_CONFIG record;
    int64_t result = Kavix_LoadFreshConfig(channel, &record);
    if (result != 0)
        ZEL::ZelThrow(result);
    const uint32_t slots = KeySlotCount(&record);

    CObjectStoreLock lock(slot);
    CObjectDirectory directory;
    if ((result = ReadObjectDirectory(channel, 1, nullptr, &directory)) != 0)
        ZEL::ZelThrow(result);
    uint16_t mask = directory.KeyPairMask();
    for (uint32_t* given : {first, second})
        if (given != nullptr && *given >= 1 && *given <= KeySlot::kMaxSlots)
            mask = uint16_t(mask & ~KeySlotBit(*given));

    for (;;) {
        const uint32_t a = FindFreeKeySlot(mask, slots, 1);
        // The second slot is searched from one past the first, so a and b are never the same slot;
        // with count 1, b is computed but unused.
        const uint32_t b = a == 0 ? 0 : FindFreeKeySlot(mask, slots, a + 1);
        if (a == 0 || (count == 2 && b == 0)) {
            result = KAVIX_ERR_OUTMEMORY;
            break;
        }
        records[0].keySlot = a;
        if (count == 2)
            records[1].keySlot = b;
        for (uint32_t i = 0; i < count && result == 0; ++i)
            result = CheckRecord(records[i]);
        if (result != 0)
            break;
        for (uint32_t i = 0; i < count && result == 0; ++i)
            result = GenerateExtended(channel, records[i], count == 2 && i == 0);
        for (uint32_t i = 0; i < count && result == 0; ++i)
            result = ExportIntoRecord(channel, records[i]);
        if (result != kSlotTaken)
            break;
        // A slot the mask showed free was taken: record it and choose again.
        mask = uint16_t(mask | KeySlotBit(a) | (count == 2 ? KeySlotBit(b) : 0));
        directory.SetKeyPairMask(uint16_t(directory.KeyPairMask() | KeySlotBit(a) | (count == 2 ? KeySlotBit(b) : 0)));
        WriteObjectDirectory(channel, 0, directory);
        result = 0;
    }
    if (result == 0) {
        *first = records[0].keySlot;
        if (count == 2 && second != nullptr)
            *second = records[1].keySlot;
    }
    // This runs on failure as well, after a kSlotTaken retry has already written the directory.
    SelectKeyDirectory(channel);
    return result;
}

// KavixT_GeneratePairKey, taking back unreferenced key slots or not.
int64_t GeneratePairKey(uint32_t slot, uint32_t* keySlot, uint32_t bits, const unsigned char* data, bool reclaim)
{
    if (keySlot == nullptr)
        KAVIX_THROW(KAVIX_ERR_INVAILDPARAM, "KAVIX_ERR_INVAILDPARAM");
    const uint8_t size = SizeByte(bits);
    if (size == 0)
        return KAVIX_ERR_INVAILDPARAM;
    // 256-bit pairs use P1 0x01 and RSA sizes use 0x03. Note that the RZLD variant uses 0x03 for
    // 256 instead.
    const uint8_t p1 = bits == 256 ? 0x01 : 0x03;
    return AllocateAndGenerate(slot, keySlot, data, reclaim, [&](CKavixSocketIns& channel, uint32_t chosen) {
        return Generate(channel, p1, chosen, size);
    });
}

} // namespace

extern "C" ZEL_EXPORT int64_t KavixT_GeneratePairKey(uint32_t slot, uint32_t* keySlot, uint32_t bits,
                                                     const unsigned char* data, uint32_t)
{
    // The last parameter is ignored, and unreferenced slots are never reclaimed here.
    KAVIX_EXPORT_BODY("KavixT_GeneratePairKey", { return GeneratePairKey(slot, keySlot, bits, data, false); });
}

extern "C" ZEL_EXPORT int64_t KavixT_GeneratePairKeyEx(uint32_t slot, uint32_t count, void* records,
                                                       uint32_t* firstKeySlot, uint32_t* secondKeySlot)
{
    KAVIX_EXPORT_BODY("KavixT_GeneratePairKeyEx", {
        if (records == nullptr || firstKeySlot == nullptr || (count == 2 && secondKeySlot == nullptr))
            KAVIX_THROW(KAVIX_ERR_INVAILDPARAM, "KAVIX_ERR_INVAILDPARAM");
        if (count != 1 && count != 2)
            return KAVIX_ERR_INVAILDPARAM;
        static_assert(sizeof(KeyPairRecord) == 58, "key pair record layout");
        return GenerateRecords(slot, count, static_cast<KeyPairRecord*>(records), firstKeySlot, secondKeySlot);
    });
}

extern "C" ZEL_EXPORT int64_t KavixT_GeneratePairKeyRZLD(uint32_t slot, uint32_t p1, uint32_t* keySlot, uint32_t bits,
                                                         const unsigned char* data, uint32_t)
{
    KAVIX_EXPORT_BODY("KavixT_GeneratePairKeyRZLD", {
        if (keySlot == nullptr)
            KAVIX_THROW(KAVIX_ERR_INVAILDPARAM, "KAVIX_ERR_INVAILDPARAM");
        const uint8_t size = SizeByte(bits);
        if (size == 0)
            return KAVIX_ERR_INVAILDPARAM;
        return AllocateAndGenerate(slot, keySlot, data, false, [&](CKavixSocketIns& channel, uint32_t chosen) {
            // Only 2048-bit pairs go through the proof loop. For 256 bits the given p1 is ignored
            // in favour of 0x03, while 1024 bits use it as given.
            if (bits == 2048)
                return GenerateWithProof(channel, uint8_t(p1), chosen);
            return Generate(channel, bits == 256 ? 0x03 : uint8_t(p1), chosen, size);
        });
    });
}

int64_t Kavix::GenerateKeyPairReclaiming(uint32_t slot, uint32_t* keySlot, uint32_t bits, const unsigned char* data,
                                         uint32_t)
{
    // This is the same as KavixT_GeneratePairKey but with reclaim on. It traces under the exported
    // name.
    KAVIX_EXPORT_BODY("KavixT_GeneratePairKey", { return GeneratePairKey(slot, keySlot, bits, data, true); });
}
