/* The token core's exported C interface (libQ7Token_MPHVX).
 *
 * Every function takes the slot id first where a token is concerned and
 * returns 0 or a system error code (see KavixErrors.h). Failures deep in a
 * command sequence leave these functions as Kavix::CVYRException or
 * ZEL::CZelException; callers catch them and use the code they carry. */
#pragma once

#include "DeviceConfig.h"
#include "DeviceEvents.h"
#include "KavixErrors.h"
#include "Export.h"

#include <stdint.h>

extern "C" {

/* One key pair of KavixT_GeneratePairKeyEx (58 bytes, packed). */
#pragma pack(push, 1)
typedef struct _S_DEV_KEYPAIRINFO {
    uint32_t reserved1;
    uint32_t keySlot;
    uint32_t reserved2;
    uint32_t bits;
    uint32_t hashFlags;
    uint32_t publicKeyLength;
    unsigned char* publicKey;
    uint8_t exportSwitch;
    uint8_t reserved3;
    uint32_t requestLength;
    const unsigned char* request;
    uint32_t responseLength;
    unsigned char* response;
} S_DEV_KEYPAIRINFO;
#pragma pack(pop)

/* The token initialisation record of KavixT_InitToken (72 bytes, packed). */
#pragma pack(push, 1)
typedef struct _S_DEV_INITINFO {
    uint32_t size;              /* 72, set by the caller */
    uint32_t reserved1;         /* not read (callers put 0xFFFFFFFF) */
    uint32_t soPinLength;       /* at most 16 */
    const unsigned char* soPin;
    uint32_t reserved2;         /* not read (callers put 0xFFFFFFFF) */
    uint32_t userPinLength;     /* 1 to 32 */
    const unsigned char* userPin; /* the new user PIN */
    uint32_t labelLength;       /* 0 keeps the label; longer labels are cut to 32 */
    const unsigned char* label;
    uint32_t flags;             /* 0x10000: do not verify the SO PIN */
    const unsigned char* unlockKey; /* 16 bytes, or null */
    unsigned char reserved3[12];
} S_DEV_INITINFO;
#pragma pack(pop)

/* Context and slots. */
ZEL_EXPORT int64_t KavixT_ContextInit(uint32_t* contextValue);
ZEL_EXPORT int64_t KavixT_ContextFinal(void* reserved);
/* count: in, the room of slotList (1 to 128; anything else counts as 10);
 * out, the number of ids written. A null slotList only counts. */
ZEL_EXPORT int64_t KavixT_GetSlotList(int tokenPresent, uint32_t* slotList, uint32_t* count);
ZEL_EXPORT int64_t KavixT_OpenDevice(void);
ZEL_EXPORT int64_t KavixT_AddCertToSystem(void);

/* Device configuration and information. */
ZEL_EXPORT int64_t KavixT_GetDeviceInfo(uint32_t slot, uint32_t infoType, _S_DEV_CONFIG* record);
/* length: in, the room of the buffer; out, the bytes written or needed. */
ZEL_EXPORT int64_t KavixT_GetDevName(uint32_t slot, unsigned char* name, uint32_t* length);
ZEL_EXPORT int64_t KavixT_GetKeyType(uint32_t slot, unsigned char* buffer, uint32_t* length);
ZEL_EXPORT int64_t KavixT_ManTokenParam(uint32_t slot, uint32_t code, void* data);

/* PIN and login. userType 1 is the SO, any other value the user. With a null
 * PIN and length 0, KavixT_Login uses the PIN kept by the device service. */
ZEL_EXPORT int64_t KavixT_Login(uint32_t slot, uint32_t userType, const unsigned char* pin, uint32_t length);
ZEL_EXPORT int64_t KavixT_LoginEx(uint32_t slot);
ZEL_EXPORT int64_t KavixT_Logout(uint32_t slot, uint32_t userType);

/* PIN change, token initialisation. New PINs are checked for strength
 * first (0xE011FFFF for a weak or unchanged one). Wrong old PIN: 0xE0110010
 * plus the tries left, 0xE0110010 when locked. Other refusals come back as
 * 0xE0E00000 plus the token's status word (KavixT_SetPin included), never
 * as a bare status word. */
ZEL_EXPORT int64_t KavixT_ChangePin(uint32_t slot, uint32_t userType, const unsigned char* oldPin,
                                    uint32_t oldLength, const unsigned char* newPin, uint32_t newLength);
ZEL_EXPORT int64_t KavixT_SetPin(uint32_t slot, uint32_t userType, const unsigned char* oldPin, uint32_t oldLength,
                                 const unsigned char* newPin, uint32_t newLength);
/* Resets the user PIN with the SO PIN; both at most 16 bytes as the token
 * compares them. Failures throw. */
ZEL_EXPORT int64_t KavixT_ReloadPin(uint32_t slot, const unsigned char* soPin, uint32_t soLength,
                                    const unsigned char* newPin, uint32_t newLength);
/* A refused initialise command gives 0xE0E00000 plus its status word. */
ZEL_EXPORT int64_t KavixT_InitToken(uint32_t slot, const _S_DEV_INITINFO* info);
/* Removes every object (the object directory is zeroed); resetLabel non-zero
 * also blanks the label. Failures throw. */
ZEL_EXPORT int64_t KavixT_ClearToken(uint32_t slot, uint32_t resetLabel);

/* Device events. */
ZEL_EXPORT int64_t KavixT_WaitForEvent(uint32_t flags, uint32_t value, _KAVIX_EVENT_INFO* event,
                                       uint32_t* eventOffset);
ZEL_EXPORT int64_t KavixT_AppendEventInfo(uint32_t value, const _KAVIX_EVENT_INFO* event);
ZEL_EXPORT int64_t KavixT_CancelWaitForDevEvent(void);

/* Data objects of the token's object store. Object numbers are 1 to 46; a
 * type (or type filter) of 0 means 2; type bit 0 marks a private object.
 * In-out lengths: in, the room of the buffer; out, the bytes written or
 * needed. A buffer that is too small gets nothing and 0xE0110004. */
ZEL_EXPORT int64_t KavixT_GetObjectList(uint32_t slot, uint32_t typeFilter, uint32_t* numbers, uint32_t* count);
ZEL_EXPORT int64_t KavixT_CreateObject(uint32_t slot, uint32_t type, uint32_t* number, const unsigned char* data,
                                       uint32_t length, uint32_t reserved);
/* Object number 187245 reads the raw 228-byte object directory. */
ZEL_EXPORT int64_t KavixT_ReadObject(uint32_t slot, uint32_t typeFilter, uint32_t number, unsigned char* data,
                                     uint32_t* length);
/* Records in entry order: number (16 bits), type (16 bits), length (32 bits),
 * then the bytes, in host byte order. A filter with bit 0 logs the user in
 * silently first, unless the slot carries the bit 0x100000. */
ZEL_EXPORT int64_t KavixT_ReadObjectEx(uint32_t slot, uint32_t typeFilter, unsigned char* records,
                                       uint32_t* totalLength);
/* type 0 keeps the object's type. */
ZEL_EXPORT int64_t KavixT_UpdateObject(uint32_t slot, uint32_t type, uint32_t number, const unsigned char* data,
                                       uint32_t length);
/* number 0 deletes no object. flags bit 0x10000 with a non-zero keyMask also
 * deletes the private keys of the slots whose bits (slot - 1) are set, each
 * with the button confirmation the token may ask for; a cancelled or failed
 * confirmation or a missing token ends the call before the directory is
 * changed. */
ZEL_EXPORT int64_t KavixT_DeleteObject(uint32_t slot, uint32_t flags, uint32_t number, uint32_t keyMask);

/* Key pairs. Key slots are 1 to N (configuration byte 140, at most 16);
 * in-out key slots: in, a slot to release or to start the search from; out,
 * the slot used. Private-key operations log the user in silently with the
 * PIN kept by the device service. */
ZEL_EXPORT int64_t KavixT_GetRandBytes(uint32_t slot, unsigned char* buffer, uint32_t length);
/* bits: 1024, 2048 or 256 (the elliptic curve). data is not sent; with it a
 * slot the token reports taken is skipped and the next free one tried. */
ZEL_EXPORT int64_t KavixT_GeneratePairKey(uint32_t slot, uint32_t* keySlot, uint32_t bits,
                                          const unsigned char* data, uint32_t length);
/* Generation with proof: the token's command with the caller's P1; a 2048-bit
 * key's answer must carry the proof (up to five attempts, else 0xE011FFFF). */
ZEL_EXPORT int64_t KavixT_GeneratePairKeyRZLD(uint32_t slot, uint32_t p1, uint32_t* keySlot, uint32_t bits,
                                              const unsigned char* data, uint32_t length);
/* count 1 or 2; records points at count packed _S_DEV_KEYPAIRINFO records. */
ZEL_EXPORT int64_t KavixT_GeneratePairKeyEx(uint32_t slot, uint32_t count, void* records, uint32_t* firstKeySlot,
                                            uint32_t* secondKeySlot);
/* flags: 0x10 sends the key (without it: 0xE0110003, nothing changes);
 * 0x10000000 the TLV form of an "ME 9" blob's private part (needs 0x10000);
 * otherwise the blob goes as it is, with the byte above *keySlot's low byte. */
ZEL_EXPORT int64_t KavixT_ImportPairKey(uint32_t slot, uint32_t* keySlot, uint32_t flags,
                                        const unsigned char* blob, uint32_t length);
ZEL_EXPORT int64_t KavixT_ImportRSAPairKey(uint32_t slot, uint32_t t1, uint32_t* keySlot, uint32_t t2,
                                           const unsigned char* part1, uint32_t length1,
                                           const unsigned char* part2, uint32_t length2);
ZEL_EXPORT int64_t KavixT_ImportECCPairKey(uint32_t slot, uint32_t t1, uint32_t* keySlot, uint32_t t2,
                                           const unsigned char* part1, uint32_t length1,
                                           const unsigned char* part2, uint32_t length2, uint32_t length3,
                                           const unsigned char* part3);
/* An "ME 9"-style blob: the point (65 bytes) from its second section, the
 * private scalar from its fifth (length at offset 16, at most 32 bytes). */
ZEL_EXPORT int64_t KavixT_ImportPlainKey(uint32_t slot, uint32_t* keySlot, const unsigned char* blob,
                                         uint32_t length);
/* flags 0x20000: an "ME 3" public key blob (768 bytes; 0x80000: the curve
 * point only); 0x20000|0x40000: the given "ME*3" blob is processed by the
 * token and replaced by its answer. A null blob asks for the length (768,
 * 2304 with 0x10000). 0x10000 (private key export) ends with 0xE0110001. */
ZEL_EXPORT int64_t KavixT_ExportPairKey(uint32_t slot, uint32_t keySlot, uint32_t flags, unsigned char* blob,
                                        uint32_t* length);

/* On-token cryptography. keySlot is the token's key slot. In-out lengths:
 * in, the room of out; out, the bytes written or needed (a null out only
 * reports the length). hashFlags are the hash selection flags (0x10000 MD5,
 * 0x20000 SHA-1, 0x40000 SHA-256, 0x80000 SHA-384, 0x100000 SHA-512,
 * 0x400000 raw PKCS#1, 0x800000 SM3, 0x20000000 data already wrapped). */
ZEL_EXPORT int64_t KavixT_RsaEncrypt(uint32_t slot, uint32_t keySlot, const unsigned char* data, uint32_t length,
                                     unsigned char* out, uint32_t* outLength);
ZEL_EXPORT int64_t KavixT_RsaDecrypt(uint32_t slot, uint32_t keySlot, const unsigned char* data, uint32_t length,
                                     unsigned char* out, uint32_t* outLength);
ZEL_EXPORT int64_t KavixT_RsaSign(uint32_t slot, uint32_t keySlot, uint32_t hashFlags, const unsigned char* hash,
                                  uint32_t length, unsigned char* out, uint32_t* outLength);
/* The whole message, hashed on the token; the token may wait for its button. */
ZEL_EXPORT int64_t KavixT_RsaSign_Crucial(uint32_t slot, uint32_t keySlot, uint32_t hashFlags,
                                          const unsigned char* message, uint32_t length, unsigned char* out,
                                          uint32_t* outLength);
/* The data and extra data are shown on the token's display for the user's OK. */
ZEL_EXPORT int64_t KavixT_RsaSign_HPD2G(uint32_t slot, uint32_t keySlot, uint32_t hashFlags,
                                        const unsigned char* data, uint32_t length, const unsigned char* extra,
                                        uint32_t extraLength, unsigned char* out, uint32_t* outLength);
/* With any hash flag the data restored from the signature is returned in
 * hash; otherwise hash (*hashLength bytes) is checked against the signature. */
ZEL_EXPORT int64_t KavixT_RsaVerify(uint32_t slot, uint32_t keySlot, uint32_t flags, const unsigned char* signature,
                                    uint32_t signatureLength, unsigned char* hash, uint32_t* hashLength);
ZEL_EXPORT int64_t KavixT_EccSign(uint32_t slot, uint32_t keySlot, uint32_t hashFlags, const unsigned char* hash,
                                  uint32_t length, unsigned char* out, uint32_t* outLength);
ZEL_EXPORT int64_t KavixT_EccSignEx(uint32_t slot, uint32_t keySlot, uint32_t hashFlags,
                                    const unsigned char* message, uint32_t length, unsigned char* out,
                                    uint32_t* outLength);
ZEL_EXPORT int64_t KavixT_EccVerify(uint32_t slot, uint32_t keySlot, uint32_t flags, const unsigned char* signature,
                                    uint32_t signatureLength, unsigned char* hash, uint32_t* hashLength);
ZEL_EXPORT int64_t KavixT_EccEncrypt(uint32_t slot, uint32_t keySlot, const unsigned char* data, uint32_t length,
                                     unsigned char* out, uint32_t* outLength);
ZEL_EXPORT int64_t KavixT_EccDecrypt(uint32_t slot, uint32_t keySlot, const unsigned char* data, uint32_t length,
                                     unsigned char* out, uint32_t* outLength);
/* The symmetric engine: mode 2 decrypts; flags 1 CBC with the 16-byte IV,
 * 2 a zero IV, 0x20000 the alternative algorithm. KavixT_DevAlgCalc sets the
 * key up again on its own connection when key is given. */
ZEL_EXPORT int64_t KavixT_DevAlgCalcInit(uint32_t slot, uint32_t mode, uint32_t flags, const unsigned char* key,
                                         const unsigned char* iv, uint32_t ivLength);
ZEL_EXPORT int64_t KavixT_DevAlgCalc(uint32_t slot, uint32_t mode, uint32_t flags, const unsigned char* key,
                                     const unsigned char* data, uint32_t length, unsigned char* out,
                                     uint32_t* outLength);

/* The function table: a version word and 48 entries in a fixed order. */
typedef struct _KAVIX_FUNCTION_LIST KAVIX_FUNCTION_LIST;
ZEL_EXPORT int64_t KavixT_GetFunctionList(const KAVIX_FUNCTION_LIST** list);

} /* extern "C" */

#ifdef __cplusplus
static_assert(sizeof(_S_DEV_INITINFO) == 72, "_S_DEV_INITINFO is 72 bytes");
#endif
