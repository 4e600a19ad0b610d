#include "TokenRegistry.h"

#include "VirtualToken.h"

namespace devsvc {

std::shared_ptr<VirtualToken> TokenRegistry::Find(uint32_t slot) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_tokens.find(slot);
    return found == m_tokens.end() ? nullptr : found->second;
}

std::vector<std::shared_ptr<VirtualToken>> TokenRegistry::All() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::shared_ptr<VirtualToken>> all;
    for (const auto& entry : m_tokens)
        all.push_back(entry.second);
    return all;
}

std::vector<uint32_t> TokenRegistry::PresentSlots() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<uint32_t> slots;
    for (const auto& [slot, token] : m_tokens)
        if (token->Visible())
            slots.push_back(slot);
    return slots;
}

void TokenRegistry::Add(std::shared_ptr<VirtualToken> token)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_tokens[token->Slot()] = std::move(token);
}

std::shared_ptr<VirtualToken> TokenRegistry::Take(uint32_t slot)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_tokens.find(slot);
    if (found == m_tokens.end())
        return nullptr;
    auto token = found->second;
    m_tokens.erase(found);
    return token;
}

} // namespace devsvc
