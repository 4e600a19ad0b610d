// The channel's PIN commands: verification with the token, the SO PIN and
// key check, and the service requests of the shared PIN record.
#include "ButtonConfirm.h"
#include "Immortal.h"
#include "SlotMap.h"
#include "ByteOrder.h"
#include "KavixErrors.h"
#include "KavixSocketIns.h"
#include "UserCacheFile.h"
#include "OsslHelpers.h"
#include "Login.h"
#include "PinRecord.h"
#include "PadParam.h"
#include "TokenTrace.h"

#include <cstring>
#include <unistd.h>

namespace Kavix {

namespace BE = ZEL::Helper::BigEndian;

namespace {
constexpr uint32_t kChallengeSize = 8;
constexpr uint32_t kMaxModulus = 512;
const unsigned char kGetChallenge[] = {0x00, 0x84, 0x00, 0x00, 0x08};
constexpr unsigned int kPkcs1Encrypt = 1;
constexpr unsigned int kTripleDesEcbNoPadding = OSSL_KEY_DES_EDE_ECB | 0x80000000u;

constexpr uint8_t kDeviceKeyId = 0x1B;

// The public half of a token's key 0x1B, kept per slot with the arrival time
// of the token it was read from: public data, and another token in the slot
// has another arrival time.
struct DeviceKey {
    uint64_t arrivalTime = 0;
    uint32_t modulusLength = 0;
    uint32_t exponentLength = 0;
    unsigned char modulus[kMaxModulus] = {};
    unsigned char exponent[16] = {};
};

CSlotMap<DeviceKey>& DeviceKeys() { return ZEL::Immortal<CSlotMap<DeviceKey>>(); }

// Wipes a stack buffer when it goes out of scope.
template <size_t N> struct Secret {
    unsigned char bytes[N] = {};
    ~Secret() { ZEL::API::memzero(bytes, N); }
};
} // namespace

// Reads the 4-byte user PIN state through Run, so any status word but 0x9000 comes back as the
// error number; a reply shorter than 4 bytes gives KAVIX_ERR_INVAILDDATA and leaves *tries and the
// kept state unchanged.
int64_t CKavixSocketIns::ReadUserPinTries(uint8_t* tries)
{
    static const unsigned char state[] = {0x10, 0xF6, 0x00, 0x10, 0x04};
    int64_t result = Run(state, sizeof(state));
    if (result != 0)
        return result;
    unsigned char bytes[4];
    if (!GetData(bytes, 4))
        return KAVIX_ERR_INVAILDDATA;
    *tries = bytes[2];
    // Keeps the whole state for LastUserPinState, which reports it only after this succeeded at
    // least once since Init.
    std::memcpy(m_userPinState, bytes, sizeof(m_userPinState));
    m_userPinStateRead = true;
    return 0;
}

bool CKavixSocketIns::LastUserPinState(unsigned char out[4]) const
{
    if (!m_userPinStateRead)
        return false;
    std::memcpy(out, m_userPinState, sizeof(m_userPinState));
    return true;
}

int64_t CKavixSocketIns::RSA_PubkeyEnc(uint8_t key, const unsigned char* data, uint32_t length, bool withChallenge,
                                        unsigned char* out, uint32_t* outLength)
{
    // The two reads differ only in P1 (1 for the modulus, 2 for the exponent); P4 of the header is
    // the key reference asked for.
    const unsigned char modulusCommand[] = {0xE0, 0xB4, 0x01, key, 0x02, 0x20, 0x00};
    const unsigned char exponentCommand[] = {0xE0, 0xB4, 0x02, key, 0x02, 0x20, 0x00};
    DeviceKey known;
    // Reuse needs key 0x1B, a known arrival time and a process-wide entry read under that same
    // arrival time; otherwise another token in the slot could lend its key. The assignment inside
    // the condition fills known only when the first two tests pass.
    const bool reuse = key == kDeviceKeyId && m_arrivalTime != 0 &&
                       (known = DeviceKeys().Get(m_slot)).arrivalTime == m_arrivalTime;
    unsigned char* modulus = known.modulus;
    unsigned char* exponent = known.exponent;
    uint32_t modulusLength = known.modulusLength;
    uint32_t exponentLength = known.exponentLength;
    int64_t status = SW_SUCCESS;
    // The public key another process of this user read under the same times.
    const SlotState kept{true, m_arrivalTime, m_statusTime, 0};
    // A loaded record is used only when its arrival time matches and both lengths are non-zero and
    // fit their arrays, so a short or damaged file falls through to reading the token.
    const bool fromFile = !reuse && key == kDeviceKeyId && m_arrivalTime != 0 && m_statusTime != 0 &&
                          UserCacheFile::Load(m_slot, kept, UserCacheFile::Kind::DeviceKey, key, 0, sizeof(known),
                                              reinterpret_cast<unsigned char*>(&known)) &&
                          known.arrivalTime == m_arrivalTime && known.modulusLength != 0 &&
                          known.modulusLength <= sizeof(known.modulus) && known.exponentLength != 0 &&
                          known.exponentLength <= sizeof(known.exponent);
    if (fromFile) {
        modulusLength = known.modulusLength;
        exponentLength = known.exponentLength;
        // Seeds the process-wide entry, so later calls in this process reuse the key without
        // touching the file.
        DeviceKeys().Set(m_slot, known);
    } else if (!reuse) {
        status = Execute(modulusCommand, sizeof(modulusCommand));
        if (status != SW_SUCCESS)
            return status;
        modulusLength = GetLength();
        if (modulusLength == 0 || modulusLength > sizeof(known.modulus) || !GetData(modulus, modulusLength))
            return KAVIX_ERR_FAILED;
        status = Execute(exponentCommand, sizeof(exponentCommand));
        if (status != SW_SUCCESS)
            return status;
        exponentLength = GetLength();
        if (exponentLength == 0 || exponentLength > sizeof(known.exponent) || !GetData(exponent, exponentLength))
            return KAVIX_ERR_FAILED;
        known.modulusLength = modulusLength;
        known.exponentLength = exponentLength;
        known.arrivalTime = m_arrivalTime;
        // Only key 0x1B under a known arrival time is kept; the user's cache file is written only
        // when the status time is known as well, matching the condition of the load above.
        if (key == kDeviceKeyId && m_arrivalTime != 0) {
            DeviceKeys().Set(m_slot, known);
            if (m_statusTime != 0)
                UserCacheFile::Store(m_slot, kept, UserCacheFile::Kind::DeviceKey, key, 0,
                                     reinterpret_cast<const unsigned char*>(&known), sizeof(known));
        }
    }

    Secret<kMaxModulus> plain;
    // PKCS#1 v1.5 padding takes at least 11 bytes: a 128-byte modulus allows 117 plain bytes, so
    // with the 8-byte challenge the data may be at most 109.
    if (length + (withChallenge ? kChallengeSize : 0) > modulusLength - 11)
        return KAVIX_ERR_FAILED;
    std::memcpy(plain.bytes, data, length);
    uint32_t plainLength = length;
    if (withChallenge) {
        // The challenge is appended after the data, so the token can tell a fresh cipher text from
        // a replayed one.
        status = Execute(kGetChallenge, sizeof(kGetChallenge));
        if (status != SW_SUCCESS)
            return status;
        if (!GetData(plain.bytes + length, kChallengeSize))
            return KAVIX_ERR_FAILED;
        plainLength += kChallengeSize;
    }
    // The room of out must hold a whole modulus, as the RSA result is always modulus-sized.
    if (out == nullptr || outLength == nullptr || *outLength < modulusLength)
        return KAVIX_ERR_FAILED;
    int size = Ossl_RsaPublic_crypt(modulus, modulusLength, exponent, exponentLength, plain.bytes, plainLength, out,
                                    kPkcs1Encrypt);
    if (size <= 0)
        return KAVIX_ERR_FAILED;
    *outLength = uint32_t(size);
    return SW_SUCCESS;
}

// Any failure to read the tries except a short reply becomes -1; the tries read here are the
// baseline SendProtectedPinCommand compares with after the button.
int64_t CKavixSocketIns::VerifyUserPinRSA(const _S_DEV_CONFIG*, const unsigned char* pin, uint32_t length)
{
    uint8_t tries = 0;
    int64_t result = ReadUserPinTries(&tries);
    if (result != 0)
        return result == KAVIX_ERR_INVAILDDATA ? result : -1;

    static const unsigned char kVerify[4] = {0x84, 0x20, 0x00, 0x00};
    return SendProtectedPinCommand(kVerify, pin, length, CONFIRM_KIND_VERIFY_PIN, tries);
}

int64_t CKavixSocketIns::SendPinProtected(const unsigned char (&head)[4], const unsigned char* plain, uint32_t length)
{
    // Five header bytes plus room for the largest modulus; the cipher text is written straight
    // after the header.
    unsigned char command[5 + kMaxModulus] = {};
    std::memcpy(command, head, sizeof(head));
    uint32_t cipherLength = kMaxModulus;
    int64_t status = RSA_PubkeyEnc(0x1B, plain, length, true, command + 5, &cipherLength);
    if (status != SW_SUCCESS)
        return status;
    // A 1024-bit key gives 128 cipher bytes and fits; 255 is the largest length the Lc byte can
    // carry.
    if (cipherLength > 255)
        return KAVIX_ERR_FAILED; // the command carries a one-byte Lc
    command[4] = uint8_t(cipherLength);
    return Execute(command, 5 + cipherLength);
}

int64_t CKavixSocketIns::SendProtectedPinCommand(const unsigned char (&head)[4], const unsigned char* plain,
                                                 uint32_t length, uint32_t confirmKind, uint8_t tries)
{
    const int64_t status = SendPinProtected(head, plain, length);
    // Success, every other status word and encryption failures return unchanged; only 9001 leads
    // to the button confirmation.
    if (status != SW_WAIT_BUTTON)
        return status;

    // The token shows the operation and waits for its button.
    int64_t confirmed = _PressKeyConfirm(m_slot, *this, confirmKind, tries);
    // A non-zero confirmation result (cancelled, timed out or failed) is returned without reading
    // the tries.
    if (confirmed != 0)
        return confirmed;
    uint8_t after = 0;
    int64_t result = ReadUserPinTries(&after);
    if (result != 0)
        return result;
    // Example: with 3 tries before and 2 after, the result is KAVIX_ERR_TOKEN_STATUS + 0x63C2;
    // with 3 after, the PIN was accepted.
    if (after == 0)
        return KAVIX_ERR_TOKEN_STATUS + 0x6983;
    if (after < tries)
        return KAVIX_ERR_TOKEN_STATUS + 0x63C0 + after;
    return SW_SUCCESS;
}

int64_t CKavixSocketIns::VerifyKey(uint8_t reference, const unsigned char* key, uint32_t length)
{
    if (key == nullptr || length > 16)
        return KAVIX_ERR_INVAILDPARAM;
    // The 8-byte challenge is read into the cryptogram buffer and encrypted there in place.
    int64_t status = Execute(kGetChallenge, sizeof(kGetChallenge));
    if (status != SW_SUCCESS)
        return status;
    Secret<16 + 8> cryptogram;
    if (!GetData(cryptogram.bytes, kChallengeSize))
        return KAVIX_ERR_FAILED;
    Secret<16> fullKey;
    // Example: a 6-byte key keeps bytes 6 to 15 at 5A, giving the full 16-byte triple DES key.
    std::memset(fullKey.bytes, 0x5A, 16);
    std::memcpy(fullKey.bytes, key, length);
    if (ALG_Encrypt(cryptogram.bytes, 8, fullKey.bytes, kTripleDesEcbNoPadding) != 8)
        return KAVIX_ERR_FAILED;
    // Only the first 4 bytes of the 8-byte cryptogram go in the command, as its Lc of 4 says.
    unsigned char command[9] = {0x00, 0x82, 0x00, reference, 0x04};
    std::memcpy(command + 5, cryptogram.bytes, 4);
    return Execute(command, sizeof(command));
}

int64_t CKavixSocketIns::Kavix_VerifyPin(const _S_DEV_CONFIG* config, uint32_t userType, const unsigned char* pin,
                                         uint32_t length)
{
    // User type 1 takes the SO path; KAVIX_ERR_INVAILDPARAM is returned as is because no exchange
    // ran to set the error number.
    if (userType == 1) {
        int64_t status = VerifySoPin(pin, length);
        if (status == KAVIX_ERR_INVAILDPARAM)
            return status;
        return status == SW_SUCCESS ? 0 : m_errorNo;
    }
    int64_t result = VerifyUserPinRSA(config, pin, length);
    // After a verified user PIN the result is SetPinFlags's: 0 or its error number.
    if (result == SW_SUCCESS)
        return SetPinFlags(0x00020000);
    // The token's answers, a missing token and the token core's own failures
    // (a cancelled, timed-out or failed confirmation among them) pass through.
    if (result == KAVIX_ERR_TOKEN_ABSENT || (result & 0xFFFF0000) == KAVIX_ERR_TOKEN_STATUS ||
        (result & 0xFFFF0000) == 0xE0110000)
        return result;
    // Falls back to KAVIX_ERR_FAILED when the error number is unset or only records a 9000 reply,
    // so a failure never returns 0.
    return m_errorNo != 0 && m_errorNo != KAVIX_ERR_TOKEN_STATUS + SW_SUCCESS ? m_errorNo : KAVIX_ERR_FAILED;
}

int64_t CKavixSocketIns::Kavix_VerifyPinEx(uint8_t tries)
{
    return X_PinpadPinRequest(m_slot, Pinpad::PADPARAM_FUNC_VERIFY_PIN, 0x2, true, tries);
}

int64_t CKavixSocketIns::Kavix_AppendAuthorPid(const unsigned char childBigEndian[4])
{
    // Request 11 11 0B carries this process's id and then the child's, each 4 bytes big-endian.
    unsigned char command[11] = {0x11, 0x11, 0x0B};
    BE::UInt32ToBytes(uint32_t(getpid()), command + 3);
    std::memcpy(command + 7, childBigEndian, 4);
    ZEL_TRACE(TokenTrace(), 5, "current pid = %d child pid = %d\n", int(getpid()),
              int(BE::UInt32FromBytes(childBigEndian)));
    int64_t result = Run(command, sizeof(command));
    if (result == 0)
        ZEL_TRACE(TokenTrace(), 5, "%s success \n", "Kavix_AppendAuthorPid");
    else
        ZEL_TRACE(TokenTrace(), 3, "%s fail errno = %d \n", "Kavix_AppendAuthorPid", int(result));
    return result;
}

int64_t CKavixSocketIns::Kavix_QueryAuthorPid()
{
    // Sends the parent's id followed by this process's own; the process counts as authorised only
    // when the 4-byte reply reads 1, and a shorter reply fails as well.
    unsigned char command[11] = {0x11, 0x11, 0x0D};
    BE::UInt32ToBytes(uint32_t(getppid()), command + 3);
    BE::UInt32ToBytes(uint32_t(getpid()), command + 7);
    int64_t result = Run(command, sizeof(command));
    if (result != 0)
        return result;
    unsigned char word[4];
    if (GetData(word, 4) && BE::UInt32FromBytes(word) == 1)
        return 0;
    ZEL_TRACE(TokenTrace(), 3, "%s not be authorized \n", "Kavix_QueryAuthorPid");
    return KAVIX_ERR_FAILED;
}

int64_t CKavixSocketIns::Kavix_SavePinToServer(const PinRecord& record)
{
    // The wire form of the PIN record sits in a wiped buffer, so it does not stay on the stack
    // after the request.
    Secret<3 + PinRecord::kWireSize> command;
    command.bytes[0] = 0x11;
    command.bytes[1] = 0x11;
    command.bytes[2] = 0x06;
    record.ToWire(command.bytes + 3);
    return Run(command.bytes, sizeof(command.bytes));
}

int64_t CKavixSocketIns::Kavix_GetPinFromServer(PinRecord* record)
{
    static const unsigned char command[] = {0x11, 0x11, 0x07};
    int64_t result = Run(command, sizeof(command));
    if (result != 0)
        return result;
    // The received record passes through a wiped buffer before FromWire; a reply shorter than the
    // wire size leaves *record untouched.
    Secret<PinRecord::kWireSize> wire;
    if (!GetData(wire.bytes, PinRecord::kWireSize))
        return KAVIX_ERR_INVAILDDATA;
    record->FromWire(wire.bytes);
    return 0;
}

int64_t CKavixSocketIns::Kavix_GetRemovePinIndexFromServer(uint32_t* index)
{
    static const unsigned char command[] = {0x11, 0x11, 0x08};
    int64_t result = Run(command, sizeof(command));
    if (result != 0)
        return result;
    unsigned char word[4];
    if (!GetData(word, 4))
        return KAVIX_ERR_INVAILDDATA;
    *index = BE::UInt32FromBytes(word);
    return 0;
}

int64_t CKavixSocketIns::Kavix_GetDeviceArrivalTime(uint64_t* time)
{
    static const unsigned char command[] = {0x11, 0x11, 0x09};
    int64_t result = Run(command, sizeof(command));
    if (result != 0)
        return result;
    unsigned char bytes[8];
    if (!GetData(bytes, 8))
        return KAVIX_ERR_INVAILDDATA;
    *time = BE::UInt64FromBytes(bytes);
    return 0;
}

int64_t CKavixSocketIns::SetPinFlags(uint32_t flags)
{
    unsigned char command[7] = {0x11, 0x11, 0x01};
    // The flags follow the three request bytes as a 4-byte big-endian word.
    BE::UInt32ToBytes(flags, command + 3);
    return Run(command, sizeof(command));
}

} // namespace Kavix
