// Socket helpers of the PIN pad client: whole reads and writes, passing a
// descriptor, and one exchange with the device service on a device socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

namespace Pinpad {

// Transfers exactly count bytes; an interrupted call is retried. Returns
// count, or -1 on any other error and on end of stream while reading.
ssize_t Readn(int fd, void* buffer, size_t count);
ssize_t Writen(int fd, const void* buffer, size_t count);

// Sends one data byte 0 with the descriptor as SCM_RIGHTS. 0 or -1.
int sendShareSocketFd(int socket, int descriptor);
// Receives one data byte and exactly one descriptor (close-on-exec). Extra
// descriptors are closed and truncated control data is refused. 0 or -1.
int recvShareSocketFd(int socket, int* descriptor);

// Writes a command to the device service and reads its reply (at most 1024
// bytes, waiting with poll for at most 10 s). Returns the status word, the
// service's error code for a 6-byte error reply, or 0xFFFFFFFF when the
// exchange failed, nothing came in time or the reply is shorter than a
// status word. With a response buffer, the data
// (without status word) goes there, bounded by *responseLength on entry.
uint32_t sendToAndRecvFromSocket(int socket, const uint8_t* command, uint32_t length, uint8_t* response,
                                 uint32_t* responseLength);

// Whether the peer of a connected Unix socket runs as this process's user.
bool PeerIsThisUser(int socket);

} // namespace Pinpad
