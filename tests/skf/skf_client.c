/* A C client of the SKF provider written from the published GM/T 0016
 * interface: it declares the types and functions it uses itself and drives
 * one step of the integration test per command (see skf_client.sh). Exit 0:
 * the step behaved as expected; anything else prints what differed. */
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/ec.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef uint32_t ULONG;
typedef int32_t BOOL;
typedef uint8_t BYTE;
typedef char* LPSTR;
typedef void* HANDLE;

#pragma pack(push, 1)
/* Everything up to the pop is packed to 1-byte alignment, so no padding enters the blobs. The size
   checks depend on this: an ECC public key blob is 4 + 64 + 64 = 132 bytes and an RSA one is 4 + 4
   + 256 + 4 = 268 bytes. */
typedef struct { BYTE major, minor; } VERSION;
/* Device information as SKF_GetDevInfo fills it. Pin compares SerialNumber and AlgAsymCap in it,
   and Removed uses the call only as a probe of whether the token is there. */
typedef struct {
    VERSION Version; char Manufacturer[64]; char Issuer[64]; char Label[32]; char SerialNumber[32];
    VERSION HWVersion; VERSION FirmwareVersion; ULONG AlgSymCap, AlgAsymCap, AlgHashCap, DevAuthAlgId;
    ULONG TotalSpace, FreeSpace, MaxECCBufferSize, MaxBufferSize; BYTE Reserved[64];
} DEVINFO;
/* Modulus is 256 bytes, enough for a 2048-bit key. PublicExponent holds 4 big-endian bytes, which
   Rsa compares with 00 01 00 01. */
typedef struct { ULONG AlgID, BitLen; BYTE Modulus[256]; BYTE PublicExponent[4]; } RSAPUBLICKEYBLOB;
/* Each coordinate field is 64 bytes, but a 256-bit SM2 coordinate fills only its last 32. The
   first 32 are expected to be zero, which is why the code below copies from offset 32. */
typedef struct { ULONG BitLen; BYTE XCoordinate[64]; BYTE YCoordinate[64]; } ECCPUBLICKEYBLOB;
/* Cipher is declared with one byte, but the real ciphertext runs on past the struct's end.
   Envelope therefore allocates sizeof(ENVELOPEDKEYBLOB) + 96 so the 96-byte ciphertext fits. */
typedef struct { BYTE XCoordinate[64]; BYTE YCoordinate[64]; BYTE HASH[32]; ULONG CipherLen; BYTE Cipher[1]; } ECCCIPHERBLOB;
typedef struct { BYTE r[64]; BYTE s[64]; } ECCSIGNATUREBLOB;
/* The container of an imported key pair. Envelope fills PubKey with the new pair's point and
   ECCCipherBlob with the pair encrypted to the container's signature key, and leaves
   cbEncryptedPriKey zeroed by calloc. */
typedef struct {
    ULONG Version, ulSymmAlgID, ulBits; BYTE cbEncryptedPriKey[64]; ECCPUBLICKEYBLOB PubKey; ECCCIPHERBLOB ECCCipherBlob;
} ENVELOPEDKEYBLOB;
#pragma pack(pop)

/* The provider's entry points, declared here by hand and resolved at link time. Each returns a
   32-bit result that EXPECT compares with one of the SAR_ codes below. */
ULONG SKF_EnumDev(BOOL, LPSTR, ULONG*);
ULONG SKF_ConnectDev(LPSTR, HANDLE*);
ULONG SKF_DisConnectDev(HANDLE);
ULONG SKF_GetDevInfo(HANDLE, DEVINFO*);
ULONG SKF_GetDevState(LPSTR, ULONG*);
ULONG SKF_EnumApplication(HANDLE, LPSTR, ULONG*);
ULONG SKF_OpenApplication(HANDLE, LPSTR, HANDLE*);
ULONG SKF_CloseApplication(HANDLE);
ULONG SKF_VerifyPIN(HANDLE, ULONG, LPSTR, ULONG*);
ULONG SKF_ChangePIN(HANDLE, ULONG, LPSTR, LPSTR, ULONG*);
ULONG SKF_GetPINInfo(HANDLE, ULONG, ULONG*, ULONG*, BOOL*);
ULONG SKF_CreateContainer(HANDLE, LPSTR, HANDLE*);
ULONG SKF_OpenContainer(HANDLE, LPSTR, HANDLE*);
ULONG SKF_CloseContainer(HANDLE);
ULONG SKF_EnumContainer(HANDLE, LPSTR, ULONG*);
ULONG SKF_GetContainerType(HANDLE, ULONG*);
ULONG SKF_GenECCKeyPair(HANDLE, ULONG, ECCPUBLICKEYBLOB*);
ULONG SKF_GenRSAKeyPair(HANDLE, ULONG, RSAPUBLICKEYBLOB*);
ULONG SKF_ImportECCKeyPair(HANDLE, ENVELOPEDKEYBLOB*);
ULONG SKF_ExportPublicKey(HANDLE, BOOL, BYTE*, ULONG*);
ULONG SKF_ImportCertificate(HANDLE, BOOL, BYTE*, ULONG);
ULONG SKF_ExportCertificate(HANDLE, BOOL, BYTE*, ULONG*);
ULONG SKF_DigestInit(HANDLE, ULONG, ECCPUBLICKEYBLOB*, unsigned char*, ULONG, HANDLE*);
ULONG SKF_Digest(HANDLE, BYTE*, ULONG, BYTE*, ULONG*);
ULONG SKF_DigestUpdate(HANDLE, BYTE*, ULONG);
ULONG SKF_DigestFinal(HANDLE, BYTE*, ULONG*);
ULONG SKF_ECCSignData(HANDLE, BYTE*, ULONG, ECCSIGNATUREBLOB*);
ULONG SKF_ECCVerify(HANDLE, ECCPUBLICKEYBLOB*, BYTE*, ULONG, ECCSIGNATUREBLOB*);
ULONG SKF_RSASignData(HANDLE, BYTE*, ULONG, BYTE*, ULONG*);
ULONG SKF_RSAVerify(HANDLE, RSAPUBLICKEYBLOB*, BYTE*, ULONG, BYTE*, ULONG);
ULONG SKF_GenRandom(HANDLE, BYTE*, ULONG);
ULONG SKF_CloseHandle(HANDLE);
ULONG SKF_Encrypt(HANDLE, BYTE*, ULONG, BYTE*, ULONG*);
ULONG SKF_ECCSignDataEx(HANDLE, ULONG, BYTE*, ULONG, ECCSIGNATUREBLOB*);
ULONG SKF_RSAVerifyEx(HANDLE, ULONG, RSAPUBLICKEYBLOB*, BYTE*, ULONG, BYTE*, ULONG);
ULONG SKF_CreateFile(HANDLE, LPSTR, ULONG, ULONG, ULONG);
ULONG SKF_DeleteContainer(HANDLE, LPSTR);
ULONG SKF_RSASignDataEx(HANDLE, ULONG, BYTE*, ULONG, BYTE*, ULONG*);
/* The token core under the provider: makes it forget the PIN it keeps for a slot. */
int64_t KavixT_ManTokenParam(uint32_t slot, uint32_t parameter, void* data);

/* The result codes the steps expect. Only equality with a call's return value is tested;
   SAR_DEVICE_REMOVED is written out as a literal once, in Removed. */
#define SAR_OK 0u
#define SAR_FAIL 0x0A000001u
#define SAR_NOTSUPPORTYETERR 0x0A000003u
#define SAR_INVALIDHANDLEERR 0x0A000005u
#define SAR_INVALIDPARAMERR 0x0A000006u
#define SAR_KEYNOTFOUNTERR 0x0A00001Bu
#define SAR_CERTNOTFOUNTERR 0x0A00001Cu
#define SAR_BUFFER_TOO_SMALL 0x0A000020u
#define SAR_KEYINFOTYPEERR 0x0A000021u
#define SAR_DEVICE_REMOVED 0x0A000023u
#define SAR_PIN_INCORRECT 0x0A000024u
#define SAR_PIN_LEN_RANGE 0x0A000027u
#define SAR_INDATAERR 0x0A000011u
/* Algorithm identifiers passed to SKF_GenECCKeyPair and SKF_DigestInit. Misuse passes values
   outside this set to see them refused. */
#define SGD_SM2_1 0x00020200u
#define SGD_SM3 1u
#define SGD_SHA1 2u
#define SGD_SHA256 4u

/* The PIN every mode logs in with through SKF_VerifyPIN and SKF_ChangePIN. */
static const char kPin[] = "60913520";
/* The 16-byte user ID passed with the public key to SKF_DigestInit, so that the SM3 digest covers
   Z as well as the message. Its length is given as 16, not taken with strlen. */
static const char kDefaultId[] = "1234567812345678";
/* The message hashed and signed in Sm2, Rsa and the threads. Sm2 and Rsa also write it to a .msg
   file, so that tools outside this process can verify the signatures. */
static const char kMessage[] = "Pay 100.00 to account 6222 0000 1111 2222\n";
/* The count of failed EXPECT and CHECK conditions. Every mode returns it as the process exit
   status, so 0 means the step behaved as expected. */
static int g_failures = 0;
/* Filled by Connect. Removed needs the name because SKF_GetDevState takes a name, not a handle,
   and Relogin parses the slot number out of it. */
static char g_deviceName[4096]; /* the name Connect() connected to */

/* Evaluates the call exactly once, compares the result with the expected code and keeps going on a
   mismatch. One run thus reports every differing call instead of stopping at the first. */
#define EXPECT(code, call)                                                                                          \
    do {                                                                                                           \
        ULONG got_ = (call);                                                                                       \
        if (got_ != (ULONG)(code)) {                                                                               \
            fprintf(stderr, "%s:%d: %s gave 0x%08X, expected 0x%08X\n", __FILE__, __LINE__, #call, got_,            \
                    (ULONG)(code));                                                                                \
            ++g_failures;                                                                                          \
        }                                                                                                          \
    } while (0)
/* Like EXPECT, but for any condition. It prints the condition's source text and counts a failure
   without leaving the step. */
#define CHECK(cond)                                                                                                 \
    do {                                                                                                           \
        if (!(cond)) {                                                                                             \
            fprintf(stderr, "%s:%d: %s is false\n", __FILE__, __LINE__, #cond);                                    \
            ++g_failures;                                                                                          \
        }                                                                                                          \
    } while (0)

/* Writes dir/name+suffix; for example, Sm2 with name "c1" writes dir/c1.pub. A file that cannot be
   opened or fully written ends the process with 2, which sets setup errors apart from counted test
   failures. */
static void WriteFile(const char* dir, const char* name, const char* suffix, const void* data, size_t n)
{
    char path[512];
    snprintf(path, sizeof(path), "%s/%s%s", dir, name, suffix);
    FILE* f = fopen(path, "wb");
    /* The || short-circuits, so fwrite runs only on an open file. A short write counts as a
       failure just like an open error. */
    if (f == NULL || fwrite(data, 1, n, f) != n) {
        fprintf(stderr, "cannot write %s\n", path);
        exit(2);
    }
    fclose(f);
}

/* Reads at most room bytes of the file into out and returns how many were read. A file that cannot
   be opened ends the process with 2. */
static size_t ReadFile(const char* path, unsigned char* out, size_t room)
{
    FILE* f = fopen(path, "rb");
    if (f == NULL) {
        fprintf(stderr, "cannot read %s\n", path);
        exit(2);
    }
    size_t n = fread(out, 1, room, f);
    fclose(f);
    return n;
}

/* The device whose name ends with the serial; its first application. */
static void Connect(const char* serial, HANDLE* dev, HANDLE* app)
{
    /* The list comes back from SKF_EnumDev as NUL-terminated names one after another, closed by an
       extra NUL. */
    char list[4096];
    ULONG size = 0;
    /* The first call passes no buffer and asks only for the size the list needs. The CHECK that
       follows makes sure the list fits the 4096-byte buffer. */
    EXPECT(SAR_OK, SKF_EnumDev(1, NULL, &size));
    CHECK(size > 0 && size <= sizeof(list));
    /* The second call fills the buffer. Its size argument still holds the length the first call
       reported. */
    EXPECT(SAR_OK, SKF_EnumDev(1, list, &size));
    char* found = NULL;
    /* Walks the names by stepping past each terminator until it reaches the empty name at the end.
       A name matches when it ends with the serial, and if several match, the last one wins. */
    for (char* p = list; *p != 0; p += strlen(p) + 1)
        if (strlen(p) >= strlen(serial) && strcmp(p + strlen(p) - strlen(serial), serial) == 0)
            found = p;
    if (found == NULL) {
        fprintf(stderr, "no device with serial %s\n", serial);
        exit(2);
    }
    /* Kept for later steps: GetDevState in Removed takes this name, and Relogin reads the slot
       number from it. */
    snprintf(g_deviceName, sizeof(g_deviceName), "%s", found);
    EXPECT(SAR_OK, SKF_ConnectDev(found, dev));
    char apps[64];
    size = sizeof(apps);
    EXPECT(SAR_OK, SKF_EnumApplication(*dev, apps, &size));
    /* 14 is the expected size of a list holding the single 12-character application name: the
       name's own terminator plus the list's closing NUL. */
    CHECK(size == 14 && strcmp(apps, "Zandoria App") == 0);
    EXPECT(SAR_OK, SKF_OpenApplication(*dev, apps, app));
}

/* Declared ahead because Sm2 and Rsa call these before their definitions further down. */
static void WriteSm2Pem(const char* dir, const char* name, const BYTE xy[64], const BYTE rs[64]);
static void WriteRsaPem(const char* dir, const char* name, const BYTE n[256]);

/* Walks through the PIN counters. One wrong PIN costs a try, a PIN of the wrong length and an
   administrator PIN are refused without touching the counter, and the right PIN restores the full
   count. */
static int Pin(const char* serial)
{
    HANDLE dev, app;
    Connect(serial, &dev, &app);
    ULONG max = 0, left = 0, tries = 99;
    BOOL def = 0;
    EXPECT(SAR_OK, SKF_GetPINInfo(app, 1, &max, &left, &def));
    CHECK(max >= 3 && left == max);
    /* After one wrong PIN, both the returned retry count and the count from GetPINInfo should drop
       by one. With max = 10, for example, both read 9. */
    EXPECT(SAR_PIN_INCORRECT, SKF_VerifyPIN(app, 1, "11111111", &tries));
    CHECK(tries == max - 1);
    EXPECT(SAR_OK, SKF_GetPINInfo(app, 1, &max, &left, &def));
    CHECK(left == max - 1);
    /* A 5-character PIN is refused for its length, and tries stays at max - 1, so no attempt was
       spent. */
    EXPECT(SAR_PIN_LEN_RANGE, SKF_VerifyPIN(app, 1, "12345", &tries));
    CHECK(tries == max - 1);
    /* Type 0 is the administrator PIN, which this provider answers as not supported. */
    EXPECT(SAR_NOTSUPPORTYETERR, SKF_VerifyPIN(app, 0, (LPSTR)kPin, &tries));
    /* A correct PIN resets the counter, so tries is expected back at max. */
    EXPECT(SAR_OK, SKF_VerifyPIN(app, 1, (LPSTR)kPin, &tries));
    CHECK(tries == max);
    /* A PIN change waits for the token's button through the PIN pad, which
     * this test has not; what is refused before the token is asked: */
    EXPECT(SAR_PIN_LEN_RANGE, SKF_ChangePIN(app, 1, (LPSTR)kPin, "12345", &tries));
    /* Both refusals come before the token is reached: the short new PIN above is refused for its
       length, and type 0 is refused outright. GetPINInfo afterwards still shows the full count. */
    EXPECT(SAR_NOTSUPPORTYETERR, SKF_ChangePIN(app, 0, (LPSTR)kPin, "Tq7xpw91", &tries));
    EXPECT(SAR_OK, SKF_GetPINInfo(app, 1, &max, &left, &def));
    CHECK(left == max);
    DEVINFO info;
    EXPECT(SAR_OK, SKF_GetDevInfo(dev, &info));
    /* Only the first strlen(serial) bytes are compared, since the 32-byte SerialNumber field need
       not end with a NUL. */
    CHECK(strncmp(info.SerialNumber, serial, strlen(serial)) == 0 && info.AlgAsymCap == 0x00010000);
    EXPECT(SAR_OK, SKF_DisConnectDev(dev));
    return g_failures;
}

/* Creates an SM2 container and signs with it. It writes the public key (.pub), the message (.msg),
   the raw signature (.sig), a PEM public key and a DER signature, so the openssl tool can verify
   the signature outside the provider. */
static int Sm2(const char* serial, const char* dir, const char* name)
{
    HANDLE dev, app, con, hash;
    Connect(serial, &dev, &app);
    ULONG tries = 0;
    EXPECT(SAR_OK, SKF_VerifyPIN(app, 1, (LPSTR)kPin, &tries));
    EXPECT(SAR_OK, SKF_CreateContainer(app, (LPSTR)name, &con));
    ULONG type = 0;
    EXPECT(SAR_OK, SKF_GetContainerType(con, &type));
    /* The test expects type 2 from the freshly created container, before any key pair has been
       generated in it. */
    CHECK(type == 2);
    ECCPUBLICKEYBLOB pub;
    EXPECT(SAR_OK, SKF_GenECCKeyPair(con, SGD_SM2_1, &pub));
    CHECK(pub.BitLen == 256);
    static const BYTE zero[32];
    /* The upper 32 bytes of each 64-byte coordinate field must be zero, since a 256-bit coordinate
       fills only the last 32. */
    CHECK(memcmp(pub.XCoordinate, zero, 32) == 0 && memcmp(pub.YCoordinate, zero, 32) == 0);
    /* xy is X || Y with 32 bytes each, the padding left out. Sm2Public and the .pub file both use
       this 64-byte form. */
    BYTE xy[64];
    memcpy(xy, pub.XCoordinate + 32, 32);
    memcpy(xy + 32, pub.YCoordinate + 32, 32);
    WriteFile(dir, name, ".pub", xy, 64);
    WriteFile(dir, name, ".msg", kMessage, strlen(kMessage));

    /* e = SM3(Z || M) from the digest functions, signed on the token. */
    EXPECT(SAR_OK, SKF_DigestInit(dev, SGD_SM3, &pub, (unsigned char*)kDefaultId, 16, &hash));
    BYTE e[32];
    ULONG elen = 0;
    /* A NULL output asks only for the length, which for SM3 is 32. The next call, with a claimed
       room of 31, must be refused as too small. */
    EXPECT(SAR_OK, SKF_Digest(hash, (BYTE*)kMessage, (ULONG)strlen(kMessage), NULL, &elen));
    CHECK(elen == 32);
    elen = 31;
    EXPECT(SAR_BUFFER_TOO_SMALL, SKF_Digest(hash, (BYTE*)kMessage, (ULONG)strlen(kMessage), e, &elen));
    elen = sizeof(e);
    EXPECT(SAR_OK, SKF_Digest(hash, (BYTE*)kMessage, (ULONG)strlen(kMessage), e, &elen));
    /* After the one-shot SKF_Digest, the handle takes no more updates, so this update is expected
       to fail. The handle still has to be closed. */
    EXPECT(SAR_FAIL, SKF_DigestUpdate(hash, e, 32));
    EXPECT(SAR_OK, SKF_CloseHandle(hash));
    ECCSIGNATUREBLOB sig;
    /* The token signs e, the 32-byte digest, not the message itself. */
    EXPECT(SAR_OK, SKF_ECCSignData(con, e, 32, &sig));
    CHECK(memcmp(sig.r, zero, 32) == 0 && memcmp(sig.s, zero, 32) == 0);
    /* The test expects verification to succeed whether it is given the message, which the provider
       hashes with Z, or the 32-byte e. */
    EXPECT(SAR_OK, SKF_ECCVerify(dev, &pub, (BYTE*)kMessage, (ULONG)strlen(kMessage), &sig));
    EXPECT(SAR_OK, SKF_ECCVerify(dev, &pub, e, 32, &sig));
    BYTE rs[64];
    memcpy(rs, sig.r + 32, 32);
    memcpy(rs + 32, sig.s + 32, 32);
    WriteFile(dir, name, ".sig", rs, 64);
    WriteSm2Pem(dir, name, xy, rs);
    /* Flipping the lowest bit of s breaks the signature, so verifying the message again must fail. */
    sig.s[63] ^= 1;
    EXPECT(SAR_FAIL, SKF_ECCVerify(dev, &pub, (BYTE*)kMessage, (ULONG)strlen(kMessage), &sig));

    ULONG len = 0;
    EXPECT(SAR_OK, SKF_ExportPublicKey(con, 1, NULL, &len));
    /* 132 is sizeof(ECCPUBLICKEYBLOB) under the 1-byte packing. A second call with that room must
       return the same bytes the key generation gave. */
    CHECK(len == 132);
    ECCPUBLICKEYBLOB back;
    len = sizeof(back);
    EXPECT(SAR_OK, SKF_ExportPublicKey(con, 1, (BYTE*)&back, &len));
    CHECK(memcmp(&back, &pub, sizeof(pub)) == 0);
    /* A container with a key pair but no certificate reports the certificate missing and sets the
       length to 0. */
    EXPECT(SAR_CERTNOTFOUNTERR, SKF_ExportCertificate(con, 1, NULL, &len));
    CHECK(len == 0);
    EXPECT(SAR_OK, SKF_CloseContainer(con));
    EXPECT(SAR_OK, SKF_DisConnectDev(dev));
    return g_failures;
}

/* 19 bytes placed before the 32-byte SHA-256 digest, making the 51-byte signing input used in Rsa. */
static const BYTE kSha256Prefix[19] = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                       0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

/* Creates a 2048-bit RSA container and signs a SHA-256 digest with it, both with the 19-byte
   prefix and without it. It writes the modulus, a PEM public key, the message and the signature
   for checks outside the process. */
static int Rsa(const char* serial, const char* dir, const char* name)
{
    HANDLE dev, app, con, hash;
    Connect(serial, &dev, &app);
    ULONG tries = 0;
    EXPECT(SAR_OK, SKF_VerifyPIN(app, 1, (LPSTR)kPin, &tries));
    EXPECT(SAR_OK, SKF_CreateContainer(app, (LPSTR)name, &con));
    RSAPUBLICKEYBLOB pub;
    /* 512 bits is refused. Misuse refuses 1536 as well, while 1024 and 2048 are accepted. */
    EXPECT(SAR_INVALIDPARAMERR, SKF_GenRSAKeyPair(con, 512, &pub));
    EXPECT(SAR_OK, SKF_GenRSAKeyPair(con, 2048, &pub));
    CHECK(pub.AlgID == 0x00010000 && pub.BitLen == 2048);
    /* The exponent is 65537, big-endian in 4 bytes. WriteRsaPem takes the same value for granted
       when it builds the PEM key. */
    CHECK(memcmp(pub.PublicExponent, "\x00\x01\x00\x01", 4) == 0);
    WriteFile(dir, name, ".mod", pub.Modulus, 256);
    WriteRsaPem(dir, name, pub.Modulus);
    WriteFile(dir, name, ".msg", kMessage, strlen(kMessage));
    ULONG type = 0;
    EXPECT(SAR_OK, SKF_GetContainerType(con, &type));
    CHECK(type == 1);

    /* The layout is prefix (19 bytes) followed by digest (32 bytes) = 51. DigestFinal writes the
       digest straight into offset 19. */
    BYTE info[51];
    memcpy(info, kSha256Prefix, 19);
    ULONG dlen = 32;
    EXPECT(SAR_OK, SKF_DigestInit(dev, SGD_SHA256, NULL, NULL, 0, &hash));
    /* The message goes through two updates, split after byte 10, so the incremental path has to
       give the same digest a single pass would. */
    EXPECT(SAR_OK, SKF_DigestUpdate(hash, (BYTE*)kMessage, 10));
    EXPECT(SAR_OK, SKF_DigestUpdate(hash, (BYTE*)kMessage + 10, (ULONG)strlen(kMessage) - 10));
    EXPECT(SAR_OK, SKF_DigestFinal(hash, info + 19, &dlen));
    EXPECT(SAR_OK, SKF_CloseHandle(hash));
    BYTE sig[256];
    ULONG slen = 0;
    /* The size query gives 256, the byte length of a 2048-bit modulus. A room of 100 is then
       refused, and the needed 256 is written back into slen. */
    EXPECT(SAR_OK, SKF_RSASignData(con, info, 51, NULL, &slen));
    CHECK(slen == 256);
    /* The next call leaves slen at 256 after the refusal, which is why the successful call right
       after needs no reset. */
    slen = 100;
    EXPECT(SAR_BUFFER_TOO_SMALL, SKF_RSASignData(con, info, 51, sig, &slen));
    CHECK(slen == 256);
    EXPECT(SAR_OK, SKF_RSASignData(con, info, 51, sig, &slen));
    CHECK(slen == 256);
    WriteFile(dir, name, ".sig", sig, 256);
    /* The test expects verification to accept both the 51-byte prefixed input and the bare 32-byte
       digest for the same signature. */
    EXPECT(SAR_OK, SKF_RSAVerify(dev, &pub, info, 51, sig, 256));
    EXPECT(SAR_OK, SKF_RSAVerify(dev, &pub, info + 19, 32, sig, 256));
    /* Flips the lowest bit of the digest's last byte, so the bare-digest verification must fail. */
    info[50] ^= 1;
    EXPECT(SAR_FAIL, SKF_RSAVerify(dev, &pub, info + 19, 32, sig, 256));
    /* A key length of 4096 bits does not match the 256-byte signature and is refused as a bad
       parameter, before any comparison is made. */
    pub.BitLen = 4096;
    EXPECT(SAR_INVALIDPARAMERR, SKF_RSAVerify(dev, &pub, info + 19, 32, sig, 256));

    /* The bare digest form signs the same value. */
    info[50] ^= 1;
    /* Signing the bare digest has to give byte for byte the same signature as the prefixed input,
       so the provider must add the same prefix itself. */
    BYTE sig2[256];
    slen = sizeof(sig2);
    EXPECT(SAR_OK, SKF_RSASignData(con, info + 19, 32, sig2, &slen));
    CHECK(slen == 256 && memcmp(sig, sig2, 256) == 0);
    ULONG len = 0;
    EXPECT(SAR_OK, SKF_ExportPublicKey(con, 1, NULL, &len));
    /* 268 is sizeof(RSAPUBLICKEYBLOB) under the 1-byte packing. */
    CHECK(len == 268);
    EXPECT(SAR_OK, SKF_CloseContainer(con));
    EXPECT(SAR_OK, SKF_DisConnectDev(dev));
    return g_failures;
}

/* expected comes from the command line in hex (strtoul base 16), for example 0 for success. On
   success, the certificate must export unchanged and a room one byte short is refused; otherwise
   no certificate may be found afterwards. */
static int ImportCert(const char* serial, const char* name, const char* certPath, ULONG expected)
{
    HANDLE dev, app, con;
    Connect(serial, &dev, &app);
    ULONG tries = 0;
    EXPECT(SAR_OK, SKF_VerifyPIN(app, 1, (LPSTR)kPin, &tries));
    EXPECT(SAR_OK, SKF_OpenContainer(app, (LPSTR)name, &con));
    /* Static so that the two 16 KB buffers do not sit on the stack. A larger certificate file is
       read only up to its first 16384 bytes. */
    static BYTE cert[16384], back[16384];
    ULONG n = (ULONG)ReadFile(certPath, cert, sizeof(cert));
    EXPECT(expected, SKF_ImportCertificate(con, 1, cert, n));
    ULONG len = 0;
    /* On success, the size query must give n. A room of n - 1 is refused with the length set back
       to n, and the full read must match the file byte for byte. */
    if (expected == SAR_OK) {
        EXPECT(SAR_OK, SKF_ExportCertificate(con, 1, NULL, &len));
        CHECK(len == n);
        /* The refused call writes the needed length n back into len, so the following call has the
           full room. */
        len = n - 1;
        EXPECT(SAR_BUFFER_TOO_SMALL, SKF_ExportCertificate(con, 1, back, &len));
        CHECK(len == n);
        EXPECT(SAR_OK, SKF_ExportCertificate(con, 1, back, &len));
        CHECK(len == n && memcmp(cert, back, n) == 0);
    } else {
        /* A refused import must leave no certificate behind. */
        EXPECT(SAR_CERTNOTFOUNTERR, SKF_ExportCertificate(con, 1, NULL, &len));
    }
    SKF_DisConnectDev(dev);
    return g_failures;
}

/* Opens the container in this (new) process and writes what it finds. */
static int Show(const char* serial, const char* dir, const char* name, BOOL sign)
{
    /* Runs in a separate process from the one that made the container, so everything it writes
       comes from the token, not from one process's state. sign picks the signature key (1) or the
       exchange key (0). */
    HANDLE dev, app, con;
    Connect(serial, &dev, &app);
    EXPECT(SAR_OK, SKF_OpenContainer(app, (LPSTR)name, &con));
    BYTE blob[268];
    ULONG len = sizeof(blob);
    /* Either result is acceptable: a container holding only a certificate has no public key to
       export. */
    ULONG rv = SKF_ExportPublicKey(con, sign, blob, &len);
    CHECK(rv == SAR_OK || rv == SAR_KEYNOTFOUNTERR);
    if (rv != SAR_OK) {
        /* a container that holds only a certificate */
    } else if (len == 132) {
        /* An ECC blob of 132 bytes holds X at offset 4 and Y at offset 68, and each value sits in
           the last 32 bytes of its 64-byte field. The written form is the same 64-byte X || Y as
           Sm2's .pub. */
        BYTE xy[64];
        memcpy(xy, blob + 4 + 32, 32);
        memcpy(xy + 32, blob + 68 + 32, 32);
        WriteFile(dir, name, ".shown.pub", xy, 64);
    }
    else
        WriteFile(dir, name, ".shown.pub", blob + 8, 256);
    /* Only a certificate that exports successfully is written, so a missing certificate leaves no
       .shown.cert file. */
    static BYTE cert[16384];
    len = sizeof(cert);
    if (SKF_ExportCertificate(con, sign, cert, &len) == SAR_OK)
        WriteFile(dir, name, ".shown.cert", cert, len);
    SKF_DisConnectDev(dev);
    return g_failures;
}

/* Prints one container name per line on stdout, for the shell script to compare. It also checks
   that a room one byte short is refused and reports the full size. */
static int Enum(const char* serial)
{
    HANDLE dev, app;
    Connect(serial, &dev, &app);
    char list[8192];
    ULONG size = 0;
    /* The size query first. When the list is longer than one byte, a room of size - 1 must be
       refused and small set to the full size. */
    EXPECT(SAR_OK, SKF_EnumContainer(app, NULL, &size));
    if (size > 1) {
        ULONG small = size - 1;
        EXPECT(SAR_BUFFER_TOO_SMALL, SKF_EnumContainer(app, list, &small));
        CHECK(small == size);
    }
    size = sizeof(list);
    EXPECT(SAR_OK, SKF_EnumContainer(app, list, &size));
    /* size > 0 keeps the loop from reading the buffer when nothing was written. The walk ends at
       the empty name that closes the list. */
    for (char* p = list; size > 0 && *p != 0; p += strlen(p) + 1)
        printf("%s\n", p);
    SKF_DisConnectDev(dev);
    return g_failures;
}


/* ---- the enveloped import: a pair made and encrypted here with OpenSSL ---- */

#include <openssl/ec.h>

/* Reads one DER header at *at: a tag, then a short or long length. For example, 30 81 9B gives k =
   1, len = 0x9B and head = 3. It returns 0 when the tag differs or the header runs past n. For a
   SEQUENCE (0x30), *at moves only past the header, so the next call reads the first item inside
   it; for any other tag it moves past the content as well. */
static size_t DerItem(const BYTE* der, size_t n, size_t* at, BYTE tag, const BYTE** value)
{
    if (*at + 2 > n || der[*at] != tag)
        return 0;
    size_t len = der[*at + 1], head = 2;
    if (len & 0x80) {
        size_t k = len & 0x7F;
        len = 0;
        for (size_t i = 0; i < k; ++i)
            len = (len << 8) | der[*at + 2 + i];
        head += k;
    }
    *value = der + *at + head;
    *at += head + (tag == 0x30 ? 0 : len);
    return len;
}

/* Right-aligns a DER INTEGER's magnitude into 32 bytes. */
static void Int32(const BYTE* v, size_t n, BYTE out[32])
{
    /* Drops leading zero bytes only while more than 32 remain. A 33-byte INTEGER such as 00 9C ...
       loses its sign byte, and a 31-byte one is padded with one zero on the left. */
    while (n > 32 && *v == 0) { ++v; --n; }
    memset(out, 0, 32);
    memcpy(out + 32 - n, v, n);
}

/* Builds an OpenSSL SM2 public key from the 64-byte X || Y. The result is NULL if the point is
   refused, and the caller frees it. */
static EVP_PKEY* Sm2Public(const BYTE xy[64])
{
    /* OpenSSL takes the point in uncompressed form: 0x04, then X, then Y, 65 bytes in all. */
    BYTE point[65];
    point[0] = 0x04;
    memcpy(point + 1, xy, 64);
    OSSL_PARAM_BLD* b = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(b, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
    OSSL_PARAM_BLD_push_octet_string(b, OSSL_PKEY_PARAM_PUB_KEY, point, 65);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(b);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(NULL, "SM2", NULL);
    EVP_PKEY* key = NULL;
    /* Both calls must succeed for the key to be kept. Otherwise NULL is returned, and WritePem's
       CHECK counts that. */
    if (EVP_PKEY_fromdata_init(ctx) != 1 || EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1)
        key = NULL;
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(b);
    return key;
}

/* Imports into an existing container an SM2 key pair made here with OpenSSL. The pair is encrypted
   to the container's signature public key, and the exchange key exported afterwards must equal the
   pair's public point. */
static int Envelope(const char* serial, const char* name)
{
    HANDLE dev, app, con;
    Connect(serial, &dev, &app);
    ULONG tries = 0;
    EXPECT(SAR_OK, SKF_VerifyPIN(app, 1, (LPSTR)kPin, &tries));
    EXPECT(SAR_OK, SKF_OpenContainer(app, (LPSTR)name, &con));
    ECCPUBLICKEYBLOB signPub;
    ULONG len = sizeof(signPub);
    /* The signature key (sign = 1) is the one the pair is encrypted to, so the token can decrypt
       the pair with its own private key. */
    EXPECT(SAR_OK, SKF_ExportPublicKey(con, 1, (BYTE*)&signPub, &len));
    BYTE signXY[64];
    /* Takes the low 32 bytes of each 64-byte coordinate field, giving the same 64-byte X || Y form
       that Sm2Public expects. */
    memcpy(signXY, signPub.XCoordinate + 32, 32);
    memcpy(signXY + 32, signPub.YCoordinate + 32, 32);

    /* The pair to import: X || Y || d, encrypted for the signature key. */
    EVP_PKEY* pair = EVP_PKEY_Q_keygen(NULL, NULL, "SM2");
    /* plain is 96 bytes: X (32), Y (32) and the private scalar d (32). point is the pair's public
       key in 65-byte uncompressed form. */
    BYTE point[65], plain[96];
    size_t pointLen = 0;
    BIGNUM* d = NULL;
    CHECK(pair != NULL && EVP_PKEY_get_octet_string_param(pair, OSSL_PKEY_PARAM_PUB_KEY, point, 65, &pointLen) == 1);
    CHECK(EVP_PKEY_get_bn_param(pair, OSSL_PKEY_PARAM_PRIV_KEY, &d) == 1);
    /* point + 1 skips the 0x04 prefix, so plain starts with X and Y. */
    memcpy(plain, point + 1, 64);
    /* BN_bn2binpad pads d on the left to exactly 32 bytes, so a scalar with leading zero bytes
       still takes its full width. */
    BN_bn2binpad(d, plain + 64, 32);
    /* The encryption is to the container's signature public key, read back from the token just
       above. */
    EVP_PKEY* recipient = Sm2Public(signXY);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(recipient, NULL);
    BYTE der[512];
    size_t derLen = sizeof(der);
    /* OpenSSL's SM2 encryption writes DER: a SEQUENCE of two INTEGERs (the point's x and y), an
       OCTET STRING hash and an OCTET STRING with the ciphertext. The DerItem calls below take it
       apart in that order. */
    CHECK(EVP_PKEY_encrypt_init(ctx) == 1 && EVP_PKEY_encrypt(ctx, der, &derLen, plain, 96) == 1);
    size_t at = 0;
    const BYTE *seq, *x, *y, *h, *c2;
    /* Steps into the SEQUENCE. DerItem does not skip a SEQUENCE's content, so the next call starts
       at its first INTEGER. */
    DerItem(der, derLen, &at, 0x30, &seq);
    /* Each INTEGER may be 33 bytes when its top bit is set, because of the DER sign byte, or
       shorter than 32 when it has leading zeros. Int32 evens out both. */
    size_t xl = DerItem(der, derLen, &at, 0x02, &x), yl = DerItem(der, derLen, &at, 0x02, &y);
    size_t hl = DerItem(der, derLen, &at, 0x04, &h), cl = DerItem(der, derLen, &at, 0x04, &c2);
    /* The hash is 32 bytes for SM3, and the ciphertext length equals the 96-byte plaintext. */
    CHECK(hl == 32 && cl == 96 && xl <= 33 && yl <= 33);

    /* calloc zeroes the struct, including the unused leading halves of every 64-byte coordinate
       field and cbEncryptedPriKey. The 96 extra bytes give Cipher room beyond its declared single
       byte. */
    ENVELOPEDKEYBLOB* env = calloc(1, sizeof(ENVELOPEDKEYBLOB) + 96);
    env->Version = 1;
    /* A zero symmetric algorithm. The pair travels inside the ECC ciphertext, and no symmetric key
       is included. */
    env->ulSymmAlgID = 0;
    env->ulBits = 256;
    env->PubKey.BitLen = 256;
    /* PubKey holds the imported pair's public point in the low 32 bytes of each field, as in every
       other ECC blob here. */
    memcpy(env->PubKey.XCoordinate + 32, point + 1, 32);
    memcpy(env->PubKey.YCoordinate + 32, point + 33, 32);
    /* The ciphertext's point goes into the cipher blob in the same right-aligned form. */
    Int32(x, xl, env->ECCCipherBlob.XCoordinate + 32);
    Int32(y, yl, env->ECCCipherBlob.YCoordinate + 32);
    memcpy(env->ECCCipherBlob.HASH, h, 32);
    /* CipherLen tells the provider how far the ciphertext runs past the struct's declared end. */
    env->ECCCipherBlob.CipherLen = 96;
    memcpy(env->ECCCipherBlob.Cipher, c2, 96);
    /* Import must succeed before the exchange key can be read back below. */
    EXPECT(SAR_OK, SKF_ImportECCKeyPair(con, env));

    ECCPUBLICKEYBLOB xpub;
    len = sizeof(xpub);
    /* sign = 0 selects the exchange key, where the imported pair should now be. */
    EXPECT(SAR_OK, SKF_ExportPublicKey(con, 0, (BYTE*)&xpub, &len));
    /* On a mismatch, the whole 132-byte blob and the expected X || Y are printed in hex, to show
       which half differs. */
    if (memcmp(xpub.XCoordinate + 32, point + 1, 32) != 0 || memcmp(xpub.YCoordinate + 32, point + 33, 32) != 0) {
        fprintf(stderr, "exchange key after import:");
        for (int i = 0; i < 132; ++i)
            fprintf(stderr, "%02X", ((BYTE*)&xpub)[i]);
        fprintf(stderr, "\nexpected X:");
        for (int i = 0; i < 64; ++i)
            fprintf(stderr, "%02X", point[1 + i]);
        fprintf(stderr, "\n");
        ++g_failures;
    }

    SKF_DisConnectDev(dev);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(recipient);
    EVP_PKEY_free(pair);
    BN_clear_free(d);
    free(env);
    return g_failures;
}

/* The public key as PEM and the signature as DER, for the openssl tool. */
static void WritePem(const char* dir, const char* name, EVP_PKEY* key)
{
    /* Writes dir/name.pub.pem with the same naming scheme as WriteFile. */
    char path[512];
    snprintf(path, sizeof(path), "%s/%s.pub.pem", dir, name);
    FILE* f = fopen(path, "w");
    /* The && chain stops at the first false operand, so PEM_write_PUBKEY is reached only with an
       open file and a key. A NULL key from Sm2Public or WriteRsaPem is therefore counted here. */
    CHECK(f != NULL && key != NULL && PEM_write_PUBKEY(f, key) == 1);
    if (f != NULL)
        fclose(f);
}

/* Writes the SM2 public key as PEM and the 64-byte r || s signature as a DER ECDSA-Sig-Value, the
   two forms the openssl tool reads. */
static void WriteSm2Pem(const char* dir, const char* name, const BYTE xy[64], const BYTE rs[64])
{
    EVP_PKEY* key = Sm2Public(xy);
    WritePem(dir, name, key);
    EVP_PKEY_free(key);
    /* ECDSA_SIG_set0 takes over both BIGNUMs, so ECDSA_SIG_free below releases them along with the
       signature. */
    ECDSA_SIG* sig = ECDSA_SIG_new();
    ECDSA_SIG_set0(sig, BN_bin2bn(rs, 32, NULL), BN_bin2bn(rs + 32, 32, NULL));
    /* Two 32-byte integers encode to at most 2 × 35 + 2 = 72 bytes, so 128 bytes of room is
       enough. */
    BYTE der[128], *p = der;
    /* i2d_ECDSA_SIG advances p past what it writes. der still points at the start, which is why
       der is what goes to the file. */
    int n = i2d_ECDSA_SIG(sig, &p);
    CHECK(n > 0);
    WriteFile(dir, name, ".sig.der", der, (size_t)n);
    ECDSA_SIG_free(sig);
}

/* Builds an RSA public key from the modulus and writes it as PEM for the openssl tool. */
static void WriteRsaPem(const char* dir, const char* name, const BYTE modulus[256])
{
    OSSL_PARAM_BLD* b = OSSL_PARAM_BLD_new();
    BIGNUM* n = BN_bin2bn(modulus, 256, NULL);
    BIGNUM* e = BN_new();
    /* The exponent is fixed at 65537, the value Rsa checked in the generated key's PublicExponent. */
    BN_set_word(e, 65537);
    OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_E, e);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(b);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(NULL, "RSA", NULL);
    EVP_PKEY* key = NULL;
    CHECK(EVP_PKEY_fromdata_init(ctx) == 1 && EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) == 1);
    WritePem(dir, name, key);
    EVP_PKEY_free(key);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(b);
    BN_free(n);
    BN_free(e);
}

/* ---- the handle table under misuse ---- */

static int Misuse(const char* serial)
{
    /* Checks that each function refuses handles of the wrong kind, NULL outputs, short buffers and
       over-long names, and that closed or deleted handles stay refused even once a new object
       exists. */
    HANDLE dev, app, con, hash, other;
    Connect(serial, &dev, &app);
    ULONG tries = 0, size = 0, type = 0;
    EXPECT(SAR_OK, SKF_VerifyPIN(app, 1, (LPSTR)kPin, &tries));
    EXPECT(SAR_OK, SKF_CreateContainer(app, "misuse", &con));
    EXPECT(SAR_OK, SKF_DigestInit(dev, SGD_SM3, NULL, NULL, 0, &hash));
    BYTE data[32] = {1}, buf[512];
    ECCSIGNATUREBLOB sig;
    ECCPUBLICKEYBLOB pub;
    DEVINFO info;
    /* A value the provider never issued, to stand for an arbitrary pointer-sized handle. */
    HANDLE junk = (HANDLE)(uintptr_t)0x12345678;
    /* NULL, the unissued value and one live handle of each kind. Each function is called with
       every entry except the one kind it takes. */
    HANDLE kinds[] = {NULL, junk, dev, app, con, hash};
    /* Each row names the one kind the function takes. */
    for (int i = 0; i < 6; ++i) {
        /* For example, when h is app, SKF_GetDevInfo, SKF_GetContainerType and SKF_DigestUpdate
           must all answer SAR_INVALIDHANDLEERR. */
        HANDLE h = kinds[i];
        if (h != dev) {
            EXPECT(SAR_INVALIDHANDLEERR, SKF_GetDevInfo(h, &info));
            EXPECT(SAR_INVALIDHANDLEERR, SKF_OpenApplication(h, "Zandoria App", &other));
            EXPECT(SAR_INVALIDHANDLEERR, SKF_GenRandom(h, buf, 8));
            EXPECT(SAR_INVALIDHANDLEERR, SKF_ECCVerify(h, &pub, data, 32, &sig));
            EXPECT(SAR_INVALIDHANDLEERR, SKF_DigestInit(h, SGD_SM3, NULL, NULL, 0, &other));
        }
        if (h != app) {
            size = sizeof(buf);
            EXPECT(SAR_INVALIDHANDLEERR, SKF_EnumContainer(h, (LPSTR)buf, &size));
            EXPECT(SAR_INVALIDHANDLEERR, SKF_VerifyPIN(h, 1, (LPSTR)kPin, &tries));
            EXPECT(SAR_INVALIDHANDLEERR, SKF_CreateContainer(h, "x", &other));
        }
        if (h != con) {
            EXPECT(SAR_INVALIDHANDLEERR, SKF_GetContainerType(h, &type));
            EXPECT(SAR_INVALIDHANDLEERR, SKF_ECCSignData(h, data, 32, &sig));
            size = sizeof(buf);
            EXPECT(SAR_INVALIDHANDLEERR, SKF_ExportPublicKey(h, 1, buf, &size));
        }
        if (h != hash) {
            EXPECT(SAR_INVALIDHANDLEERR, SKF_DigestUpdate(h, data, 32));
            size = sizeof(buf);
            EXPECT(SAR_INVALIDHANDLEERR, SKF_DigestFinal(h, buf, &size));
        }
    }
    /* Null outputs, short buffers, over-long names. */
    EXPECT(SAR_INVALIDPARAMERR, SKF_EnumDev(1, NULL, NULL));
    /* A NULL device name is refused. Together with the NULL size pointers around it, this shows
       output and input pointers are checked before any work. */
    EXPECT(SAR_INVALIDPARAMERR, SKF_ConnectDev(NULL, &other));
    EXPECT(SAR_INVALIDPARAMERR, SKF_GetContainerType(con, NULL));
    EXPECT(SAR_INVALIDPARAMERR, SKF_ExportPublicKey(con, 1, buf, NULL));
    EXPECT(SAR_INVALIDPARAMERR, SKF_DigestFinal(hash, buf, NULL));
    EXPECT(SAR_INVALIDPARAMERR, SKF_EnumApplication(dev, (LPSTR)buf, NULL));
    size = 0;
    /* EnumDev with 0 lists differently from the 1 used elsewhere. The test expects a length of
       2323, and a room one less is refused with the length written back. */
    EXPECT(SAR_OK, SKF_EnumDev(0, NULL, &size));
    CHECK(size == 2323);
    size = 2322;
    static char big[4096];
    EXPECT(SAR_BUFFER_TOO_SMALL, SKF_EnumDev(0, big, &size));
    CHECK(size == 2323);
    /* 13 is one short of the 14-byte application list that Connect checked, and 31 is one short of
       the 32-byte digest. Each refusal writes the needed size back. */
    size = 13;
    EXPECT(SAR_BUFFER_TOO_SMALL, SKF_EnumApplication(dev, (LPSTR)buf, &size));
    CHECK(size == 14);
    size = 31;
    EXPECT(SAR_BUFFER_TOO_SMALL, SKF_DigestFinal(hash, buf, &size));
    CHECK(size == 32);
    /* The misuse container has no key pair yet, so export reports the key as not found. */
    EXPECT(SAR_KEYNOTFOUNTERR, SKF_ExportPublicKey(con, 1, NULL, &size));
    /* A 65-character container name is refused. name65 holds 65 'n' characters and a terminator. */
    char name65[66];
    memset(name65, 'n', 65);
    name65[65] = 0;
    EXPECT(SAR_INVALIDPARAMERR, SKF_CreateContainer(app, name65, &other));
    /* A 600-character device name, built in the static big buffer, is refused by ConnectDev. */
    memset(big, 'd', 600);
    big[600] = 0;
    EXPECT(SAR_INVALIDPARAMERR, SKF_ConnectDev(big, &other));
    /* 0x99 is no known digest identifier, so DigestInit refuses it. */
    EXPECT(SAR_INVALIDPARAMERR, SKF_DigestInit(dev, 0x99, NULL, NULL, 0, &other));
    /* Encryption is answered as not supported even with a NULL handle, so this answer comes before
       any handle check. */
    EXPECT(SAR_NOTSUPPORTYETERR, SKF_Encrypt(NULL, data, 32, buf, &size));
    EXPECT(SAR_NOTSUPPORTYETERR, SKF_CreateFile(app, "f", 10, 0, 0));
    ULONG max = 0, left = 0;
    BOOL def = 0;
    /* For GetPINInfo, an unsupported PIN type 0 comes back as an invalid handle, not as not
       supported. */
    EXPECT(SAR_INVALIDHANDLEERR, SKF_GetPINInfo(app, 0, &max, &left, &def));
    EXPECT(SAR_INVALIDPARAMERR, SKF_GetPINInfo(app, 1, &max, NULL, &def));
    /* Hash identifier 2 (SHA-1) is refused for an ECC signature, and so is a NULL signature
       output. */
    EXPECT(SAR_INVALIDPARAMERR, SKF_ECCSignDataEx(con, 2, data, 32, &sig));
    EXPECT(SAR_INVALIDPARAMERR, SKF_ECCSignData(con, data, 32, NULL));
    size = sizeof(buf);
    /* The container has no RSA key, so signing with RSA reports the key as not found. */
    EXPECT(SAR_KEYNOTFOUNTERR, SKF_RSASignData(con, data, 32, buf, &size));
    RSAPUBLICKEYBLOB rsa;
    memset(&rsa, 0, sizeof(rsa));
    /* A key length of 1000 bits is refused by both RSA verify forms. The Ex form is given 3 as an
       identifier, which is refused as well. */
    rsa.BitLen = 1000;
    EXPECT(SAR_INVALIDPARAMERR, SKF_RSAVerify(dev, &rsa, data, 32, buf, 128));
    EXPECT(SAR_INVALIDPARAMERR, SKF_RSAVerifyEx(dev, 3, &rsa, data, 32, buf, 128));
    /* 0x00020100 differs from SGD_SM2_1 and is refused for key generation, as is an RSA length of
       1536 bits. */
    EXPECT(SAR_INVALIDPARAMERR, SKF_GenECCKeyPair(con, 0x00020100, &pub));
    EXPECT(SAR_INVALIDPARAMERR, SKF_GenRSAKeyPair(con, 1536, &rsa));
    HANDLE sm3;
    /* A public key given without a user ID (NULL, 0) is refused for SM3, since Z needs both. */
    EXPECT(SAR_INVALIDPARAMERR, SKF_DigestInit(dev, SGD_SM3, &pub, NULL, 0, &sm3));
    /* The administrator PIN is refused here too, after all the checks above, as it was in Pin. */
    EXPECT(SAR_NOTSUPPORTYETERR, SKF_VerifyPIN(app, 0, (LPSTR)kPin, &tries));

    /* Handles that outlived what they stood for. Each row closes or changes
     * what `stale` stands for and opens something new (which the heap may
     * place where the old record was); the stale handle is then refused by
     * every function of its kind and never reaches the new object. */
    HANDLE stale, fresh, keep;
    ECCPUBLICKEYBLOB pubA, pubB, now;
    RSAPUBLICKEYBLOB rsaPub;
    ULONG len = 0;
    /* a closed SM2 container, then an RSA one */
    EXPECT(SAR_OK, SKF_CreateContainer(app, "reuse-sm2", &stale));
    /* Generating a key pair first makes sure the closed container had a real key before its handle
       went stale. */
    EXPECT(SAR_OK, SKF_GenECCKeyPair(stale, SGD_SM2_1, &pubA));
    /* After this close, the handle value stale must stay refused even when a new object could
       reuse its memory. */
    EXPECT(SAR_OK, SKF_CloseContainer(stale));
    /* The RSA container made next is a different kind from the closed SM2 one. A stale handle that
       reached it would show in the RSA sign call below. */
    EXPECT(SAR_OK, SKF_CreateContainer(app, "reuse-rsa", &fresh));
    EXPECT(SAR_OK, SKF_GenRSAKeyPair(fresh, 1024, &rsaPub));
    /* A new handle must have a different value from the closed one. */
    CHECK(stale != fresh);
    EXPECT(SAR_INVALIDHANDLEERR, SKF_GetContainerType(stale, &type));
    size = sizeof(buf);
    EXPECT(SAR_INVALIDHANDLEERR, SKF_RSASignData(stale, data, 32, buf, &size));
    EXPECT(SAR_INVALIDHANDLEERR, SKF_ECCSignData(stale, data, 32, &sig));
    size = sizeof(buf);
    EXPECT(SAR_INVALIDHANDLEERR, SKF_ExportPublicKey(stale, 1, buf, &size));
    /* Closing an already closed container is itself refused. */
    EXPECT(SAR_INVALIDHANDLEERR, SKF_CloseContainer(stale));
    /* a closed SHA-1 digest, then a SHA-256 one */
    EXPECT(SAR_OK, SKF_DigestInit(dev, SGD_SHA1, NULL, NULL, 0, &stale));
    /* After closing, a digest of a different algorithm is opened. The stale SHA-1 handle must be
       refused while the SHA-256 one still finishes with 32 bytes. */
    EXPECT(SAR_OK, SKF_CloseHandle(stale));
    EXPECT(SAR_OK, SKF_DigestInit(dev, SGD_SHA256, NULL, NULL, 0, &keep));
    /* The new digest handle must differ in value from the closed one. */
    CHECK(stale != keep);
    EXPECT(SAR_INVALIDHANDLEERR, SKF_DigestUpdate(stale, data, 32));
    size = sizeof(buf);
    EXPECT(SAR_INVALIDHANDLEERR, SKF_DigestFinal(stale, buf, &size));
    size = sizeof(buf);
    /* The live handle still finishes normally and gives 32 bytes for SHA-256. */
    EXPECT(SAR_OK, SKF_DigestFinal(keep, buf, &size));
    CHECK(size == 32);
    EXPECT(SAR_OK, SKF_CloseHandle(keep));
    /* many opens and closes: no value comes back */
    HANDLE seen[64];
    /* Counts pairs of equal handle values among the 64 opens, each compared with all earlier ones.
       Any value issued twice after a close makes the count non-zero. */
    int repeated = 0;
    /* Alternates SHA-256 (even i) and SHA-1 (odd i), and closes each handle before the next open. */
    for (int i = 0; i < 64; ++i) {
        EXPECT(SAR_OK, SKF_DigestInit(dev, i % 2 ? SGD_SHA1 : SGD_SHA256, NULL, NULL, 0, &seen[i]));
        for (int j = 0; j < i; ++j)
            repeated += seen[j] == seen[i];
        EXPECT(SAR_OK, SKF_CloseHandle(seen[i]));
    }
    /* No handle value may appear twice, even though every handle is closed before the next open. */
    CHECK(repeated == 0);
    /* a deleted container whose key slot went to the next key pair */
    EXPECT(SAR_OK, SKF_CreateContainer(app, "stale-a", &stale));
    /* The key pair and a signature show the container works before it is deleted. */
    EXPECT(SAR_OK, SKF_GenECCKeyPair(stale, SGD_SM2_1, &pubA));
    EXPECT(SAR_OK, SKF_ECCSignData(stale, data, 32, &sig));
    /* Deleting by name while the handle is still open makes the handle stale. Its key slot is then
       given to stale-b's key pair. */
    EXPECT(SAR_OK, SKF_DeleteContainer(app, "stale-a"));
    EXPECT(SAR_OK, SKF_CreateContainer(app, "stale-b", &fresh));
    EXPECT(SAR_OK, SKF_GenECCKeyPair(fresh, SGD_SM2_1, &pubB));
    /* Every call on the stale handle is refused, so none of them can sign with or read stale-b's
       key in the reused slot. */
    EXPECT(SAR_INVALIDHANDLEERR, SKF_ECCSignData(stale, data, 32, &sig));
    size = sizeof(buf);
    EXPECT(SAR_INVALIDHANDLEERR, SKF_ExportPublicKey(stale, 1, buf, &size));
    EXPECT(SAR_INVALIDHANDLEERR, SKF_GetContainerType(stale, &type));
    EXPECT(SAR_INVALIDHANDLEERR, SKF_ExportCertificate(stale, 1, buf, &size));
    EXPECT(SAR_INVALIDHANDLEERR, SKF_GenECCKeyPair(stale, SGD_SM2_1, &now));
    /* Closing the stale handle is still accepted, so the handle can be released after its
       container is gone. */
    EXPECT(SAR_OK, SKF_CloseContainer(stale));
    /* creating a name that exists changes nothing: its key pair stays */
    EXPECT(SAR_FAIL, SKF_CreateContainer(app, "stale-b", &other));
    /* A failed create must leave the output handle NULL. The existing stale-b must keep the key
       pair from before, which the export and the signature below confirm. */
    CHECK(other == NULL);
    EXPECT(SAR_OK, SKF_OpenContainer(app, "stale-b", &keep));
    len = sizeof(now);
    EXPECT(SAR_OK, SKF_ExportPublicKey(keep, 1, (BYTE*)&now, &len));
    CHECK(memcmp(&now, &pubB, sizeof(now)) == 0);
    EXPECT(SAR_OK, SKF_ECCSignData(keep, data, 32, &sig));
    EXPECT(SAR_OK, SKF_ECCVerify(dev, &pubB, data, 32, &sig));
    EXPECT(SAR_OK, SKF_CloseContainer(keep));
    /* a signature of the other algorithm is refused before the token */
    struct { HANDLE con; int rsa, ex; } kinds2[] = {{fresh, 1, 0}, {fresh, 1, 1}, {NULL, 0, 0}, {NULL, 0, 1}};
    /* rsaCon is opened here because the table's NULL entries cannot name it at initialisation. The
       loop swaps it in for them. */
    HANDLE rsaCon = NULL;
    EXPECT(SAR_OK, SKF_OpenContainer(app, "reuse-rsa", &rsaCon));
    for (int i = 0; i < 4; ++i) {
        /* Rows 0 and 1 use RSA signing on the SM2 container fresh. Rows 2 and 3 use SM2 signing on
           the RSA container. */
        HANDLE h = kinds2[i].con != NULL ? kinds2[i].con : rsaCon;
        size = sizeof(buf);
        /* Picks the plain or Ex form of the chosen algorithm. All four rows must give
           SAR_KEYINFOTYPEERR. */
        ULONG got = kinds2[i].rsa ? (kinds2[i].ex ? SKF_RSASignDataEx(h, SGD_SHA256, data, 32, buf, &size)
                                                  : SKF_RSASignData(h, data, 32, buf, &size))
                                  : (kinds2[i].ex ? SKF_ECCSignDataEx(h, SGD_SM3, data, 32, &sig)
                                                  : SKF_ECCSignData(h, data, 32, &sig));
        /* Each row is checked by hand rather than with EXPECT, so the message names the row. */
        if (got != SAR_KEYINFOTYPEERR) {
            fprintf(stderr, "key type row %d gave 0x%08X\n", i, got);
            ++g_failures;
        }
    }
    EXPECT(SAR_OK, SKF_CloseContainer(rsaCon));
    EXPECT(SAR_OK, SKF_CloseContainer(fresh));

    /* Closing: twice, and the parent before the child. */
    HANDLE hash2;
    /* A second digest opened before the closes below. It shows that closing the application leaves
       the device's digests alone and that disconnecting ends them. */
    EXPECT(SAR_OK, SKF_DigestInit(dev, SGD_SHA256, NULL, NULL, 0, &hash2));
    /* The first close succeeds; a second close of the same handle and any later use of it are
       refused. */
    EXPECT(SAR_OK, SKF_CloseHandle(hash));
    EXPECT(SAR_INVALIDHANDLEERR, SKF_CloseHandle(hash));
    EXPECT(SAR_INVALIDHANDLEERR, SKF_DigestUpdate(hash, data, 32));
    /* Closing the application also ends the container opened under it, so con is refused
       afterwards. */
    EXPECT(SAR_OK, SKF_CloseApplication(app));
    EXPECT(SAR_INVALIDHANDLEERR, SKF_GetContainerType(con, &type));
    EXPECT(SAR_INVALIDHANDLEERR, SKF_CloseContainer(con));
    EXPECT(SAR_INVALIDHANDLEERR, SKF_CloseApplication(app));
    /* hash2 belongs to the device, not to the application, so it still works after the application
       is closed. */
    EXPECT(SAR_OK, SKF_DigestUpdate(hash2, data, 32));
    /* Disconnecting ends the device's digest handle hash2 as well. */
    EXPECT(SAR_OK, SKF_DisConnectDev(dev));
    EXPECT(SAR_INVALIDHANDLEERR, SKF_DigestUpdate(hash2, data, 32));
    EXPECT(SAR_INVALIDHANDLEERR, SKF_DisConnectDev(dev));
    /* A disconnected device handle is refused by the generic CloseHandle as well. */
    EXPECT(SAR_INVALIDHANDLEERR, SKF_CloseHandle(dev));
    return g_failures;
}

/* The token of a connected handle is pulled out (by the given command) and
 * plugged back: the handle stays, its operations fail until then. */
static int Removed(const char* serial, const char* unplug, const char* plug)
{
    /* unplug and plug are shell commands run with system(). Each must exit with 0, or a failure is
       counted. */
    HANDLE dev, app;
    Connect(serial, &dev, &app);
    DEVINFO info;
    /* state starts at 9, which is neither 0 nor 1, so an unwritten value cannot pass the checks
       below. */
    ULONG tries = 0, state = 9, size = 0;
    char names[4096];
    EXPECT(SAR_OK, SKF_GetDevInfo(dev, &info));
    size = sizeof(names);
    EXPECT(SAR_OK, SKF_EnumDev(1, names, &size));
    /* While the token is absent, GetDevInfo and EnumApplication fail with SAR_FAIL, and VerifyPIN
       reports the device removed. */
    CHECK(system(unplug) == 0);
    EXPECT(SAR_FAIL, SKF_GetDevInfo(dev, &info));
    EXPECT(0x0A000023u, SKF_VerifyPIN(app, 1, (LPSTR)kPin, &tries));
    size = sizeof(names);
    EXPECT(SAR_FAIL, SKF_EnumApplication(dev, names, &size));
    /* GetDevState takes the name Connect saved, not the handle. It reports 0 while the token is
       out and 1 once it is back. */
    EXPECT(SAR_OK, SKF_GetDevState(g_deviceName, &state));
    CHECK(state == 0);
    CHECK(system(plug) == 0);
    EXPECT(SAR_OK, SKF_GetDevState(g_deviceName, &state));
    CHECK(state == 1);
    /* The same device and application handles work again after the token is plugged back, without
       a new connect. */
    EXPECT(SAR_OK, SKF_GetDevInfo(dev, &info));
    EXPECT(SAR_OK, SKF_VerifyPIN(app, 1, (LPSTR)kPin, &tries));
    EXPECT(SAR_OK, SKF_DisConnectDev(dev));
    return g_failures;
}

/* The token of a container handle gives its slot to another token (by the
 * given command), which then makes a key pair in the same key slot: the old
 * handle reports the device removed and signs nothing. */
static int Swapped(const char* serial, const char* other, const char* swap)
{
    /* serial is the first token, other the serial of the token that takes its slot, and swap the
       shell command that makes the change. */
    HANDLE dev, app, con, dev2, app2, con2;
    Connect(serial, &dev, &app);
    ULONG tries = 0, type = 0, size = 0;
    EXPECT(SAR_OK, SKF_VerifyPIN(app, 1, (LPSTR)kPin, &tries));
    EXPECT(SAR_OK, SKF_CreateContainer(app, "swap", &con));
    ECCPUBLICKEYBLOB pub, pub2;
    EXPECT(SAR_OK, SKF_GenECCKeyPair(con, SGD_SM2_1, &pub));
    BYTE data[32] = {7}, buf[512];
    ECCSIGNATUREBLOB sig;
    EXPECT(SAR_OK, SKF_ECCSignData(con, data, 32, &sig));
    /* Once the command runs, the second token is connected and makes a key pair in a container of
       the same name, which the comment above has going into the same key slot. */
    CHECK(system(swap) == 0);
    /* Connect overwrites g_deviceName with the second token's name. */
    Connect(other, &dev2, &app2);
    EXPECT(SAR_OK, SKF_VerifyPIN(app2, 1, (LPSTR)kPin, &tries));
    EXPECT(SAR_OK, SKF_CreateContainer(app2, "swap", &con2));
    EXPECT(SAR_OK, SKF_GenECCKeyPair(con2, SGD_SM2_1, &pub2));
    /* All three calls on the old container handle report the device removed. None of them may
       reach the new token's key. */
    EXPECT(SAR_DEVICE_REMOVED, SKF_ECCSignData(con, data, 32, &sig));
    size = sizeof(buf);
    EXPECT(SAR_DEVICE_REMOVED, SKF_ExportPublicKey(con, 1, buf, &size));
    EXPECT(SAR_DEVICE_REMOVED, SKF_GetContainerType(con, &type));
    /* The new token's container signs, and its signature verifies against its own public key. */
    EXPECT(SAR_OK, SKF_ECCSignData(con2, data, 32, &sig));
    EXPECT(SAR_OK, SKF_ECCVerify(dev2, &pub2, data, 32, &sig));
    SKF_DisConnectDev(dev2);
    return g_failures;
}

/* Another process deletes the container of an open handle and makes a new
 * key pair (in the freed key slot): this process's handle, whose keys are
 * also in its own object cache, signs nothing. */
static int Redo(const char* serial, const char* name)
{
    /* Run as a child of Elsewhere. It deletes the named container and creates elsewhere-new with a
       fresh key pair, in this process's own session. */
    HANDLE dev, app, con;
    Connect(serial, &dev, &app);
    ULONG tries = 0;
    ECCPUBLICKEYBLOB pub;
    EXPECT(SAR_OK, SKF_VerifyPIN(app, 1, (LPSTR)kPin, &tries));
    /* The delete frees the container's key slot, so the key pair generated next can take it. */
    EXPECT(SAR_OK, SKF_DeleteContainer(app, (LPSTR)name));
    EXPECT(SAR_OK, SKF_CreateContainer(app, "elsewhere-new", &con));
    EXPECT(SAR_OK, SKF_GenECCKeyPair(con, SGD_SM2_1, &pub));
    EXPECT(SAR_OK, SKF_DisConnectDev(dev));
    return g_failures;
}

/* self is argv[0], passed so that this same binary can be run as the redo child. */
static int Elsewhere(const char* self, const char* serial)
{
    HANDLE dev, app, con;
    Connect(serial, &dev, &app);
    ULONG tries = 0, size = 0;
    ECCPUBLICKEYBLOB pub;
    ECCSIGNATUREBLOB sig;
    BYTE data[32] = {9}, buf[512];
    EXPECT(SAR_OK, SKF_VerifyPIN(app, 1, (LPSTR)kPin, &tries));
    EXPECT(SAR_OK, SKF_CreateContainer(app, "elsewhere", &con));
    EXPECT(SAR_OK, SKF_GenECCKeyPair(con, SGD_SM2_1, &pub));
    EXPECT(SAR_OK, SKF_ECCSignData(con, data, 32, &sig));
    char command[1024];
    /* The path is wrapped in single quotes so a path with spaces reaches the shell as one word. */
    snprintf(command, sizeof(command), "'%s' redo %s elsewhere", self, serial);
    CHECK(system(command) == 0);
    /* After the child has deleted the container and reused its key slot, this process's handle
       must be refused, even though its keys are also cached here. */
    EXPECT(SAR_INVALIDHANDLEERR, SKF_ECCSignData(con, data, 32, &sig));
    size = sizeof(buf);
    EXPECT(SAR_INVALIDHANDLEERR, SKF_ExportPublicKey(con, 1, buf, &size));
    EXPECT(SAR_OK, SKF_DisConnectDev(dev));
    return g_failures;
}

/* A signature the token refuses for its data is the answer: it is not
 * signed again after a fresh login, which (with no PIN kept for the slot)
 * would ask the user for the PIN over a data error. */
static int Relogin(const char* serial)
{
    /* Logs in, makes the token forget the PIN for the slot, then asks for a signature the token
       must refuse. The failure must come back at once, with no new login that would prompt for a
       PIN. */
    HANDLE dev, app, con;
    Connect(serial, &dev, &app);
    ULONG tries = 0, size = 0;
    /* The slot number is read from the third whitespace-separated word of the device name.
       Anything other than three fields counts as a failure. */
    unsigned slot = 0;
    char word1[64], word2[64];
    CHECK(sscanf(g_deviceName, "%63s %63s %u", word1, word2, &slot) == 3);
    EXPECT(SAR_OK, SKF_VerifyPIN(app, 1, (LPSTR)kPin, &tries));
    EXPECT(SAR_OK, SKF_CreateContainer(app, "relogin", &con));
    RSAPUBLICKEYBLOB pub;
    /* A 1024-bit key has a 128-byte modulus, so the 200 bytes of data below are too long for it to
       sign. */
    EXPECT(SAR_OK, SKF_GenRSAKeyPair(con, 1024, &pub));
    BYTE data[200], sig[256];
    memset(data, 0x5A, sizeof(data));
    /* Calls the token core to forget the kept PIN for this slot, using the parameter value the
       core takes for that. A non-zero return counts as a failure. */
    CHECK(KavixT_ManTokenParam(slot, 417, NULL) == 0);
    size = sizeof(sig);
    /* The result must be SAR_FAIL, the token's refusal of the data, and not a login or PIN error. */
    EXPECT(SAR_FAIL, SKF_RSASignData(con, data, sizeof(data), sig, &size));
    EXPECT(SAR_OK, SKF_CloseContainer(con));
    EXPECT(SAR_OK, SKF_DisConnectDev(dev));
    return g_failures;
}

/* Several threads on one device: containers opened and closed (each a load
 * of the PKCS#11 provider), digests, signatures and verifications at once. */
#include <pthread.h>

/* One thread's inputs and its own failure count. Each thread writes only its own job, so no
   counter is shared between threads. */
struct ThreadJob {
    HANDLE dev, app;
    const char* name;
    /* Counts rounds that failed. Threads count here rather than through EXPECT or CHECK, which
       update the global counter. */
    int failures;
};

/* Four rounds, each opening the named container, exporting its key, hashing with Z, signing,
   verifying and closing. Any failed call marks the round as failed. */
static void* ThreadBody(void* arg)
{
    struct ThreadJob* job = (struct ThreadJob*)arg;
    /* Each round opens and closes the container again, so the loads and unloads also run at the
       same time as other threads' work. */
    for (int i = 0; i < 4; ++i) {
        /* Both start as NULL, so only handles that were actually set are closed below. */
        HANDLE con = NULL, hash = NULL;
        ECCPUBLICKEYBLOB pub;
        ECCSIGNATUREBLOB sig;
        BYTE e[32];
        ULONG len = sizeof(pub), elen = sizeof(e);
        /* The && chain stops at the first call that does not succeed, so the later calls are
           skipped and the round is marked failed. */
        int ok = SKF_OpenContainer(job->app, (LPSTR)job->name, &con) == SAR_OK &&
                 SKF_ExportPublicKey(con, 1, (BYTE*)&pub, &len) == SAR_OK &&
                 SKF_DigestInit(job->dev, SGD_SM3, &pub, (unsigned char*)kDefaultId, 16, &hash) == SAR_OK &&
                 SKF_Digest(hash, (BYTE*)kMessage, (ULONG)strlen(kMessage), e, &elen) == SAR_OK &&
                 SKF_ECCSignData(con, e, 32, &sig) == SAR_OK &&
                 SKF_ECCVerify(job->dev, &pub, (BYTE*)kMessage, (ULONG)strlen(kMessage), &sig) == SAR_OK;
        /* Cleanup runs whether or not the chain succeeded, and a failed close fails the round as
           well. */
        if (hash != NULL && SKF_CloseHandle(hash) != SAR_OK)
            ok = 0;
        if (con != NULL && SKF_CloseContainer(con) != SAR_OK)
            ok = 0;
        if (!ok)
            ++job->failures;
    }
    return NULL;
}

/* All threads share the one device and application handles, and a single PIN login is done before
   they start. */
static int Threads(const char* serial, const char* name)
{
    HANDLE dev, app;
    Connect(serial, &dev, &app);
    ULONG tries = 0;
    EXPECT(SAR_OK, SKF_VerifyPIN(app, 1, (LPSTR)kPin, &tries));
    pthread_t threads[4];
    struct ThreadJob jobs[4];
    /* Each thread gets its own ThreadJob, so the failure counts do not need locking. */
    for (int i = 0; i < 4; ++i) {
        jobs[i].dev = dev;
        jobs[i].app = app;
        jobs[i].name = name;
        jobs[i].failures = 0;
        /* A thread that fails to start is counted, but it is still joined below. */
        CHECK(pthread_create(&threads[i], NULL, ThreadBody, &jobs[i]) == 0);
    }
    /* Joins each thread before reading its count, so the count is final when the CHECK reads it. */
    for (int i = 0; i < 4; ++i) {
        pthread_join(threads[i], NULL);
        CHECK(jobs[i].failures == 0);
    }
    EXPECT(SAR_OK, SKF_DisConnectDev(dev));
    return g_failures;
}

/* Chooses the step by argv[1] and passes the remaining arguments through. The exit status is the
   step's failure count, or 2 for a usage or setup error. */
int main(int argc, char** argv)
{
    /* Each mode first checks argc for as many arguments as it reads, so no missing argument is
       ever dereferenced. */
    if (argc >= 4 && strcmp(argv[1], "threads") == 0)
        return Threads(argv[2], argv[3]);
    if (argc >= 5 && strcmp(argv[1], "removed") == 0)
        return Removed(argv[2], argv[3], argv[4]);
    if (argc >= 4 && strcmp(argv[1], "envelope") == 0)
        return Envelope(argv[2], argv[3]);
    if (argc >= 4 && strcmp(argv[1], "redo") == 0)
        return Redo(argv[2], argv[3]);
    /* argv[0] goes to Elsewhere so it can run this program again as the redo step. */
    if (argc >= 3 && strcmp(argv[1], "elsewhere") == 0)
        return Elsewhere(argv[0], argv[2]);
    if (argc >= 5 && strcmp(argv[1], "swapped") == 0)
        return Swapped(argv[2], argv[3], argv[4]);
    if (argc >= 3 && strcmp(argv[1], "relogin") == 0)
        return Relogin(argv[2]);
    if (argc >= 3 && strcmp(argv[1], "misuse") == 0)
        return Misuse(argv[2]);
    if (argc >= 3 && strcmp(argv[1], "pin") == 0)
        return Pin(argv[2]);
    if (argc >= 5 && strcmp(argv[1], "sm2") == 0)
        return Sm2(argv[2], argv[3], argv[4]);
    if (argc >= 5 && strcmp(argv[1], "rsa") == 0)
        return Rsa(argv[2], argv[3], argv[4]);
    /* The expected result code is written in hex, for example 0 for success. */
    if (argc >= 6 && strcmp(argv[1], "importcert") == 0)
        return ImportCert(argv[2], argv[3], argv[4], (ULONG)strtoul(argv[5], NULL, 16));
    /* atoi turns the last argument into the sign flag: 1 for the signature key, 0 for the exchange
       key. */
    if (argc >= 6 && strcmp(argv[1], "show") == 0)
        return Show(argv[2], argv[3], argv[4], atoi(argv[5]));
    if (argc >= 3 && strcmp(argv[1], "enum") == 0)
        return Enum(argv[2]);
    /* Any other command ends with 2, the same status as setup errors, not a test failure count. */
    fprintf(stderr, "usage: skf_client pin|sm2|rsa|importcert|show|enum SERIAL ...\n");
    return 2;
}
