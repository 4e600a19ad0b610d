// One kept connection per slot and process: a call's channel takes the
// slot's idle connection when there is one and gives it back when the call
// ends cleanly, so calls in a row cost no connect, peer check and accept.
// The service's own socket (slot 0) is never kept.
//
// A child after fork never uses its parent's connections: the pool notes
// the process id and drops (closes its copies of) everything it holds in
// another process. Reset() does the same at any time (a fork handler or a
// pid check of the caller may call it). Unloading the library closes them.
//
// A kept connection also belongs to the socket file it was made to: when
// the file at the slot's path is another one (the service restarted, or
// something else now serves the slot), the kept connection is closed and
// the call connects anew.
#pragma once

#include <cstdint>

#include <sys/types.h>

namespace Kavix::ConnectionPool {

// Which file a socket path names: its device and inode.
struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    bool known = false;
    bool operator==(const FileId& other) const
    {
        return known && other.known && device == other.device && inode == other.inode;
    }
};

// The socket file now at path (known false when there is none).
FileId IdOf(const char* path);

// An idle connected descriptor of the slot made to the socket file now at
// path, or -1; *file gets that file.
int Take(uint32_t slot, const char* path, FileId* file);
// Keeps a connected descriptor for the slot's next call (closing one kept
// before, and closing it instead when the pool belongs to another process);
// file: the socket file it was connected to (IdOf right after connecting,
// or what Take gave), so that giving it back costs no look at the path.
void Give(uint32_t slot, int fd, const FileId& file);
// Closes and forgets every kept connection.
void Reset();

} // namespace Kavix::ConnectionPool
