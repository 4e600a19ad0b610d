// The service's own messages on standard error. Problems are always printed;
// with --verbose also one line per connection and per command (class,
// instruction and status word only: never data, PINs or keys).
#pragma once

#include <string>

namespace devsvc {

class ServiceLog {
public:
    static void SetVerbose(bool verbose);
    static bool Verbose();
    static void Info(const std::string& line);    // only with --verbose
    static void Problem(const std::string& line); // always
};

} // namespace devsvc
