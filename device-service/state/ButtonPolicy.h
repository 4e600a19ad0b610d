// How a virtual token's OK/C button answers when the token waits for it
// (status 9001): pressed at once (confirm, cancel), the token giving up on
// its own (timeout), or only when someone runs "device-service press" (manual).
#pragma once

#include <optional>
#include <string>

namespace devsvc {

class ButtonPolicy {
public:
    enum Value { Confirm, Cancel, Timeout, Manual };

    static std::optional<Value> FromName(const std::string& name)
    {
        if (name == "confirm")
            return Confirm;
        if (name == "cancel")
            return Cancel;
        if (name == "timeout")
            return Timeout;
        if (name == "manual")
            return Manual;
        return std::nullopt;
    }

    static const char* Name(Value value)
    {
        switch (value) {
        case Confirm:
            return "confirm";
        case Cancel:
            return "cancel";
        case Timeout:
            return "timeout";
        case Manual:
            return "manual";
        }
        return "confirm";
    }
};

} // namespace devsvc
