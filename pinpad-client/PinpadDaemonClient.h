// The client side of the PIN pad daemon: one request per connection. When
// the daemon is busy a PIN request fails at once and a confirmation is shown
// in this process through the PIN pad library.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Pinpad {

enum : uint32_t {
    DAEMON_RESULT_FAILED = 0xE011FFFF,
    DAEMON_RESULT_BUSY = 0xE011F004,
    // The daemon's socket path is another user's (a socket, file or link
    // they made, or their daemon): no daemon of this user can serve there.
    // Distinct from the PIN pad's time-out (0xE011000F).
    DAEMON_RESULT_UNTRUSTED = 0xE011F005,
    DAEMON_RESULT_NOT_SENT = 0xFFFFFFFF,
};

// Connects to the daemon socket (10 tries, 300 ms apart) and checks that the
// daemon runs as this user. Returns the descriptor, -1 when unreachable, -2
// when the peer is another user or, at once, when what lies at the socket
// path belongs to another user.
int tryToConnectToServer();

// Runs the daemon's start script in the background.
void StartPinpadDaemon(int deviceSocket);

uint32_t sendToAndRecvFromPinpadDaemon(int deviceSocket, uint8_t* request, uint32_t length, bool startDaemon);
// Sends an open-wait-dialog request without waiting for an answer; returns
// the bytes written (0 when nothing was sent).
uint32_t sendToPinpadDaemonForOpenWaitDlg(uint8_t* request, uint32_t length);
// Returns the first reply byte (0: no file); when it is not 0 the path
// follows and is copied with its terminating zero. A path that does not fit
// in pathRoom bytes gives 0 (failure) with nothing written.
uint32_t sendToAndRecvFromPinpadDaemonForChooseFile(uint8_t* request, uint32_t length, char* path, size_t pathRoom);

} // namespace Pinpad
