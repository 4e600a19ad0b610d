// The administration of the virtual tokens: provisioning, plugging,
// unplugging, the button, removal and the list. The running service uses it
// with hooks that raise events and open or close slot sockets; the command
// line tool uses it directly on the state directory while no service runs.
#pragma once

#include "VirtualToken.h"

#include <functional>
#include <memory>
#include <string>

namespace devsvc {

class StateStore;
class TokenProfile;
class TokenRegistry;

class TokenAdmin {
public:
    struct Hooks {
        std::function<void(const std::shared_ptr<VirtualToken>&)> added; // before its arrival is announced
        std::function<void(uint32_t slot)> arrived;
        std::function<void(uint32_t slot)> left;
        std::function<void(uint32_t slot)> removed;
        bool serving = false; // a press only means something to a running service
    };

    TokenAdmin(const StateStore& store, TokenRegistry& tokens);
    TokenAdmin(const StateStore& store, TokenRegistry& tokens, Hooks hooks);

    // Loads every token folder; a broken one is reported and skipped.
    void LoadAll();

    // All of these throw std::runtime_error with a message for the user.
    uint32_t Provision(const TokenProfile& profile);
    void Plug(uint32_t slot);
    void Unplug(uint32_t slot);
    void SetButtonPolicy(uint32_t slot, const std::string& policy);
    void Press(uint32_t slot, const std::string& button);
    void Remove(uint32_t slot);
    // One line per token: slot=N present=yes|no button=POLICY serial=S name=NAME
    std::string List() const;

private:
    std::shared_ptr<VirtualToken> Token(uint32_t slot) const;

    const StateStore& m_store;
    TokenRegistry& m_tokens;
    Hooks m_hooks;
};

} // namespace devsvc
