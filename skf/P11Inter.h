// The run-time PKCS#11 wrapper shared by the SKF provider and the token
// manager: the loader of libQ7P11_MPHVX, the container-oriented operations
// over one session, and the two guards an SKF operation holds.
//
// A container has no object of its own: its key pairs and certificates are
// key and certificate objects carrying the container name and a key usage
// (1 exchange, 2 signature) in vendor attributes, with CKA_ID the name.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <memory>
#include <string>

struct tag_H_DATA {
    unsigned char* data;
    uint32_t length; // in: data length or capacity; out: bytes written
};

class CInsideP11Load {
public:
    ~CInsideP11Load() { Free(1); }
    // Loads the library and calls C_Initialize; the held list when loaded already.
    CK_FUNCTION_LIST_PTR Init(const char* path);
    // keepInitialised 0: C_Finalize first. Then unloads.
    void Free(int keepInitialised);
    CK_FUNCTION_LIST_PTR GetFuncList() const { return m_list; }

    static CInsideP11Load& Instance();

private:
    CK_FUNCTION_LIST_PTR m_list = nullptr;
    void* m_library = nullptr;
};

class CP11Inter {
public:
    explicit CP11Inter(CK_SLOT_ID slot = 0);

    CK_RV Init(const char* path);
    void Free();
    CK_RV OpenSession(CK_SLOT_ID slot);
    CK_RV CloseSession();
    // C_Login as the user on the open session; already logged in counts as done.
    CK_RV LoginSession(const std::string& pin);

    // Container names as 2-byte big-endian length and bytes, one after another.
    CK_RV EnumNames(unsigned char* out, uint32_t* length);
    CK_RV DeleteObject(const tag_H_DATA& name, uint8_t keyUsage, bool wholeContainer);
    CK_RV DeleteKeyPair(const tag_H_DATA& name, uint8_t keyUsage, bool withPrivate);
    CK_RV DeleteCert(const tag_H_DATA& name, uint8_t keyUsage);
    // bits 1024/2048 (RSA) or 256 (SM2); other values do nothing and return 0.
    CK_RV GenerateKeyPair(const tag_H_DATA& name, uint32_t bits, uint8_t keyUsage, uint8_t kind, tag_H_DATA* value,
                          tag_H_DATA* exponent, uint32_t* keyNumber);
    CK_RV ImportPriKey(const tag_H_DATA& name, uint8_t keyUsage, CK_KEY_TYPE keyType, const tag_H_DATA& blob,
                       uint32_t* keyNumber);
    CK_RV ImportPriKey_Cipher(const tag_H_DATA& name, uint8_t keyUsage, CK_MECHANISM_TYPE mechanism, CK_KEY_TYPE keyType,
                              const tag_H_DATA& wrapped, uint32_t* keyNumber);
    CK_RV ImportCert(const tag_H_DATA& name, uint8_t keyUsage, const tag_H_DATA& cert, const tag_H_DATA* subject);
    CK_RV GetPubKeyInfo(const tag_H_DATA& name, uint8_t keyUsage, tag_H_DATA* value, tag_H_DATA* exponent,
                        uint32_t* keyNumber);
    // algorithm: 1 RSA, 2 SM2; value: the modulus or X||Y; kind 3 when absent.
    CK_RV GetContainerState(const tag_H_DATA& name, uint8_t keyUsage, uint32_t* keyNumber, uint32_t* algorithm,
                            uint32_t* kind, tag_H_DATA* value, tag_H_DATA* cert);
    // The certificate of that usage alone (length 0 when there is none).
    CK_RV GetCert(const tag_H_DATA& name, uint8_t keyUsage, tag_H_DATA* cert);
    CK_RV GetDeviceInfo(CK_SLOT_ID slot, struct _S_DEV_CONFIG* record);

    CK_FUNCTION_LIST_PTR FunctionList() const { return m_list; }
    CK_SESSION_HANDLE Session() const { return m_session; }

private:
    CK_RV Find(CK_ATTRIBUTE* attributes, CK_ULONG count, CK_OBJECT_HANDLE* found, CK_ULONG maximum,
               CK_ULONG* number);
    CK_RV FindKeyed(CK_OBJECT_CLASS objectClass, const tag_H_DATA& name, uint8_t keyUsage, CK_OBJECT_HANDLE* found,
                    CK_ULONG maximum, CK_ULONG* number);
    CK_RV DestroyKeyed(CK_OBJECT_CLASS objectClass, const tag_H_DATA& name, uint8_t keyUsage);
    // The one public key of the container for the usage; CKR_DATA_INVALID
    // when there is none or more than one.
    CK_RV FindPublicKey(const tag_H_DATA& name, uint8_t keyUsage, CK_OBJECT_HANDLE* key);
    // One attribute into buffer (capacity *length); -1 in *length when absent.
    CK_RV Read(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, void* buffer, CK_ULONG* length);

    CK_FUNCTION_LIST_PTR m_list = nullptr;
    CK_SESSION_HANDLE m_session = 0;
};

// Held by an SKF function for one operation: loads the provider and opens a
// session on the slot; closes, finalises and unloads when it goes.
class P11InterTool {
public:
    // pin: the user PIN the caller verified, for a provider that wants its
    // sessions logged in before private-key objects are made (never kept here).
    explicit P11InterTool(uint32_t slot, const std::string* pin = nullptr);
    ~P11InterTool();
    P11InterTool(const P11InterTool&) = delete;
    P11InterTool& operator=(const P11InterTool&) = delete;

    static CP11Inter* GetSingleCP11Inter();
};

// Drops this process's cached objects of the slot when another process has
// changed the token since it last looked; records the new time on the way out.
class CleanObjectCacheHelper {
public:
    explicit CleanObjectCacheHelper(uint32_t slot);
    ~CleanObjectCacheHelper();
    CleanObjectCacheHelper(const CleanObjectCacheHelper&) = delete;
    CleanObjectCacheHelper& operator=(const CleanObjectCacheHelper&) = delete;

private:
    uint32_t m_slot;
    uint8_t m_changed = 0;
};
