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
    };
    static constexpr int kReplyLimitMs = 30000;

    static Answer Request(const std::string& request);
};

} // namespace devsvc
