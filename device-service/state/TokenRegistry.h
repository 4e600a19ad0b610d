// The virtual tokens a running service holds, by slot id.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace devsvc {

class VirtualToken;

class TokenRegistry {
public:
    std::shared_ptr<VirtualToken> Find(uint32_t slot) const;
    std::vector<std::shared_ptr<VirtualToken>> All() const;
    // Slot ids of the tokens plugged in, ascending.
    std::vector<uint32_t> PresentSlots() const;
    void Add(std::shared_ptr<VirtualToken> token);
    std::shared_ptr<VirtualToken> Take(uint32_t slot);

private:
    mutable std::mutex m_mutex;
    std::map<uint32_t, std::shared_ptr<VirtualToken>> m_tokens;
};

} // namespace devsvc
