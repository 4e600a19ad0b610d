/* The GM/T 0016 interface of libQ7SKF_MPHVX: the standard's types with a
 * 32-bit ULONG, its packed records, the result codes we return and the
 * exported SKF_ functions. Record layouts are checked at compile time. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int8_t INT8;
typedef int16_t INT16;
typedef int32_t INT32;
typedef uint8_t UINT8;
typedef uint16_t UINT16;
typedef uint32_t UINT32;
typedef int32_t BOOL;
typedef uint8_t BYTE;
typedef char CHAR;
typedef int16_t SHORT;
typedef uint32_t ULONG;
typedef uint32_t DWORD;
typedef char* LPSTR;
/* All handle kinds alias the same void*, so the compiler cannot tell a device handle from an
   application or container handle and accepts any of them in another's place. */
typedef void* HANDLE;
typedef HANDLE DEVHANDLE;
typedef HANDLE HAPPLICATION;
typedef HANDLE HCONTAINER;

/* Capacities of the fixed arrays in the public-key record: a 256-byte modulus holds at most 2048
   bits, and the exponent field is 4 bytes. */
#define SKF_MAX_RSA_MODULUS_LEN 256
#define SKF_MAX_RSA_EXPONENT_LEN 4
/* These are bit counts; the records divide by 8, so each coordinate array is 512 / 8 = 64 bytes. */
#define SKF_ECC_MAX_XCOORDINATE_BITS_LEN 512
#define SKF_ECC_MAX_YCOORDINATE_BITS_LEN 512
#define SKF_ECC_MAX_MODULUS_BITS_LEN 512

#pragma pack(push, 1)
/* Two single bytes; under pack(1) it takes exactly 2 bytes wherever it is embedded. */
typedef struct Struct_Version {
    BYTE major;
    BYTE minor;
} VERSION;

/* Packed size: 2 + 64 + 64 + 32 + 32 + 2 + 2 = 198 bytes of version and text fields, then eight
   4-byte ULONGs reach 230, and Reserved brings it to 294. */
typedef struct Struct_DEVINFO {
    VERSION Version;
    CHAR Manufacturer[64];
    CHAR Issuer[64];
    CHAR Label[32];
    CHAR SerialNumber[32];
    VERSION HWVersion;
    VERSION FirmwareVersion;
    ULONG AlgSymCap;
    ULONG AlgAsymCap;
    ULONG AlgHashCap;
    ULONG DevAuthAlgId;
    ULONG TotalSpace;
    ULONG FreeSpace;
    ULONG MaxECCBufferSize;
    ULONG MaxBufferSize;
    BYTE Reserved[64];
} DEVINFO, *PDEVINFO;

/* 4 (AlgID) + 4 (BitLen) + 256 + 4 = 268 bytes. */
typedef struct Struct_RSAPUBLICKEYBLOB {
    ULONG AlgID;
    ULONG BitLen;
    BYTE Modulus[SKF_MAX_RSA_MODULUS_LEN];
    BYTE PublicExponent[SKF_MAX_RSA_EXPONENT_LEN];
} RSAPUBLICKEYBLOB, *PRSAPUBLICKEYBLOB;

/* 4 (BitLen) + 64 + 64 = 132 bytes. */
typedef struct Struct_ECCPUBLICKEYBLOB {
    ULONG BitLen;
    BYTE XCoordinate[SKF_ECC_MAX_XCOORDINATE_BITS_LEN / 8];
    BYTE YCoordinate[SKF_ECC_MAX_YCOORDINATE_BITS_LEN / 8];
} ECCPUBLICKEYBLOB, *PECCPUBLICKEYBLOB;

/* Cipher is declared with a single byte at offset 164, so sizeof is 165. Only offsets are asserted
   for this record, not its size. */
typedef struct Struct_ECCCIPHERBLOB {
    BYTE XCoordinate[SKF_ECC_MAX_XCOORDINATE_BITS_LEN / 8];
    BYTE YCoordinate[SKF_ECC_MAX_XCOORDINATE_BITS_LEN / 8];
    BYTE HASH[32];
    ULONG CipherLen;
    BYTE Cipher[1];
} ECCCIPHERBLOB, *PECCCIPHERBLOB;

/* Two 64-byte halves, with s starting at 64, for 128 bytes in all. */
typedef struct Struct_ECCSIGNATUREBLOB {
    BYTE r[SKF_ECC_MAX_XCOORDINATE_BITS_LEN / 8];
    BYTE s[SKF_ECC_MAX_XCOORDINATE_BITS_LEN / 8];
} ECCSIGNATUREBLOB, *PECCSIGNATUREBLOB;

/* Offsets add up as 12 bytes of three ULONGs, 64 for the encrypted key (to 76), 132 for PubKey (to
   208) and the 165-byte cipher record, giving 373. */
typedef struct SKF_ENVELOPEDKEYBLOB {
    ULONG Version;
    ULONG ulSymmAlgID;
    ULONG ulBits;
    BYTE cbEncryptedPriKey[64];
    ECCPUBLICKEYBLOB PubKey;
    ECCCIPHERBLOB ECCCipherBlob;
} ENVELOPEDKEYBLOB, *PENVELOPEDKEYBLOB;

/* IV has room for 32 bytes, and IVLen records how many of them are used. The record is 32 + 3 * 4
   = 44 bytes and has no layout assertion. */
typedef struct Struct_BLOCKCIPHERPARAM {
    BYTE IV[32];
    ULONG IVLen;
    ULONG PaddingType;
    ULONG FeedBitLen;
} BLOCKCIPHERPARAM, *PBLOCKCIPHERPARAM;

/* 32-byte name plus three ULONGs, 44 bytes packed. */
typedef struct Struct_FILEATTRIBUTE {
    CHAR FileName[32];
    ULONG FileSize;
    ULONG ReadRights;
    ULONG WriteRights;
} FILEATTRIBUTE, *PFILEATTRIBUTE;
#pragma pack(pop)

#ifdef __cplusplus
/* Picks the C++ or the C11 spelling of a compile-time assertion, so the same layout checks run
   whichever language includes the header. */
#define SKF_LAYOUT(cond, what) static_assert(cond, what)
#else
#define SKF_LAYOUT(cond, what) _Static_assert(cond, what)
#endif
/* ULONG is uint32_t rather than C long, so it stays 4 bytes on LP64 builds; every offset asserted
   below assumes this and would shift if ULONG grew to 8 bytes. */
SKF_LAYOUT(sizeof(ULONG) == 4, "ULONG is 32 bits");
/* A build whose packing or ULONG width differs from 294 bytes fails here rather than producing
   records that disagree with callers. */
SKF_LAYOUT(sizeof(DEVINFO) == 294, "DEVINFO is 294 bytes");
/* Each offset follows from the sizes before it. For example, AlgSymCap sits at 198 = 194
   (HWVersion) + 2 + 2 (FirmwareVersion), and Reserved at 230 = 198 + 8 * 4. */
SKF_LAYOUT(offsetof(DEVINFO, Manufacturer) == 2 && offsetof(DEVINFO, Issuer) == 66 &&
               offsetof(DEVINFO, Label) == 130 && offsetof(DEVINFO, SerialNumber) == 162 &&
               offsetof(DEVINFO, HWVersion) == 194 && offsetof(DEVINFO, AlgSymCap) == 198 &&
               offsetof(DEVINFO, AlgAsymCap) == 202 && offsetof(DEVINFO, AlgHashCap) == 206 &&
               offsetof(DEVINFO, DevAuthAlgId) == 210 && offsetof(DEVINFO, TotalSpace) == 214 &&
               offsetof(DEVINFO, FreeSpace) == 218 && offsetof(DEVINFO, Reserved) == 230,
           "DEVINFO field offsets");
/* Modulus follows AlgID and BitLen at 8, and PublicExponent starts at 8 + 256 = 264. */
SKF_LAYOUT(sizeof(RSAPUBLICKEYBLOB) == 268 && offsetof(RSAPUBLICKEYBLOB, Modulus) == 8 &&
               offsetof(RSAPUBLICKEYBLOB, PublicExponent) == 264,
           "RSAPUBLICKEYBLOB layout");
/* YCoordinate starts at 4 + 64 = 68. */
SKF_LAYOUT(sizeof(ECCPUBLICKEYBLOB) == 132 && offsetof(ECCPUBLICKEYBLOB, XCoordinate) == 4 &&
               offsetof(ECCPUBLICKEYBLOB, YCoordinate) == 68,
           "ECCPUBLICKEYBLOB layout");
SKF_LAYOUT(sizeof(ECCSIGNATUREBLOB) == 128 && offsetof(ECCSIGNATUREBLOB, s) == 64, "ECCSIGNATUREBLOB layout");
/* HASH follows the two 64-byte coordinates at 128, CipherLen comes 32 bytes later at 160, and
   Cipher follows at 164. */
SKF_LAYOUT(offsetof(ECCCIPHERBLOB, HASH) == 128 && offsetof(ECCCIPHERBLOB, CipherLen) == 160 &&
               offsetof(ECCCIPHERBLOB, Cipher) == 164,
           "ECCCIPHERBLOB layout");
/* The sum worked above, checked at compile time. ECCCipherBlob contributes its full 165 bytes,
   including the one declared Cipher byte. */
SKF_LAYOUT(offsetof(ENVELOPEDKEYBLOB, cbEncryptedPriKey) == 12 && offsetof(ENVELOPEDKEYBLOB, PubKey) == 76 &&
               offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob) == 208 && sizeof(ENVELOPEDKEYBLOB) == 373,
           "ENVELOPEDKEYBLOB layout");

/* Algorithm identifiers. */
#define SGD_SM1_ECB 0x00000101
#define SGD_SSF33_ECB 0x00000201
#define SGD_SM4_ECB 0x00000401
#define SGD_RSA 0x00010000
/* The three SM2 variants each add one distinct bit to 0x00020000 (0x200, 0x400, 0x800), so none
   equals another or SGD_SM2. */
#define SGD_SM2 0x00020100
#define SGD_SM2_1 0x00020200
#define SGD_SM2_2 0x00020400
#define SGD_SM2_3 0x00020800
/* The three hash identifiers are distinct single bits (1, 2, 4), so any combination fits in one
   ULONG without overlap. */
#define SGD_SM3 0x00000001
#define SGD_SHA1 0x00000002
#define SGD_SHA256 0x00000004

/* Result codes. */
#define SAR_OK 0x00000000
/* Failures occupy the 0x0A00xxxx range. SAR_TOKEN_ABSENT below is the one code outside it, so a
   test on the 0x0A000000 prefix alone does not match it. */
#define SAR_FAIL 0x0A000001
#define SAR_UNKNOWNERR 0x0A000002
#define SAR_NOTSUPPORTYETERR 0x0A000003
#define SAR_INVALIDHANDLEERR 0x0A000005
#define SAR_INVALIDPARAMERR 0x0A000006
#define SAR_TIMEOUTERR 0x0A00000F
#define SAR_INDATAERR 0x0A000011
#define SAR_KEYNOTFOUNTERR 0x0A00001B
#define SAR_CERTNOTFOUNTERR 0x0A00001C
#define SAR_BUFFER_TOO_SMALL 0x0A000020
#define SAR_KEYINFOTYPEERR 0x0A000021
#define SAR_DEVICE_REMOVED 0x0A000023
#define SAR_PIN_INCORRECT 0x0A000024
#define SAR_PIN_LOCKED 0x0A000025
#define SAR_PIN_LEN_RANGE 0x0A000027
#define SAR_USER_NOT_LOGGED_IN 0x0A00002D
#define SAR_VENDOR_PIN_CANCELLED 0x0A000033
#define SAR_VENDOR_TOKEN_0020 0x0A000034
#define SAR_TOKEN_ABSENT 0x8010002E

/* Values for the ulPINType parameter of the PIN functions: 0 selects the administrator PIN, 1 the
   user PIN. */
#define ADMIN_TYPE 0
#define USER_TYPE 1

#if defined(__GNUC__)
/* Default visibility keeps the SKF_ functions exported even when the library is compiled with
   hidden symbol visibility. */
#define SKF_EXPORT __attribute__((visibility("default")))
#else
#define SKF_EXPORT
#endif
/* Expands to the export attribute followed by ULONG, so every declaration below returns a 32-bit
   result code from the list above. */
#define SKF_API SKF_EXPORT ULONG

/* Devices. */
SKF_API SKF_WaitForDevEvent(LPSTR szDevName, ULONG* pulDevNameLen, ULONG* pulEvent);
SKF_API SKF_CancelWaitForDevEvent(void);
/* LPSTR is a non-const char*, so C++ callers passing a string literal need a cast for this and the
   other name parameters. */
SKF_API SKF_EnumDev(BOOL bPresent, LPSTR szNameList, ULONG* pulSize);
SKF_API SKF_ConnectDev(LPSTR szName, DEVHANDLE* phDev);
SKF_API SKF_DisConnectDev(DEVHANDLE hDev);
SKF_API SKF_GetDevState(LPSTR szDevName, ULONG* pulDevState);
SKF_API SKF_SetLabel(DEVHANDLE hDev, LPSTR szLabel);
SKF_API SKF_GetDevInfo(DEVHANDLE hDev, DEVINFO* pDevInfo);
SKF_API SKF_LockDev(DEVHANDLE hDev, ULONG ulTimeOut);
SKF_API SKF_UnlockDev(DEVHANDLE hDev);
SKF_API SKF_Transmit(DEVHANDLE hDev, BYTE* pbCommand, ULONG ulCommandLen, BYTE* pbData, ULONG* pulDataLen);
/* Takes the common HANDLE type, so it accepts any handle, given the aliases above. */
SKF_API SKF_CloseHandle(HANDLE hHandle);

/* Access control and the application. */
SKF_API SKF_ChangeDevAuthKey(DEVHANDLE hDev, BYTE* pbKeyValue, ULONG ulKeyLen);
SKF_API SKF_DevAuth(DEVHANDLE hDev, BYTE* pbAuthData, ULONG ulLen);
SKF_API SKF_ChangePIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPin, LPSTR szNewPin,
                      ULONG* pulRetryCount);
SKF_API SKF_GetPINInfo(HAPPLICATION hApplication, ULONG ulPINType, ULONG* pulMaxRetryCount,
                       ULONG* pulRemainRetryCount, BOOL* pbDefaultPin);
/* ulPINType takes ADMIN_TYPE or USER_TYPE. */
SKF_API SKF_VerifyPIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN, ULONG* pulRetryCount);
SKF_API SKF_ClearSecureState(HAPPLICATION hApplication);
SKF_API SKF_CreateApplication(DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin, DWORD dwAdminPinRetryCount,
                              LPSTR szUserPin, DWORD dwUserPinRetryCount, DWORD dwCreateFileRights,
                              HAPPLICATION* phApplication);
SKF_API SKF_EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG* pulSize);
SKF_API SKF_DeleteApplication(DEVHANDLE hDev, LPSTR szAppName);
SKF_API SKF_OpenApplication(DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION* phApplication);
SKF_API SKF_CloseApplication(HAPPLICATION hApplication);

/* Files (not supported). */
SKF_API SKF_CreateFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulFileSize, ULONG ulReadRights,
                       ULONG ulWriteRights);
SKF_API SKF_DeleteFile(HAPPLICATION hApplication, LPSTR szFileName);
SKF_API SKF_EnumFiles(HAPPLICATION hApplication, LPSTR szFileList, ULONG* pulSize);
SKF_API SKF_GetFileInfo(HAPPLICATION hApplication, LPSTR szFileName, FILEATTRIBUTE* pFileInfo);
SKF_API SKF_ReadFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, ULONG ulSize, BYTE* pbOutData,
                     ULONG* pulOutLen);
SKF_API SKF_WriteFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, BYTE* pbData, ULONG ulSize);

/* Containers. */
SKF_API SKF_CreateContainer(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER* phContainer);
SKF_API SKF_DeleteContainer(HAPPLICATION hApplication, LPSTR szContainerName);
SKF_API SKF_OpenContainer(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER* phContainer);
SKF_API SKF_CloseContainer(HCONTAINER hContainer);
SKF_API SKF_EnumContainer(HAPPLICATION hApplication, LPSTR szContainerName, ULONG* pulSize);
SKF_API SKF_GetContainerType(HCONTAINER hContainer, ULONG* pulContainerType);
/* bSignFlag is a 32-bit BOOL, not a byte, matching the typedef above. */
SKF_API SKF_ImportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert, ULONG ulCertLen);
SKF_API SKF_ExportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert, ULONG* pulCertLen);

/* Keys and cryptography. */
SKF_API SKF_GenRandom(DEVHANDLE hDev, BYTE* pbRandom, ULONG ulRandomLen);
/* pBlob points to the 268-byte packed RSA record, so callers must use this header's layout. */
SKF_API SKF_GenRSAKeyPair(HCONTAINER hContainer, ULONG ulBitsLen, RSAPUBLICKEYBLOB* pBlob);
SKF_API SKF_ImportRSAKeyPair(HCONTAINER hContainer, ULONG ulSymAlgId, BYTE* pbWrappedKey, ULONG ulWrappedKeyLen,
                             BYTE* pbEncryptedData, ULONG ulEncryptedDataLen);
SKF_API SKF_RSASignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen, BYTE* pbSignature,
                        ULONG* pulSignLen);
SKF_API SKF_RSASignDataEx(HCONTAINER hContainer, ULONG ulAlgID, BYTE* pbData, ULONG ulDataLen, BYTE* pbSignature,
                          ULONG* pulSignLen);
SKF_API SKF_RSAVerify(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbData, ULONG ulDataLen,
                      BYTE* pbSignature, ULONG ulSignLen);
SKF_API SKF_RSAVerifyEx(DEVHANDLE hDev, ULONG ulAlgID, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbData,
                        ULONG ulDataLen, BYTE* pbSignature, ULONG ulSignLen);
SKF_API SKF_RSAExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, RSAPUBLICKEYBLOB* pPubKey, BYTE* pbData,
                                ULONG* pulDataLen, HANDLE* phSessionKey);
SKF_API SKF_GenECCKeyPair(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pBlob);
/* Receives the 373-byte packed envelope record asserted above. */
SKF_API SKF_ImportECCKeyPair(HCONTAINER hContainer, PENVELOPEDKEYBLOB pEnvelopedKeyBlob);
SKF_API SKF_ECCSignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen, PECCSIGNATUREBLOB pSignature);
SKF_API SKF_ECCSignDataEx(HCONTAINER hContainer, ULONG ulAlgID, BYTE* pbData, ULONG ulDataLen,
                          PECCSIGNATUREBLOB pSignature);
SKF_API SKF_ECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData, ULONG ulDataLen,
                      PECCSIGNATUREBLOB pSignature);
SKF_API SKF_ECCVerifyEx(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData, ULONG ulDataLen,
                        PECCSIGNATUREBLOB pSignature);
SKF_API SKF_ECCExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pPubKey,
                                PECCCIPHERBLOB pData, HANDLE* phSessionKey);
/* The blob is returned as raw bytes with a length, and its structure is not fixed by this
   signature. */
SKF_API SKF_ExportPublicKey(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbBlob, ULONG* pulBlobLen);
SKF_API SKF_ImportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, BYTE* pbWrapedData, ULONG ulWrapedLen,
                             HANDLE* phKey);
SKF_API SKF_SetSymmKey(DEVHANDLE hDev, BYTE* pbKey, ULONG ulAlgID, HANDLE* phKey);
/* EncryptParam is passed by value, so the 44-byte packed record is copied into the call and its
   layout must agree between caller and library. */
SKF_API SKF_EncryptInit(HANDLE hKey, BLOCKCIPHERPARAM EncryptParam);
SKF_API SKF_Encrypt(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData, ULONG* pulEncryptedLen);
SKF_API SKF_EncryptUpdate(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData,
                          ULONG* pulEncryptedLen);
SKF_API SKF_EncryptFinal(HANDLE hKey, BYTE* pbEncryptedData, ULONG* pulEncryptedDataLen);
/* Passed by value like EncryptParam, with the same layout requirement. */
SKF_API SKF_DecryptInit(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam);
SKF_API SKF_Decrypt(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData, ULONG* pulDataLen);
SKF_API SKF_DecryptUpdate(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData,
                          ULONG* pulDataLen);
SKF_API SKF_DecryptFinal(HANDLE hKey, BYTE* pbDecryptedData, ULONG* pulDecryptedDataLen);
SKF_API SKF_DigestInit(DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB* pPubKey, unsigned char* pucID,
                       ULONG ulIDLen, HANDLE* phHash);
SKF_API SKF_Digest(HANDLE hHash, BYTE* pbData, ULONG ulDataLen, BYTE* pbHashData, ULONG* pulHashLen);
SKF_API SKF_DigestUpdate(HANDLE hHash, BYTE* pbData, ULONG ulDataLen);
SKF_API SKF_DigestFinal(HANDLE hHash, BYTE* pHashData, ULONG* pulHashLen);
/* Unlike the encrypt and decrypt init calls, the MAC parameters are passed by pointer. */
SKF_API SKF_MacInit(HANDLE hKey, BLOCKCIPHERPARAM* pMacParam, HANDLE* phMac);
SKF_API SKF_Mac(HANDLE hMac, BYTE* pbData, ULONG ulDataLen, BYTE* pbMacData, ULONG* pulMacLen);
SKF_API SKF_MacUpdate(HANDLE hMac, BYTE* pbData, ULONG ulDataLen);
SKF_API SKF_MacFinal(HANDLE hMac, BYTE* pbMacData, ULONG* pulMacDataLen);

#ifdef __cplusplus
}
#endif
