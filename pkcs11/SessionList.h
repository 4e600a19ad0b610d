// The provider's sessions: one record per open session with its slot, its
// login state, its flags and the context of the operations running in it,
// kept newest first. Handles start at 101 and are never reused.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <list>
#include <vector>

namespace p11 {

// Sessions opened with this flag are shared: a later open on the slot
// returns the same session, and only these sessions may destroy objects.
constexpr CK_FLAGS CKF_VENDOR_SHARED_SESSION = 0x10000;

enum OperationBits : unsigned { OP_SIGN = 1, OP_VERIFY = 2, OP_VERIFY_RECOVER = 4 };

struct Operation {
    // Sign, verify and verify-recover.
    unsigned active = 0;
    CK_MECHANISM_TYPE signMechanism = 0;
    std::vector<unsigned char> signParameter;
    std::vector<unsigned char> signParts, verifyParts; // data of multi-part calls
    CK_OBJECT_HANDLE signKey = 0;
    CK_ULONG signModulusLength = 0; // an RSA key's; 0 when not known
    CK_ULONG verifyModulusLength = 0;
    CK_MECHANISM_TYPE verifyMechanism = 0;
    std::vector<unsigned char> verifyParameter;
    CK_OBJECT_HANDLE verifyKey = 0;
    CK_BYTE verifyKeyNumber = 0;
    std::vector<unsigned char> verifyBlob; // public key of a key without a key pair on the token
    CK_BYTE recoverKeyNumber = 0;
    std::vector<unsigned char> recoverBlob;
    // Digest on the host.
    void* digest = nullptr;
    bool digestUpdated = false; // multi-part: C_Digest is refused
    int digestType = 0;
    CK_ULONG digestLength = 0;
    // RSA encryption on the host and decryption on the token.
    bool encryptActive = false;
    std::vector<unsigned char> encryptModulus, encryptExponent;
    bool decryptActive = false;
    CK_BYTE decryptKeyNumber = 0;
    CK_ULONG decryptModulusLength = 0;
    // Search cursor: the snapshot of C_FindObjectsInit.
    bool findActive = false;
    std::vector<CK_OBJECT_HANDLE> found;
    size_t cursor = 0;
};

struct Session {
    CK_SESSION_HANDLE handle = 0;
    CK_SLOT_ID slot = 0;
    CK_STATE state = CKS_RO_PUBLIC_SESSION;
    CK_FLAGS flags = 0;
    void* application = nullptr;
    Operation op;
    // The last login before a signature (CKU_CONTEXT_SPECIFIC) on the slot
    // failed: no signature until a login succeeds.
    bool reauthenticationFailed = false;
    // Session objects (CKA_TOKEN false) made in this session: they go with it.
    std::vector<CK_OBJECT_HANDLE> objects;

    bool ReadWrite() const { return (flags & CKF_RW_SESSION) != 0; }
    bool UserLoggedIn() const { return state == CKS_RO_USER_FUNCTIONS || state == CKS_RW_USER_FUNCTIONS; }
    bool SoLoggedIn() const { return state == CKS_RW_SO_FUNCTIONS; }
};

class SessionList {
public:
    SessionList();
    ~SessionList();
    CK_RV Open(CK_SLOT_ID slot, CK_FLAGS flags, void* application, CK_SESSION_HANDLE* handle);
    CK_RV Close(CK_SESSION_HANDLE handle);
    // Number of sessions closed.
    size_t CloseAll(CK_SLOT_ID slot);
    void Empty();
    Session* Find(CK_SESSION_HANDLE handle);
    // Whether a session object belongs to a session (of any slot); forgets it.
    bool ForgetObject(CK_OBJECT_HANDLE object);
    // The new state written into every session of the slot.
    void SetSlotState(CK_SLOT_ID slot, bool user, bool so);
    void SetReauthenticationFailed(CK_SLOT_ID slot, bool failed);
    bool AnyReadOnly(CK_SLOT_ID slot) const;
    CK_ULONG Count(CK_SLOT_ID slot) const;
    CK_ULONG RwCount(CK_SLOT_ID slot) const;
    // The slots that have sessions, each once.
    std::vector<CK_SLOT_ID> Slots() const;

private:
    static void Release(Session& session);
    // The slot has no session left.
    void SlotLeft(CK_SLOT_ID slot);
    std::list<Session> m_sessions; // newest first
    CK_SESSION_HANDLE m_next = 101;
};

SessionList& Sessions();

} // namespace p11
