// The exported object functions: listing, creating, reading, updating and
// deleting the data objects of a token's object store.
//
// Each call reads the directory afresh; calls that change it hold the
// object-store lock of the slot from reading the directory to writing it
// back, so that concurrent processes do not lose each other's changes.
#include "ExportGuard.h"
#include "KavixSocketIns.h"
#include "KavixToken.h"
#include "KeySlots.h"
#include "Login.h"
#include "ObjectBlocks.h"
#include "ObjectBulkRead.h"
#include "ObjectDirectory.h"
#include "ObjectStoreLock.h"
#include "TokenTrace.h"

#include <cstring>
#include <vector>

using namespace Kavix;

namespace {

constexpr uint32_t kUserType = 2;
constexpr uint32_t kSlotSkipsPin = 0x100000;     // ReadObjectEx: the caller has logged in already
constexpr uint32_t kDeleteKeyPairs = 0x10000;    // DeleteObject flag: also delete key pairs
constexpr uint32_t kRecordHeaderSize = 8;        // ReadObjectEx record: number, type, length

uint32_t EffectiveType(uint32_t type) { return type == 0 ? ObjDir::kDefaultType : type; }

bool IsEntryNumber(uint32_t number) { return number >= 1 && number <= ObjDir::kEntryCount; }

// The configuration, from this process's kept copy while the token is unchanged.
int64_t LoadConfig(CKavixSocketIns& channel, _S_DEV_CONFIG* record, SlotState* state = nullptr)
{
    std::memset(record, 0, sizeof(*record));
    record->ulSize = sizeof(*record);
    return Kavix_LoadConfigKept(channel, record, state);
}

// Logs the user in silently with the PIN shared through the service.
int64_t VerifyCachedUserPin(CKavixSocketIns& channel, const _S_DEV_CONFIG* record,
                            const SlotState* state = nullptr)
{
    return X_VerifyPin(channel, record, kUserType, nullptr, 0, state);
}

// Removes an entry whose chain is damaged (an update or a write that was cut
// off, or a token written by others) and rebuilds the block bitmap from the
// chains of the other entries, as far as their links can be followed: the
// damaged chain's blocks and any block no entry reaches become free, and no
// block another object uses is freed. Writes the whole directory with the
// given key-pair mask; the object-store lock is held.
int64_t RemoveDamagedEntry(CKavixSocketIns& channel, uint32_t number, uint16_t keyPairMask)
{
    CObjectDirectory directory;
    int64_t result = ReadObjectDirectory(channel, ObjDir::kEntryCount, nullptr, &directory);
    if (result != 0)
        return result;
    directory.SetKeyPairMask(keyPairMask);
    directory.SetEntry(number, ObjectEntry{});
    std::vector<bool> reached(2 * 256, false); // public blocks, then private ones
    std::vector<uint8_t> chain;
    for (uint32_t n = 1; n <= ObjDir::kEntryCount; ++n) {
        const ObjectEntry entry = directory.Entry(n);
        if (entry.IsFree())
            continue;
        if ((result = CollectReachableBlocks(channel, directory, entry, &chain)) != 0)
            return result;
        for (uint8_t block : chain)
            reached[(entry.IsPrivate() ? 256 : 0) + block] = true;
    }
    unsigned freed = 0;
    for (bool privateRange : {false, true}) {
        for (uint32_t block = 1; block <= directory.BlockCount(privateRange); ++block) {
            const bool used = reached[(privateRange ? 256 : 0) + block];
            if (directory.IsBlockUsed(privateRange, block) && !used)
                ++freed;
            directory.SetBlockUsed(privateRange, block, used);
        }
    }
    WriteObjectDirectory(channel, ObjDir::kEntryCount, directory);
    ZEL_TRACE(TokenTrace(), 3, "KavixT_DeleteObject: object %u had a damaged chain; removed, %u blocks freed\n",
              unsigned(number), freed);
    return 0;
}

} // namespace

extern "C" ZEL_EXPORT int64_t KavixT_GetObjectList(uint32_t slot, uint32_t typeFilter, uint32_t* numbers,
                                                   uint32_t* count)
{
    KAVIX_EXPORT_BODY("KavixT_GetObjectList", {
        if (count == nullptr)
            KAVIX_THROW(KAVIX_ERR_INVAILDPARAM, "KAVIX_ERR_INVAILDPARAM");
        const uint32_t filter = EffectiveType(typeFilter);
        CKavixSocketIns channel;
        CSlotAutoConnectAndLock scope(channel, slot);
        _S_DEV_CONFIG record;
        int64_t result = LoadConfig(channel, &record);
        if (result != 0)
            return result;
        CObjectDirectory directory;
        {
            CObjectStoreLock lock(slot);
            result = ReadObjectDirectory(channel, ObjDir::kEntryCount, &record, &directory);
        }
        if (result != 0)
            return result;
        uint32_t found[ObjDir::kEntryCount];
        uint32_t matches = 0;
        for (uint32_t n = 1; n <= ObjDir::kEntryCount; ++n)
            if (directory.Entry(n).type & filter)
                found[matches++] = n;
        if (numbers != nullptr) {
            if (*count < matches) {
                *count = matches;
                return KAVIX_ERR_OUTMEMORY;
            }
            std::memcpy(numbers, found, matches * sizeof(uint32_t));
        }
        *count = matches;
        return 0;
    });
}

extern "C" ZEL_EXPORT int64_t KavixT_CreateObject(uint32_t slot, uint32_t type, uint32_t* number,
                                                  const unsigned char* data, uint32_t length, uint32_t)
{
    KAVIX_EXPORT_BODY("KavixT_CreateObject", {
        const uint32_t objectType = EffectiveType(type);
        if (number == nullptr || (data == nullptr && length != 0) || objectType > 0xFF)
            KAVIX_THROW(KAVIX_ERR_INVAILDPARAM, "KAVIX_ERR_INVAILDPARAM");
        if (length == 0 || length > ObjDir::kMaxObjectLength)
            return KAVIX_ERR_OUTMEMORY;
        CKavixSocketIns channel;
        CSlotAutoConnectAndLock scope(channel, slot);
        _S_DEV_CONFIG record;
        int64_t result = LoadConfig(channel, &record);
        if (result != 0)
            return result;
        CObjectDirectory directory;
        // A full directory is answered before the login, which would spend a
        // VERIFY (and perhaps the user's button) on a call that cannot succeed.
        if ((result = ReadObjectDirectory(channel, ObjDir::kEntryCount, &record, &directory)) != 0)
            return result;
        if (directory.FindFreeEntry() == 0)
            return KAVIX_ERR_OUTMEMORY;
        // The login may wait for the user; it is done before the store is locked.
        if ((result = VerifyCachedUserPin(channel, &record)) != 0)
            return result;

        CObjectStoreLock lock(slot);
        if ((result = ReadObjectDirectory(channel, ObjDir::kEntryCount, &record, &directory)) != 0)
            return result;
        const uint32_t entryNumber = directory.FindFreeEntry();
        if (entryNumber == 0)
            return KAVIX_ERR_OUTMEMORY;
        ObjectEntry entry;
        entry.type = uint8_t(objectType);
        entry.length = uint16_t(length);
        std::vector<uint8_t> blocks;
        if ((result = directory.FindFreeBlocks(entry.IsPrivate(), directory.BlocksFor(length), &blocks)) != 0)
            return result;
        // Blocks first: should writing them fail, the directory on the token
        // still shows them free.
        WriteObjectBlocks(channel, directory, entry.IsPrivate(), blocks, data, length);
        for (uint8_t block : blocks)
            directory.SetBlockUsed(entry.IsPrivate(), block, true);
        entry.firstBlock = blocks.front();
        directory.SetEntry(entryNumber, entry);
        directory.SetSearchHint(uint16_t(entryNumber));
        WriteObjectDirectory(channel, entryNumber, directory);
        *number = entryNumber;
        return 0;
    });
}

extern "C" ZEL_EXPORT int64_t KavixT_ReadObject(uint32_t slot, uint32_t typeFilter, uint32_t number,
                                                unsigned char* data, uint32_t* length)
{
    KAVIX_EXPORT_BODY("KavixT_ReadObject", {
        if (length == nullptr || (!IsEntryNumber(number) && number != ObjDir::kRawDirectoryNumber))
            KAVIX_THROW(KAVIX_ERR_INVAILDPARAM, "KAVIX_ERR_INVAILDPARAM");
        const uint32_t filter = EffectiveType(typeFilter);
        CKavixSocketIns channel;
        CSlotAutoConnectAndLock scope(channel, slot);
        CObjectStoreLock lock(slot);
        CObjectDirectory directory;

        if (number == ObjDir::kRawDirectoryNumber) {
            int64_t result = channel.Kavix_ReadBin(FILE_DIRECTORY, 0, ObjDir::kSize, directory.Bytes());
            if (result != 0)
                return result;
            if (data != nullptr) {
                if (*length < ObjDir::kSize) {
                    *length = ObjDir::kSize;
                    return KAVIX_ERR_OUTMEMORY;
                }
                std::memcpy(data, directory.Bytes(), ObjDir::kSize);
            }
            *length = ObjDir::kSize;
            return 0;
        }

        int64_t result = ReadObjectDirectory(channel, number, nullptr, &directory);
        if (result != 0)
            return result;
        const ObjectEntry entry = directory.Entry(number);
        if ((entry.type & filter) == 0)
            return KAVIX_ERR_INVAILDDATA;
        if (data != nullptr) {
            if (*length < entry.length) {
                *length = entry.length;
                return KAVIX_ERR_OUTMEMORY;
            }
            if ((result = ReadObjectData(channel, directory, entry, data)) != 0)
                return result;
        }
        *length = entry.length;
        return 0;
    });
}

extern "C" ZEL_EXPORT int64_t KavixT_ReadObjectEx(uint32_t slot, uint32_t typeFilter, unsigned char* records,
                                                  uint32_t* totalLength)
{
    KAVIX_EXPORT_BODY("KavixT_ReadObjectEx", {
        if (totalLength == nullptr)
            KAVIX_THROW(KAVIX_ERR_INVAILDPARAM, "KAVIX_ERR_INVAILDPARAM");
        const uint32_t filter = EffectiveType(typeFilter);
        const uint32_t socketSlot = slot & ~kSlotSkipsPin;
        CKavixSocketIns channel;
        CSlotAutoConnectAndLock scope(channel, socketSlot);
        _S_DEV_CONFIG record;
        SlotState state;
        int64_t result = LoadConfig(channel, &record, &state);
        if (result != 0)
            return result;
        // Only reads follow: the public store may come from the user's cache.
        channel.UseKeptFiles(state);
        uint32_t needed = 0;
        bool tooSmall = false;
        auto readAll = [&]() -> int64_t {
            CObjectStoreLock lock(socketSlot);
            CObjectDirectory directory;
            int64_t status = ReadObjectDirectory(channel, ObjDir::kEntryCount, &record, &directory);
            if (status != 0)
                return status;
            needed = 0;
            for (uint32_t n = 1; n <= ObjDir::kEntryCount; ++n) {
                const ObjectEntry entry = directory.Entry(n);
                if (entry.type & filter)
                    needed += kRecordHeaderSize + entry.length;
            }
            if (records == nullptr)
                return 0;
            if (*totalLength < needed) {
                tooSmall = true;
                return KAVIX_ERR_OUTMEMORY;
            }
            uint32_t written = 0;
            if ((status = ReadObjectRecords(channel, directory, filter, records, &written)) != 0)
                return status;
            needed = written;
            return 0;
        };
        // Private objects are read with the login on demand, as signing is:
        // the silent login's refusals come first, and the VERIFY is sent only
        // when the token answers 6982. Right after a login the token is still
        // verified, so a token that waits for its button on every VERIFY
        // does not ask the user a second time for the same login.
        if ((filter & ObjDir::kTypePrivate) && !(slot & kSlotSkipsPin))
            result = X_RunWithLogin(channel, &record, state, readAll);
        else
            result = readAll();
        if (tooSmall)
            *totalLength = needed;
        if (result != 0)
            return result;
        *totalLength = needed;
        return 0;
    });
}

extern "C" ZEL_EXPORT int64_t KavixT_UpdateObject(uint32_t slot, uint32_t type, uint32_t number,
                                                  const unsigned char* data, uint32_t length)
{
    KAVIX_EXPORT_BODY("KavixT_UpdateObject", {
        if (!IsEntryNumber(number) || (data == nullptr && length != 0) || type > 0xFF)
            KAVIX_THROW(KAVIX_ERR_INVAILDPARAM, "KAVIX_ERR_INVAILDPARAM");
        if (length == 0 || length > ObjDir::kMaxObjectLength)
            return KAVIX_ERR_OUTMEMORY;
        CKavixSocketIns channel;
        CSlotAutoConnectAndLock scope(channel, slot);
        CObjectStoreLock lock(slot);
        CObjectDirectory directory;
        int64_t result = ReadObjectDirectory(channel, number, nullptr, &directory);
        if (result != 0)
            return result;
        if (directory.IsFresh())
            return KAVIX_ERR_INVAILDDATA; // no directory on the token yet
        const ObjectEntry old = directory.Entry(number);
        if (old.IsFree())
            return KAVIX_ERR_INVAILDPARAM; // nothing to update
        std::vector<uint8_t> oldBlocks;
        if ((result = CollectObjectBlocks(channel, directory, old, &oldBlocks)) != 0)
            return result;

        ObjectEntry entry = old;
        entry.type = type != 0 ? uint8_t(type) : old.type;
        entry.length = uint16_t(length);
        const uint32_t needed = directory.BlocksFor(length);

        // The new chain goes to blocks the directory on the token shows
        // free, and one directory write then switches the entry over and
        // frees the old chain: a token pulled at any point leaves the old
        // object or the new one.
        std::vector<uint8_t> blocks;
        if ((result = directory.FindFreeBlocks(entry.IsPrivate(), needed, &blocks)) == 0) {
            WriteObjectBlocks(channel, directory, entry.IsPrivate(), blocks, data, length);
            CObjectDirectory switched = directory;
            for (uint8_t block : oldBlocks)
                switched.SetBlockUsed(old.IsPrivate(), block, false);
            for (uint8_t block : blocks)
                switched.SetBlockUsed(entry.IsPrivate(), block, true);
            entry.firstBlock = blocks.front();
            switched.SetEntry(number, entry);
            WriteObjectDirectory(channel, number, switched);
            return 0;
        }
        if (result != KAVIX_ERR_OUTMEMORY)
            return result;

        // Only with the old chain's blocks does the object fit. They are
        // reused only after the entry is cleared and they are freed on the
        // token: an interruption then loses this object but never leaves an
        // entry on a half-rewritten chain. Nothing is written unless it fits.
        CObjectDirectory cleared = directory;
        for (uint8_t block : oldBlocks)
            cleared.SetBlockUsed(old.IsPrivate(), block, false);
        cleared.SetEntry(number, ObjectEntry{});
        if ((result = cleared.FindFreeBlocks(entry.IsPrivate(), needed, &blocks)) != 0)
            return result;
        WriteObjectDirectory(channel, number, cleared);
        WriteObjectBlocks(channel, cleared, entry.IsPrivate(), blocks, data, length);
        for (uint8_t block : blocks)
            cleared.SetBlockUsed(entry.IsPrivate(), block, true);
        entry.firstBlock = blocks.front();
        cleared.SetEntry(number, entry);
        WriteObjectDirectory(channel, number, cleared);
        return 0;
    });
}

extern "C" ZEL_EXPORT int64_t KavixT_DeleteObject(uint32_t slot, uint32_t flags, uint32_t number, uint32_t keyMask)
{
    KAVIX_EXPORT_BODY("KavixT_DeleteObject", {
        if (number > ObjDir::kEntryCount)
            KAVIX_THROW(KAVIX_ERR_INVAILDPARAM, "KAVIX_ERR_INVAILDPARAM");
        CKavixSocketIns channel;
        CSlotAutoConnectAndLock scope(channel, slot);
        _S_DEV_CONFIG record;
        int64_t result = LoadConfig(channel, &record);
        if (result != 0)
            return result;
        if ((result = VerifyCachedUserPin(channel, &record)) != 0)
            return result;

        // Key pairs first, outside the lock: each deletion may wait for the
        // user's button. A cancelled or failed confirmation, or a token that
        // went away, ends the call before the directory is touched; other
        // failures of single keys do not change the outcome.
        uint16_t deletedKeys = 0;
        if ((flags & kDeleteKeyPairs) && keyMask != 0) {
            for (uint32_t key = 1; key <= KeySlot::kMaxSlots; ++key) {
                if (!(keyMask & (1u << (key - 1))))
                    continue;
                result = DeletePrivateKey(slot, channel, uint8_t(key));
                if (StopsKeyDeletion(result))
                    return result;
                deletedKeys = uint16_t(deletedKeys | KeySlotBit(key));
            }
        }

        CObjectStoreLock lock(slot);
        CObjectDirectory directory;
        if ((result = ReadObjectDirectory(channel, number == 0 ? 1 : number, nullptr, &directory)) != 0)
            return result;
        if (directory.IsFresh())
            return KAVIX_ERR_INVAILDDATA; // no directory on the token yet
        directory.SetKeyPairMask(uint16_t(directory.KeyPairMask() & ~deletedKeys));
        if (number == 0) {
            channel.Kavix_UpdateBin(FILE_DIRECTORY, 0, ObjDir::kHeaderSize, directory.Bytes());
            return 0;
        }
        const ObjectEntry entry = directory.Entry(number);
        std::vector<uint8_t> blocks;
        result = CollectObjectBlocks(channel, directory, entry, &blocks);
        if (result == KAVIX_ERR_INVAILDDATA)
            return RemoveDamagedEntry(channel, number, directory.KeyPairMask());
        if (result != 0)
            return result;
        for (uint8_t block : blocks)
            directory.SetBlockUsed(entry.IsPrivate(), block, false);
        directory.SetEntry(number, ObjectEntry{});
        WriteObjectDirectory(channel, number, directory);
        return 0;
    });
}
