// The per-process cache of PKCS#11 objects for every slot: object handles,
// objects created from templates, the token's object stores read on the
// first search that needs them, the repair of what the stored form leaves
// out (key moduli and curve points, container-name objects, key identifiers
// and certificate labels), searches and deletion from the token.
//
// There is one instance, g_p11ObjectList. It has no lock: calls from several
// threads of one process must not overlap. Failures are raised as
// Kavix::CVYRException (malformed object lists as the foundation's
// ZEL::CZelException 0x8007000D).
#pragma once

#include "P11ObjectNode.h"

#include "Buffer.h"
#include "SmartObject.h"

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <vector>

namespace Kavix {

class CP11ObjectList {
public:
    // Store-type bits of the loaded-type mask (the object store's types).
    static constexpr uint32_t kPrivateStore = 1;
    static constexpr uint32_t kPublicStore = 2;
    // Selection flags of Remove(slot, session, flags).
    static constexpr CK_ULONG kRemoveSessionObjects = 0x10000;
    static constexpr CK_ULONG kRemoveTokenObjects = 0x20000;
    // Handles of objects without a token index carry this bit.
    static constexpr CK_OBJECT_HANDLE kSessionHandleBit = 0x80000000UL;
    // Token handles are index | (slot << 16); larger slots would reach the
    // session bit.
    static constexpr CK_ULONG kMaxTokenHandleSlot = 0x7FFF;
    // Room for the object store's answer and for an exported key blob.
    static constexpr uint32_t kObjectListRoom = 0x10000;
    static constexpr uint32_t kKeyBlobRoom = 2304;

    CP11ObjectList();
    ~CP11ObjectList();
    CP11ObjectList(const CP11ObjectList&) = delete;
    CP11ObjectList& operator=(const CP11ObjectList&) = delete;

    // Creates an object from a template. Certificates and keys are only
    // cached (their writer completes and stores them); data objects and
    // secret keys with CKA_TOKEN true are written to the token first.
    void CreateObject(CK_ULONG slot, CK_ULONG session, const CK_ATTRIBUTE* pTemplate, CK_ULONG count,
                      CK_OBJECT_HANDLE* phObject);

    // The node of a handle; an unknown handle raises KAVIX_ERR_P11_HANDLE_INVALID.
    ZEL::CSmartPtr<CP11ObjectNode> GetObject(CK_OBJECT_HANDLE handle) const;
    void GetObject(CK_OBJECT_HANDLE handle, ZEL::CSmartPtr<CP11ObjectNode>& node) const;

    // Stores the node under its generated handle (replacing a node with the
    // same handle) and returns the handle. The node takes over the slot's
    // loaded-type mask, so adding an object never causes a reload.
    CK_OBJECT_HANDLE Add(CP11ObjectNode* node);
    // Drops one node from the cache (never from the token).
    void Remove(CK_OBJECT_HANDLE handle);
    // Drops a selection of the slot's nodes: with kRemoveSessionObjects the
    // session objects (those of one session, or all when session is 0);
    // otherwise with kRemoveTokenObjects the token objects whose store type
    // is in the low bits of flags; otherwise every object whose store type
    // is in the low bits.
    void Remove(CK_ULONG slot, CK_ULONG session, CK_ULONG flags);
    void RemoveAllObject();

    // Deletes a token object from the token (with its key pair for a key)
    // and then drops it. When the token refuses, the object stays cached and
    // the token's code is raised.
    void DeleteObject(CK_OBJECT_HANDLE handle);

    // Drops every node of the slot (every node when slot is 0), session
    // objects included, after clearing bits in its loaded-type copy.
    void CleanCache(CK_ULONG slot, CK_ULONG bits);

    void GetObjectSize(CK_OBJECT_HANDLE handle, CK_ULONG* size) const;
    CK_ULONG GetSlotID(CK_OBJECT_HANDLE handle) const;
    // The node's GetAttribute; with strict, anything but CKR_OK becomes
    // KAVIX_ERR_P11_HANDLE_INVALID.
    CK_RV GetAttribute(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE* pTemplate, CK_ULONG count, bool strict) const;
    // Change the cached node only.
    void SetAttribute(CK_OBJECT_HANDLE handle, const CK_ATTRIBUTE* pTemplate, CK_ULONG count);
    void RemoveAttribute(CK_OBJECT_HANDLE handle, const CK_ATTRIBUTE* pTemplate, CK_ULONG count);

    // Loads the stores the token offers and the cache lacks, then begins a
    // search of the slot for objects matching the template (copied).
    void FindObjectsInit(CK_ULONG slot, const CK_ATTRIBUTE* pTemplate, CK_ULONG count);
    // The whole result of the current search, from the start, every call;
    // no search begun gives 0 handles.
    void FindObejcts(CK_OBJECT_HANDLE* phObject, CK_ULONG maxCount, CK_ULONG* pCount) const;
    void FindObjectsFinal();
    // One matching pass over the slot's nodes. At most maxCount handles are
    // stored; a further match raises KAVIX_ERR_OUTMEMORY. A null phObject
    // is allowed with maxCount 0 (it then only tells whether nothing
    // matches).
    CK_ULONG Find(CK_ULONG slot, const CK_ATTRIBUTE* pTemplate, CK_ULONG count, CK_OBJECT_HANDLE* phObject,
                  CK_ULONG maxCount) const;

    // The slot's loaded-type mask: the copy carried by its nodes, 0 for a
    // slot without cached nodes. Setting it sets every node's copy.
    uint32_t GetLoadedTypes(CK_ULONG slot) const;
    void SetLoadedTypes(CK_ULONG slot, uint32_t types);

    // index | (slot << 16) for a token object (index 1 to 0xFFFF, slot up to
    // kMaxTokenHandleSlot, else KAVIX_ERR_INVAILDPARAM); for index 0 the
    // next session handle 0x80000000 | counter not in use.
    CK_OBJECT_HANDLE GenerateObjectHanlde(CK_ULONG slot, CK_ULONG index);

    // Another process may have created, changed or deleted objects: when the
    // token's arrival or status time differs from the one the slot's token
    // objects were read under, they are read again (the same types), so
    // objects of others appear and a deleted object's handle is gone.
    // Nothing is done for a slot with nothing loaded or when the service
    // does not answer. FindObjectsInit does the same before its search.
    void RefreshIfTokenChanged(CK_ULONG slot);
    // RefreshIfTokenChanged for the slot of a token object's handle (session
    // objects are this process's own). With recentIsEnough, a question to
    // the service a few milliseconds ago stands for this one (attribute reads
    // come in bursts); destroying always asks.
    void RefreshForHandle(CK_OBJECT_HANDLE handle, bool recentIsEnough);

    // Reads the given store types of the slot from the token and rebuilds
    // them. True when something was read; a failed read or an empty answer
    // leaves the loaded types alone, so the next search tries again.
    bool FindPrepare(CK_ULONG slot, uint32_t types);
    // Replaces the slot's token objects of the given store types with the
    // objects of an object-list buffer (items of tag, length and stored
    // form; the tag's low 16 bits are the index), then repairs them. The
    // whole buffer is checked before the cache changes.
    void Rebuild(CK_ULONG slot, const unsigned char* buffer, CK_ULONG length, uint32_t types);

    // Number of cached nodes, all slots.
    CK_ULONG GetCount() const { return static_cast<CK_ULONG>(m_objects.GetCount()); }

private:
    using NodePtr = ZEL::CSmartPtr<CP11ObjectNode>;

    // Handles of the slot's nodes of one class, in map order.
    std::vector<CK_OBJECT_HANDLE> HandlesOfClass(CK_ULONG slot, CK_OBJECT_CLASS objectClass) const;
    // Drops every node for which drop(node) is true.
    template <typename Predicate> void RemoveIf(Predicate drop);

    // Repairs after a rebuild; fresh holds the handles the rebuild created.
    // Each looks at every cached object of the slot it concerns.
    void RecoverContainerNameObject(CK_ULONG slot);
    void RecoverPublicKeyModulus(CK_ULONG slot);
    void RecoverPrivateKeyModulus(CK_ULONG slot);
    void RecoverCKAIDAndCKALabelObject(CK_ULONG slot, const std::vector<CK_OBJECT_HANDLE>& fresh);
    // Sets CKA_MODULUS or CKA_EC_POINT of node from key pair keyNumber's
    // public half on the token. When the token holds no such key pair (or
    // answers with something that is no public key) the node is marked as
    // missing its key and traced; a token that does not answer throws.
    void SetKeyFromToken(CP11ObjectNode& node, CK_BYTE keyNumber);

    // Frees the copied search template.
    void ReleaseFindTemplate() noexcept;

    CK_ULONG m_ulSessionCounter = 0;
    ZEL::CMapToSmartPtr<CK_OBJECT_HANDLE, CP11ObjectNode> m_objects;
    CK_ULONG m_ulFindSlot = 0;
    CK_ATTRIBUTE* m_pFindTemplate = nullptr; // array and values from new[]
    CK_ULONG m_ulFindCount = 0;
    bool m_bFindActive = false;
};

// The process's object cache. Built on first use in static storage and
// never destroyed, so it may be reached at any time, also while the process
// exits; its nodes are released when the token library is unloaded or the
// process ends. Code that runs during static initialisation uses
// GetP11ObjectList(); g_p11ObjectList is bound once that is over.
CP11ObjectList& GetP11ObjectList();
extern CP11ObjectList& g_p11ObjectList;

// The key value in an "ME 3" public-key blob of length bytes: the modulus,
// or for an elliptic-curve key the whole point 04 || X || Y. The blob's own
// length field (64 for a point) goes to *declaredLength when it is not
// null. Raises KAVIX_ERR_INVAILDDATA for a blob without the magic or whose
// length field is 0 or does not fit its section.
ZEL::CBufferT<unsigned char> P11KeyValueFromBlob(const unsigned char* blob, uint32_t length,
                                                 uint32_t* declaredLength);

} // namespace Kavix
