// Key slots of a token: the count the token offers, the usage mask kept in
// the object directory's header, and the command helpers shared by the key
// pair functions (generation, import, export and deletion).
#pragma once

#include "DeviceConfig.h"
#include "ObjectDirectory.h"

#include <cstdint>
#include <vector>

namespace Kavix {

class CKavixSocketIns;

namespace KeySlot {
constexpr uint32_t kMaxSlots = 16;     // the usage mask has 16 bits
constexpr uint32_t kMaxCommand = 8192; // the longest command the channel takes
constexpr uint32_t kBlobSection = 256; // one section of an "ME 3" blob
constexpr uint32_t kPublicBlobSize = 768;
constexpr uint32_t kPrivateBlobSize = 2304;
constexpr uint32_t kFirstImportSlot = 5;
constexpr uint16_t kKeyDirectory = 0xDDFF;
} // namespace KeySlot

inline uint16_t KeySlotBit(uint32_t keySlot)
{
    return uint16_t(1u << (keySlot - 1));
}

// The number of key slots of the token (record byte 140), at most 16.
uint32_t KeySlotCount(const _S_DEV_CONFIG* record);

// The lowest slot from `from` up to count whose bit is clear in mask; 0 when none.
uint32_t FindFreeKeySlot(uint16_t mask, uint32_t count, uint32_t from);


// Logs the user in with the PIN kept by the device service (the silent login
// of generation and import). Returns 0 or the login's error: 0xE011FFFF when
// the service holds no PIN or this process may not use it, 0xE0110010 plus
// the tries left for a stored PIN the token rejects, or the channel's error.
int64_t SilentLogin(CKavixSocketIns& channel, const _S_DEV_CONFIG* record);
// The same where a failed login is not an error: the token refuses by itself
// what needs the PIN, and that refusal is what the caller gets.
void TrySilentLogin(CKavixSocketIns& channel, const _S_DEV_CONFIG* record);

// Sets the bits of `taken` in the directory's usage mask and writes the header.
void MarkKeySlots(CKavixSocketIns& channel, CObjectDirectory& directory, uint16_t taken);

// Reads a public key part (p 1: modulus or curve point, p 2: exponent) of a
// key slot into out (room bytes). Returns 0, KAVIX_ERR_INVAILDDATA when the
// answer is longer than room, or the channel's error number.
int64_t ExportPublicPart(CKavixSocketIns& channel, uint8_t part, uint8_t keySlot, unsigned char* out, uint32_t room,
                         uint32_t* length);

// Deletes the private key of a slot; runs the button confirmation when the
// token asks for it. 0, the confirmation's result or the error number.
int64_t DeletePrivateKey(uint32_t slot, CKavixSocketIns& channel, uint8_t keySlot);

// Whether a deletion result stops the caller: cancelled, confirmation
// failed, or no token.
bool StopsKeyDeletion(int64_t result);

// Appends a 16-bit big-endian length.
void AppendLength16(std::vector<unsigned char>& command, uint32_t length);

} // namespace Kavix
