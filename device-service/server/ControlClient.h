// The command line tool's side of the control socket (see ControlServer.h).
#pragma once

#include <string>

namespace devsvc {

class ControlClient {
public:
    struct Answer {
        bool reached = false; // a service answered
        bool ok = false;
        std::string text;     // the output lines, or the error message
        // The socket is served by another user (not this one, not root):
        // nothing was sent; text says who.
        bool refused = false;
    };
    static constexpr int kReplyLimitMs = 30000;

    // Connects to the control socket, checks that its peer runs as this
    // user or as root before a byte is sent (a profile carries PINs, and a
    // stranger could forge the answers), then sends the request.
    static Answer Request(const std::string& request);
};

} // namespace devsvc
