/*
 * The token object interface of libQ7Token_MPHVX: the P11_TOKEN_ functions
 * through which the PKCS#11 provider reaches the token, the object cache and
 * the host cryptography.
 *
 * Plain C. Every function returns 0 or one of the token core's codes
 * (0xE011xxxx, 0xE0E0xxxx for a token status word, 0x8010002E for a missing
 * token) in a CK_RV; none lets an exception escape. The few exceptions to
 * that rule are marked (P11_TOKEN_DigestInit answers 0x70 for an unknown
 * mechanism, as PKCS#11 does).
 *
 * Pointers the caller must give are checked: a null one gives 0xE0110001.
 * In-out lengths carry the room of the caller's buffer in and the bytes
 * written (or needed) out; a buffer that is too small receives nothing and
 * the call returns 0xE0110055 (KAVIX_ERR_P11_BUFFER_TOO_SMALL) with the
 * needed length, unless a function says otherwise.
 */
#ifndef MPHVX_P11_TOKEN_API_H
#define MPHVX_P11_TOKEN_API_H

#include "Export.h"

#include <p11-kit/pkcs11.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Records of the token core (KavixToken.h and DeviceEvents.h define them). */
struct _S_DEV_CONFIG;     /* device information record, 396 bytes */
struct _S_DEV_INITINFO;   /* token initialisation record */
struct _KAVIX_EVENT_INFO; /* event record, 332 bytes */

/* The token information block of the device information record: the fields
 * of a CK_TOKEN_INFO with every integer 32 bits wide, little-endian; 160
 * bytes. */
typedef struct P11_TOKEN_INFO_RECORD {
    unsigned char label[32];
    unsigned char manufacturerID[32];
    unsigned char model[16];
    unsigned char serialNumber[16];
    uint32_t flags;
    uint32_t ulMaxSessionCount;
    uint32_t ulSessionCount;
    uint32_t ulMaxRwSessionCount;
    uint32_t ulRwSessionCount;
    uint32_t ulMaxPinLen;
    uint32_t ulMinPinLen;
    uint32_t ulTotalPublicMemory;
    uint32_t ulFreePublicMemory;
    uint32_t ulTotalPrivateMemory;
    uint32_t ulFreePrivateMemory;
    unsigned char hardwareVersion[2]; /* major, minor */
    unsigned char firmwareVersion[2];
    unsigned char utcTime[16];
} P11_TOKEN_INFO_RECORD;

/* Signing mechanisms of the token's SM2 keys. */
#define CKM_VENDOR_SM2 ((CK_MECHANISM_TYPE)0x80000001UL)          /* the data is the 32-byte e */
#define CKM_VENDOR_SM2_SM3 ((CK_MECHANISM_TYPE)0x80000002UL)      /* e = SM3(Z || data) */
#define CKM_VENDOR_SM3 ((CK_MECHANISM_TYPE)0x80000003UL)          /* SM3 digest */
#define CKM_VENDOR_RSA_SIGNATURE ((CK_MECHANISM_TYPE)0x80130000UL)

/* ---- Context, slots, token and mechanisms -------------------------------- */

/* Opens the token context; also fills the event offset P11_TOKEN_WaitEvent
 * starts from. Call it once before the others. */
ZEL_EXPORT CK_RV P11_TOKEN_ContextInit(void);
ZEL_EXPORT CK_RV P11_TOKEN_ContextFinal(void* reserved);
/* A null list only counts (*count receives the number of slots); a list with
 * room for fewer than the slots gives 0xE0110055; *count is always the
 * number of slots. */
ZEL_EXPORT CK_RV P11_TOKEN_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR list, CK_ULONG_PTR count);
/* Description, manufacturer and flags (7 with a token, 6 without); the
 * versions are zero. Returns the device query's result. */
ZEL_EXPORT CK_RV P11_TOKEN_GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info);
/* Reads the device information record into device (required; its first
 * word is set to 396) and, when tokenInfo is given, copies its token
 * information block there with the initialised, user-PIN and login flags
 * added. */
ZEL_EXPORT CK_RV P11_TOKEN_GetTokenInfo(CK_SLOT_ID slot, P11_TOKEN_INFO_RECORD* tokenInfo,
                                        struct _S_DEV_CONFIG* device);
/* The 35 mechanisms of the token core; a list with room for fewer gives
 * 0xE0110004. *count is always 35. */
ZEL_EXPORT CK_RV P11_TOKEN_GetMechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count);
/* An unknown mechanism leaves info untouched and gives 0xE0110050. */
ZEL_EXPORT CK_RV P11_TOKEN_GetMechanismInfo(CK_SLOT_ID slot, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info);

/* Initialises the token; on success drops the slot's cached objects and
 * posts event 102 for the slot. */
ZEL_EXPORT CK_RV P11_TOKEN_InitToken(CK_SLOT_ID slot, struct _S_DEV_INITINFO* record);
/* Drops the cached objects of a slot (0: of every slot), clearing the given
 * loaded-store bits (1 private, 2 public). */
ZEL_EXPORT CK_RV P11_TOKEN_CleanCache(CK_SLOT_ID slot, CK_ULONG bits);

/* ---- PIN and login ------------------------------------------------------- */

/* Sets a new user PIN; the token checks the SO PIN within the same command
 * (a wrong one costs an SO try). */
ZEL_EXPORT CK_RV P11_TOKEN_InitPIN(CK_SLOT_ID slot, CK_UTF8CHAR_PTR soPin, CK_ULONG soLength, CK_UTF8CHAR_PTR pin,
                                   CK_ULONG length);
ZEL_EXPORT CK_RV P11_TOKEN_SetPIN(CK_SLOT_ID slot, CK_USER_TYPE userType, CK_UTF8CHAR_PTR oldPin,
                                  CK_ULONG oldLength, CK_UTF8CHAR_PTR newPin, CK_ULONG newLength);
/* A null PIN with length 0 logs in with the PIN the device service keeps. */
ZEL_EXPORT CK_RV P11_TOKEN_Login(CK_SLOT_ID slot, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pin, CK_ULONG length);
/* Drops the slot's private objects from the cache and logs the token out. */
ZEL_EXPORT CK_RV P11_TOKEN_LogOut(CK_SLOT_ID slot);

/* ---- Objects --------------------------------------------------------------- */

/* Values and lengths per entry (an absent type gets the length all ones);
 * returns 0 unless the handle is unknown (0xE0110052). */
ZEL_EXPORT CK_RV P11_TOKEN_GetAttribute(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_PTR attributes, CK_ULONG count);
/* Change the cached object only. */
ZEL_EXPORT CK_RV P11_TOKEN_SetAttribute(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_PTR attributes, CK_ULONG count);
ZEL_EXPORT CK_RV P11_TOKEN_RemoveAttribute(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_PTR attributes, CK_ULONG count);
/* Certificates and keys are only cached; data objects and secret keys with
 * CKA_TOKEN true are written to the token at once. */
ZEL_EXPORT CK_RV P11_TOKEN_CreateObjcet(CK_SLOT_ID slot, CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR attributes,
                                        CK_ULONG count, CK_OBJECT_HANDLE_PTR handle);
/* Raw object of the token's store (type filter 1 private, 2 public). */
ZEL_EXPORT CK_RV P11_TOKEN_ReadObjcet(CK_SLOT_ID slot, CK_ULONG storeType, CK_ULONG index, CK_BYTE_PTR data,
                                      CK_ULONG_PTR length);
ZEL_EXPORT CK_RV P11_TOKEN_CreateTokenObjcet(CK_SLOT_ID slot, CK_ULONG storeType, CK_ULONG_PTR index,
                                             CK_BYTE_PTR data, CK_ULONG length, CK_ULONG keyNumber);
/* Writes a cached object to the token and replaces *handle by its token
 * handle (slot << 16 | index). */
ZEL_EXPORT CK_RV P11_TOKEN_WriteTokenObjectAndSetIndex(CK_SLOT_ID slot, CK_OBJECT_HANDLE_PTR handle);
/* Deletes a token object from its store (with its key pair for a key) and
 * drops it from the cache. */
ZEL_EXPORT CK_RV P11_TOKEN_DeleteObject(CK_OBJECT_HANDLE handle);
ZEL_EXPORT CK_RV P11_TOKEN_GetObjectSize(CK_OBJECT_HANDLE handle, CK_ULONG_PTR size);
/* Loads the slot's stores when needed and begins a search. */
ZEL_EXPORT CK_RV P11_TOKEN_FindObjectsInit(CK_SLOT_ID slot, CK_ATTRIBUTE_PTR attributes, CK_ULONG count);
/* Every call returns the whole result from the start; more matches than
 * maximum give 0xE0110004. */
ZEL_EXPORT CK_RV P11_TOKEN_FindObjects(CK_OBJECT_HANDLE_PTR handles, CK_ULONG maximum, CK_ULONG_PTR count);
ZEL_EXPORT CK_RV P11_TOKEN_FindObjectsFinal(void);

/* ---- Encryption (the provider encrypts and decrypts itself) ---------------- */

/* Do nothing and return 0. */
ZEL_EXPORT CK_RV P11_TOKEN_EncryptInit(void* operation, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key);
ZEL_EXPORT CK_RV P11_TOKEN_EncryptUpdate(void* operation, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR out,
                                         CK_ULONG_PTR outLength);
ZEL_EXPORT CK_RV P11_TOKEN_EncryptFinal(void* operation, CK_BYTE_PTR out, CK_ULONG_PTR outLength);
ZEL_EXPORT CK_RV P11_TOKEN_DecryptInit(void* operation, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key);
ZEL_EXPORT CK_RV P11_TOKEN_Decrypt(void* operation, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR out,
                                   CK_ULONG_PTR outLength);
/* Return 0xE0110003. */
ZEL_EXPORT CK_RV P11_TOKEN_DecryptUpdate(void* operation, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR out,
                                         CK_ULONG_PTR outLength);
ZEL_EXPORT CK_RV P11_TOKEN_DecryptFinal(void* operation, CK_BYTE_PTR out, CK_ULONG_PTR outLength);

/* ---- Digests on the host ---------------------------------------------------- */

/* CKM_MD5, CKM_SHA_1, CKM_SHA256, CKM_SHA384, CKM_SHA512 or CKM_VENDOR_SM3;
 * another mechanism returns 0x70 (CKR_MECHANISM_INVALID). */
ZEL_EXPORT CK_RV P11_TOKEN_DigestInit(CK_SESSION_HANDLE session, void** digest, CK_MECHANISM_TYPE mechanism);
/* Feeds the data and finishes; the digest handle is consumed on every path,
 * also when out is too small (0xE0110055 with the needed length). */
ZEL_EXPORT CK_RV P11_TOKEN_Digest(CK_SESSION_HANDLE session, void* digest, CK_BYTE_PTR data, CK_ULONG length,
                                  CK_BYTE_PTR out, CK_ULONG_PTR outLength);
/* A failed update gives 0xE0110053; the handle stays usable. */
ZEL_EXPORT CK_RV P11_TOKEN_DigestUpdate(CK_SESSION_HANDLE session, void* digest, CK_BYTE_PTR data, CK_ULONG length);
/* Finishes and consumes the handle, as P11_TOKEN_Digest does. */
ZEL_EXPORT CK_RV P11_TOKEN_DigestFinal(CK_SESSION_HANDLE session, void* digest, CK_BYTE_PTR out,
                                       CK_ULONG_PTR outLength);

/* ---- Signatures ---------------------------------------------------------------- */

/* Signs with the key pair of a key object on the token. The RSA hash-and-sign
 * mechanisms take the digest as data; CKM_RSA_PKCS takes a DigestInfo (only
 * its digest is sent) or a block to pad; CKM_VENDOR_SM2_SM3 the message,
 * CKM_VENDOR_SM2 the 32-byte e. SM2 signatures come back DER-encoded (at most
 * 72 bytes). A null signature reports the size (the modulus length, 72 for
 * an SM2 key). A key without a key number gives 0xE0110003. */
ZEL_EXPORT CK_RV P11_TOKEN_Sign(CK_OBJECT_HANDLE key, CK_MECHANISM_PTR mechanism, CK_BYTE_PTR data, CK_ULONG length,
                                CK_BYTE_PTR signature, CK_ULONG_PTR signatureLength);
/* keyBlob: for key number 0, a public key blob: magic "ME 3" (or "ME 4"),
 * little-endian lengths of modulus and exponent at 4 and 8, the modulus at
 * 256 and the exponent at 512 (each at most 256 bytes). The RSA hash-and-sign
 * mechanisms take the digest as data (as P11_TOKEN_Sign does). A mismatch is
 * 0xE0110051 on the host, the token's status on the token. */
ZEL_EXPORT CK_RV P11_TOKEN_Verify(CK_SLOT_ID slot, CK_ULONG keyNumber, const CK_BYTE* keyBlob,
                                  CK_MECHANISM_PTR mechanism, CK_BYTE_PTR signature, CK_ULONG signatureLength,
                                  CK_BYTE_PTR data, CK_ULONG dataLength);
/* The block restored from a PKCS#1 signature; a null out asks for the size. */
ZEL_EXPORT CK_RV P11_TOKEN_VerifyRecover(CK_SLOT_ID slot, CK_ULONG keyNumber, const CK_BYTE* keyBlob,
                                         CK_BYTE_PTR signature, CK_ULONG signatureLength, CK_BYTE_PTR out,
                                         CK_ULONG_PTR outLength);
/* Not supported: returns 0xE0110003. */
ZEL_EXPORT CK_RV P11_TOKEN_Sign_KESL(void);
/* PKCS#7 SignedData around a signature the token made (OsslPkcs7.h). */
ZEL_EXPORT unsigned long P11_TOKEN_SignPKCS7(const unsigned char* a, unsigned long aLength, const unsigned char* b,
                                             unsigned long bLength, const unsigned char* c, unsigned long cLength,
                                             unsigned char* out, unsigned long* outLength);

/* ---- Random numbers -------------------------------------------------------------- */

/* Both fill buffer with random bytes from the token; seed is not used. */
ZEL_EXPORT CK_RV P11_TOKEN_SeedRandom(CK_SLOT_ID slot, CK_BYTE_PTR seed, CK_ULONG seedLength, CK_BYTE_PTR buffer,
                                      CK_ULONG length);
ZEL_EXPORT CK_RV P11_TOKEN_GenerateRandom(CK_SLOT_ID slot, CK_BYTE_PTR seed, CK_ULONG seedLength, CK_BYTE_PTR buffer,
                                          CK_ULONG length);

/* ---- Key pairs ------------------------------------------------------------------------ */

/* Generates a key pair of bits (1024, 2048; 256 the SM2 curve) and returns
 * its key number and public value: the modulus, or X || Y (64 bytes) for SM2
 * (pass no parameters for SM2). parameters: the RSA public exponent. */
ZEL_EXPORT CK_RV P11_TOKEN_GeneratePairKey(CK_SLOT_ID slot, CK_ULONG bits, CK_BYTE_PTR parameters,
                                           CK_ULONG parameterLength, CK_BYTE_PTR keyNumber, CK_BYTE_PTR publicValue,
                                           CK_ULONG_PTR publicLength);
/* KavixT_GeneratePairKey: *keyNumber in, a key number to release; out, the
 * one used. */
ZEL_EXPORT CK_RV P11_TOKEN_GeneratePairKey_1(CK_SLOT_ID slot, CK_ULONG_PTR keyNumber, CK_ULONG bits,
                                             CK_BYTE_PTR data, CK_ULONG length);
/* KavixT_GeneratePairKeyEx with count (1 or 2) packed key-pair records. */
ZEL_EXPORT CK_RV P11_TOKEN_GeneratePairKeyEx(CK_SLOT_ID slot, CK_ULONG count, void* records, CK_ULONG_PTR firstKey,
                                             CK_ULONG_PTR secondKey);
/* KavixT_ExportPairKey (a null blob asks for the length). */
ZEL_EXPORT CK_RV P11_TOKEN_ExportPairKey(CK_SLOT_ID slot, CK_ULONG keyNumber, CK_ULONG flags, CK_BYTE_PTR blob,
                                         CK_ULONG_PTR length);
ZEL_EXPORT CK_RV P11_TOKEN_ImportPlainKey(CK_SLOT_ID slot, CK_ULONG_PTR keyNumber, CK_BYTE_PTR blob,
                                          CK_ULONG length);
/* KavixT_ImportPairKey. */
ZEL_EXPORT CK_RV P11_TOKEN_ImportCipherKey(CK_SLOT_ID slot, CK_ULONG_PTR keyNumber, CK_ULONG flags, CK_BYTE_PTR blob,
                                           CK_ULONG length);
/* KavixT_ManTokenParam. */
ZEL_EXPORT CK_RV P11_TOKEN_ManTokenParam(CK_SLOT_ID slot, CK_ULONG code, void* value);

/* ---- Events ---------------------------------------------------------------------------- */

ZEL_EXPORT CK_RV P11_TOKEN_AppendEvent(struct _KAVIX_EVENT_INFO* event);
/* flags: 1 (CKF_DONT_BLOCK) answers at once; 0xE0110062 when no event came. */
ZEL_EXPORT CK_RV P11_TOKEN_WaitEvent(CK_FLAGS flags, CK_ULONG reserved, struct _KAVIX_EVENT_INFO* event);

/* ---- Base64 ------------------------------------------------------------------------------ */

/* 64-character lines, each ended by "\n". */
ZEL_EXPORT CK_RV P11_TOKEN_Base64Encode(CK_BYTE_PTR in, CK_ULONG length, CK_BYTE_PTR out, CK_ULONG_PTR outLength);
/* Line breaks allowed; malformed input gives 0xE0110061. */
ZEL_EXPORT CK_RV P11_TOKEN_Base64Decode(CK_BYTE_PTR in, CK_ULONG length, CK_BYTE_PTR out, CK_ULONG_PTR outLength);

#ifdef __cplusplus
}
#endif

#endif
