// The command line of the device-service program (see README.md):
//   serve [--state DIR] [--verbose]
//   provision [--state DIR] [--profile FILE] [key=value...]
//   list | plug SLOT | unplug SLOT | remove SLOT
//   button SLOT confirm|cancel|timeout|manual | press SLOT ok|cancel
// The administrative commands talk to the running service over its control
// socket when it serves the same state directory, and otherwise change the
// state directory themselves under its lock.
#pragma once

namespace devsvc {

class Cli {
public:
    static int Main(int argc, char** argv);
};

} // namespace devsvc
