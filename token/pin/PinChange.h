// What the operations that replace a secret on the token share: the PIN in
// the form the token compares, the end of a change (the shared PIN record,
// the PIN-must-be-changed flag), and the token initialisation and unlock
// steps that other exports reach.
#pragma once

#include "DeviceConfig.h"
#include "KavixToken.h"

#include <cstdint>

namespace Kavix {

class CKavixSocketIns;

constexpr uint32_t kUserTypeSo = 1;
// The largest PIN the token and the service's record take, and the largest
// SO PIN (one 16-byte key block).
constexpr uint32_t kMaxUserPin = 32;
constexpr uint32_t kMaxSoPin = 16;
// Token flag: the user must change the PIN before using the token.
constexpr uint32_t kFlagPinMustChange = 0x80000;
// The PIN every token is issued with, and the one an unlock restores.
constexpr const char kFactoryPin[] = "60913520";

// A PIN as the token compares it, wiped when it goes.
struct TokenPin {
    unsigned char bytes[kMaxUserPin] = {};
    uint32_t length = 0;
    ~TokenPin();
};

// Whether the configuration asks for the 16-byte MD5 digest of the user
// type's PIN (0x20 for the user, 0x40 for the SO).
bool X_HashedPinOption(const _S_DEV_CONFIG* config, uint32_t userType);

// The PIN in token form: its digest when hashed, else the bytes, which must
// not exceed maxLength. 0, 0xE0110001 when it does not fit, 0xE011FFFF when
// the digest fails.
int64_t X_ToTokenForm(const unsigned char* pin, uint32_t length, bool hashed, uint32_t maxLength, TokenPin* out);

// A status word becomes the channel's error number (0xE0E00000 plus it); a
// transport failure the channel's code; system codes stay as they are.
int64_t X_StatusAsError(CKavixSocketIns& channel, int64_t status);

// Clears the PIN-must-be-changed token flag when it is set (A311 and the
// record's copy). 0; a refused write throws.
int64_t X_ClearPinMustChange(CKavixSocketIns& channel, _S_DEV_CONFIG* config);

// The user PIN on the token is now pin: save it in the service under the
// next index and let this process, which knows it, log in silently with it.
int64_t X_ShareNewUserPin(CKavixSocketIns& channel, const TokenPin& pin);

// KavixT_InitToken; with pinInTokenForm the record's user PIN is already what
// the token compares (the PIN kept by the service) and is not digested again.
int64_t X_InitToken(uint32_t slot, const _S_DEV_INITINFO* info, bool pinInTokenForm);

// Parameter 416: initialise with the PIN kept by the service.
int64_t X_InitTokenWithStoredPin(uint32_t slot, const _S_DEV_INITINFO* info);

// Parameters 121 (write the unlock key) and 122 (unlock with it). data: a
// 4-byte length in host order, then the key. 0; failures throw.
int64_t X_WriteUnlockKey(CKavixSocketIns& channel, _S_DEV_CONFIG* config, const unsigned char* data);
int64_t X_UnlockWithKey(CKavixSocketIns& channel, _S_DEV_CONFIG* config, const unsigned char* data);

// The transport key under which a new unlock key travels to the token (16
// bytes, built at run time).
void X_UnlockTransportKey(unsigned char key[16]);

} // namespace Kavix
