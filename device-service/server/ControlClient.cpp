/*
 * Sends one text request over the control socket and sorts the reply into an Answer. It connects,
 * checks the peer before sending anything, sends the request, then half-closes to mark its end. It
 * reads until the service closes the connection or a wait runs past kReplyLimitMs.
 */
#include "ControlClient.h"

#include "SystemPaths.h"
#include "UnixSocket.h"

#include <cerrno>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace devsvc {

ControlClient::Answer ControlClient::Request(const std::string& request)
{
    Answer answer;
    int fd = UnixSocket::Connect(ZEL::Paths::kDeviceServiceControlSocket);
    // If the connection fails, reached stays false, so the caller knows no service answered.
    if (fd < 0)
        return answer;
    uid_t uid = 0;
    pid_t pid = 0;
    if (!UnixSocket::PeerAllowed(fd, uid, pid)) {
        ::close(fd);
        answer.refused = true;
        answer.text = std::string(ZEL::Paths::kDeviceServiceControlSocket) + " is served by user " +
                      std::to_string(uid) + ", neither this user nor root: not used";
        return answer;
    }
    std::string text;
    if (UnixSocket::SendAll(fd, reinterpret_cast<const unsigned char*>(request.data()), request.size()) &&
        ::shutdown(fd, SHUT_WR) == 0) {
        char chunk[4096];
        // The limit applies to each wait, not to the whole reply.
        while (UnixSocket::WaitReadable(fd, kReplyLimitMs) > 0) {
            ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            text.append(chunk, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    // A reply with neither prefix, including an empty one, leaves reached false.
    if (text.rfind("ok\n", 0) == 0) {
        answer.reached = answer.ok = true;
        answer.text = text.substr(3);
    } else if (text.rfind("error: ", 0) == 0) {
        answer.reached = true;
        answer.text = text.substr(7);
        if (!answer.text.empty() && answer.text.back() == '\n')
            answer.text.pop_back();
    }
    return answer;
}

} // namespace devsvc
