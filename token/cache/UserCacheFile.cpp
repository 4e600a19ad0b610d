/*
 * Keeps, per slot, a small file of token bytes tagged with an arrival time and a status time, so
 * that a later process can reuse what an earlier one read. Store reads the existing file and
 * rebuilds it with a header for the given state. When the old header matches that state, it copies
 * the old entries except the one with the same kind, id and offset. It then appends the new entry
 * and writes the result to a temporary file that is renamed over the path. Load reads the file
 * back, rejects it unless the header matches the state, and copies out the first entry whose kind,
 * id, offset and length all match. Drop unlinks the file.
 */
#include "UserCacheFile.h"

#include "ByteOrder.h"
#include "ObjectStoreLock.h"
#include "StrTraits.h"
#include "SystemPaths.h"
#include "TokenTrace.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Kavix::UserCacheFile {

namespace {

namespace LE = ZEL::Helper::LittleEndian;

// Layout: "KVXC", version, arrival time, status time, then entries of kind,
// id, offset, length (4 bytes each, little-endian) and the bytes.
constexpr unsigned char kMagic[4] = {'K', 'V', 'X', 'C'};
constexpr uint32_t kVersion = 1;
// Magic, version and the two 8-byte times come to 24 bytes; the first entry starts at this offset.
constexpr size_t kHeader = 4 + 4 + 8 + 8;
constexpr size_t kEntryHeader = 16;
// 1 MiB cap: ReadAll ignores a larger file, and Store skips a write that would exceed it.
constexpr size_t kMaxFile = 1 << 20;

std::string PathFor(uint32_t slot)
{
    const std::string folder = CObjectStoreLock::UserFolder();
    char path[512];
    ZEL::ChTraitsEx<char>::FormatNP(path, sizeof(path), ZEL::Paths::kUserCacheFileFormat, folder.c_str(),
                                    ZEL::Paths::kVendorName, ZEL::Paths::kProductName, slot);
    return path;
}

// The whole file when it is ours and private; empty otherwise.
std::vector<unsigned char> ReadAll(const std::string& path)
{
    std::vector<unsigned char> bytes;
    // O_NOFOLLOW refuses a symlink at the path, and O_NONBLOCK keeps the open from blocking on a
    // FIFO; fstat on the opened descriptor then checks the very file that is read.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return bytes;
    struct stat info {};
    // Any failed check leaves bytes empty, which SameState rejects as too short, so a foreign,
    // hard-linked, wrongly moded, empty or oversized file reads as nothing kept.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() && info.st_nlink == 1 &&
        (info.st_mode & 0777) == 0600 && info.st_size > 0 && size_t(info.st_size) <= kMaxFile) {
        bytes.resize(size_t(info.st_size));
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t got = ::read(fd, bytes.data() + done, bytes.size() - done);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            done += size_t(got);
        }
        // A short read keeps only what arrived; a cut inside an entry then makes ForEachEntry
        // report a misfit.
        bytes.resize(done);
    }
    ::close(fd);
    return bytes;
}

uint64_t UInt64At(const unsigned char* in)
{
    // The low half comes first: bytes 0 to 3 are the low 32 bits and bytes 4 to 7 the high ones.
    return uint64_t(LE::UInt32FromBytes(in)) | (uint64_t(LE::UInt32FromBytes(in + 4)) << 32);
}

bool SameState(const std::vector<unsigned char>& file, const SlotState& state)
{
    return file.size() >= kHeader && std::memcmp(file.data(), kMagic, 4) == 0 &&
           LE::UInt32FromBytes(file.data() + 4) == kVersion &&
           UInt64At(file.data() + 8) == state.arrivalTime &&
           UInt64At(file.data() + 16) == state.statusTime;
}

// Calls visit(kind, id, offset, length, bytes) per entry; false when the
// entries do not fit the file.
template <typename Visit> bool ForEachEntry(const std::vector<unsigned char>& file, Visit&& visit)
{
    size_t at = kHeader;
    while (at < file.size()) {
        if (file.size() - at < kEntryHeader)
            return false;
        const unsigned char* e = file.data() + at;
        const uint32_t length = LE::UInt32FromBytes(e + 12);
        // Written as a subtraction so nothing wraps: at + 16 + length could overflow for a length
        // near 2^32, while file.size() - at - 16 is safe after the check above.
        if (file.size() - at - kEntryHeader < length)
            return false;
        // Entries before a misfit have already been visited when false is returned, so callers see
        // a partial run.
        visit(LE::UInt32FromBytes(e), LE::UInt32FromBytes(e + 4), LE::UInt32FromBytes(e + 8), length,
              e + kEntryHeader);
        at += kEntryHeader + length;
    }
    return true;
}

void AppendUInt32(std::vector<unsigned char>& out, uint32_t value)
{
    unsigned char b[4];
    LE::UInt32ToBytes(value, b);
    out.insert(out.end(), b, b + 4);
}

void AppendUInt64(std::vector<unsigned char>& out, uint64_t value)
{
    AppendUInt32(out, uint32_t(value));
    AppendUInt32(out, uint32_t(value >> 32));
}

// Replaces the file: a new private file written whole and renamed over it.
void WriteAll(const std::string& path, const std::vector<unsigned char>& bytes)
{
    char temporary[560];
    // The pid in the name keeps concurrent processes off each other's temporary file.
    ZEL::ChTraitsEx<char>::FormatNP(temporary, sizeof(temporary), "%s.%d.new", path.c_str(), int(::getpid()));
    ::unlink(temporary);
    int fd = ::open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            break;
        done += size_t(put);
    }
    // fchmod sets exactly 0600 whatever the umask took away, since ReadAll accepts only mode 0600.
    const bool whole = done == bytes.size() && ::fchmod(fd, 0600) == 0;
    ::close(fd);
    // rename swaps the file in one step, so a reader sees either the old file or the new one; on
    // any failure the partial file is removed and the old file stays.
    if (!whole || ::rename(temporary, path.c_str()) != 0)
        ::unlink(temporary);
}

} // namespace

bool Load(uint32_t slot, const SlotState& state, Kind kind, uint32_t id, uint32_t offset, uint32_t length,
          unsigned char* out)
{
    if (!state.known || out == nullptr)
        return false;
    try {
        const std::vector<unsigned char> file = ReadAll(PathFor(slot));
        if (!SameState(file, state))
            return false;
        bool found = false;
        ForEachEntry(file, [&](uint32_t k, uint32_t i, uint32_t o, uint32_t n, const unsigned char* bytes) {
            // The length must match too, so a range stored with another length at the same offset
            // is not used; found keeps the first match. Matches found before a misfit still count.
            if (!found && k == uint32_t(kind) && i == id && o == offset && n == length) {
                std::memcpy(out, bytes, n);
                found = true;
            }
        });
        return found;
    } catch (...) {
        return false; // no folder, no memory: nothing kept
    }
}

void Store(uint32_t slot, const SlotState& state, Kind kind, uint32_t id, uint32_t offset,
           const unsigned char* bytes, uint32_t length)
{
    // Refuses an entry over half the cap, and a null buffer unless the length is zero.
    if (!state.known || (bytes == nullptr && length != 0) || length > kMaxFile / 2)
        return;
    try {
        const std::string path = PathFor(slot);
        const std::vector<unsigned char> old = ReadAll(path);
        // The header always carries the new state, so a file of another state is dropped whole
        // here.
        std::vector<unsigned char> file(kMagic, kMagic + 4);
        AppendUInt32(file, kVersion);
        AppendUInt64(file, state.arrivalTime);
        AppendUInt64(file, state.statusTime);
        auto add = [&](uint32_t k, uint32_t i, uint32_t o, uint32_t n, const unsigned char* b) {
            AppendUInt32(file, k);
            AppendUInt32(file, i);
            AppendUInt32(file, o);
            AppendUInt32(file, n);
            file.insert(file.end(), b, b + n);
        };
        // What was kept under the same state stays, except what this replaces.
        if (SameState(old, state)) {
            // A copy of the bare header, taken before any old entries are added.
            std::vector<unsigned char> kept(file);
            const bool whole = ForEachEntry(old, [&](uint32_t k, uint32_t i, uint32_t o, uint32_t n,
                                                     const unsigned char* b) {
                // Length is not compared: an old entry with the same kind, id and offset is
                // replaced whatever its length.
                if (!(k == uint32_t(kind) && i == id && o == offset))
                    add(k, i, o, n, b);
            });
            // If the old entries misfit, the copies already added are thrown away and only the new
            // entry follows the header.
            if (!whole)
                file.swap(kept);
        }
        add(uint32_t(kind), id, offset, length, bytes);
        // Example: an old file of 900 KiB plus a new 200 KiB entry exceeds 1 MiB, so nothing is
        // written and the old file stays.
        if (file.size() <= kMaxFile)
            WriteAll(path, file);
    } catch (...) {
        // Nothing kept: the next process reads the token.
    }
}

void Drop(uint32_t slot)
{
    // PathFor may throw; a failed unlink, such as one for a missing file, is ignored.
    try {
        ::unlink(PathFor(slot).c_str());
    } catch (...) {
    }
}

} // namespace Kavix::UserCacheFile
