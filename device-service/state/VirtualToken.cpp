#include "VirtualToken.h"

#include "ButtonWait.h"
#include "CommandTable.h"
#include "DeviceCommands.h"
#include "DeviceSignatureCommands.h"
#include "FileCommands.h"
#include "KeyPairCommands.h"
#include "PinCommands.h"
#include "ServiceLog.h"
#include "UniqueClock.h"

#include <openssl/crypto.h>

#include <stdexcept>

namespace devsvc {

VirtualToken::VirtualToken(TokenState state, std::string folder) : m_state(std::move(state)), m_folder(std::move(folder))
{
    UniqueClock::Observe(m_state.statusTime);
    m_visible = m_state.present;
}

void VirtualToken::MarkRemoved()
{
    m_removed = true;
    m_visible = false;
    DropParsedKeys();
}

VirtualToken::ParsedKeyEntry::~ParsedKeyEntry() { OPENSSL_cleanse(pem.data(), pem.size()); }

std::optional<TokenKey> VirtualToken::ParsedKey(unsigned char slot)
{
    auto stored = m_state.keys.find(slot);
    auto parsed = m_parsedKeys.find(slot);
    if (stored == m_state.keys.end()) {
        if (parsed != m_parsedKeys.end())
            m_parsedKeys.erase(parsed);
        return std::nullopt;
    }
    if (parsed != m_parsedKeys.end() && parsed->second->pem == stored->second)
        return parsed->second->key;
    std::optional<TokenKey> key = TokenKey::FromPem(stored->second);
    if (!key) {
        if (parsed != m_parsedKeys.end())
            m_parsedKeys.erase(parsed);
        return std::nullopt;
    }
    m_parsedKeys[slot] = std::unique_ptr<ParsedKeyEntry>(new ParsedKeyEntry{stored->second, *key});
    return key;
}

void VirtualToken::DropParsedKeys() { m_parsedKeys.clear(); }

const CommandTable& VirtualToken::Commands()
{
    static const CommandTable table = [] {
        CommandTable t;
        FileCommands::Register(t);
        DeviceCommands::Register(t);
        DeviceSignatureCommands::Register(t);
        PinCommands::Register(t);
        // After DeviceSignatureCommands: it takes over E0 22 41 E8 and
        // E0 2A C6 C0 and hands the device signature's forms back.
        KeyPairCommands::Register(t);
        ButtonWait::Register(t);
        return t;
    }();
    return table;
}

Bytes VirtualToken::Execute(TokenSession& session, const Apdu& command)
{
    if (auto refused = ButtonWait::Refuse(session, command))
        return *refused;
    return Commands().Dispatch(*this, session, command);
}

bool VirtualToken::CommitChange(const std::function<void(const TokenState&, const std::string&)>& save)
{
    try {
        m_state.statusTime = UniqueClock::Next();
        m_state.SaveStatusTime(m_folder);
        save(m_state, m_folder);
        return true;
    } catch (const std::exception& e) {
        ServiceLog::Problem("slot " + std::to_string(Slot()) + ": cannot store a change: " + e.what());
        return false;
    }
}

bool VirtualToken::Plug(uint64_t arrivalTime)
{
    if (m_state.present)
        return false;
    m_state.present = true;
    try {
        m_state.SaveConfig(m_folder);
    } catch (...) {
        m_state.present = false;
        throw;
    }
    m_visible = true;
    Started(arrivalTime);
    return true;
}

bool VirtualToken::Unplug()
{
    if (!m_state.present)
        return false;
    m_state.present = false;
    try {
        m_state.SaveConfig(m_folder);
    } catch (...) {
        m_state.present = true;
        throw;
    }
    m_visible = false;
    m_service.Left();
    DropParsedKeys();
    ++m_generation;
    m_press.reset();
    ForgetSecurityState();
    return true;
}

void VirtualToken::Started(uint64_t arrivalTime)
{
    m_service.Arrived(arrivalTime);
    ++m_generation;
    m_press.reset();
    ForgetSecurityState();
}

void VirtualToken::ForgetSecurityState()
{
    m_userVerified = false;
    m_soVerified = false;
}

void VirtualToken::SetButtonPolicy(ButtonPolicy::Value policy)
{
    ButtonPolicy::Value old = m_state.button;
    m_state.button = policy;
    try {
        m_state.SaveConfig(m_folder);
    } catch (...) {
        m_state.button = old;
        throw;
    }
    m_press.reset();
}

std::optional<VirtualToken::Button> VirtualToken::TakePress()
{
    std::optional<Button> press = m_press;
    m_press.reset();
    return press;
}

const RsaKey* VirtualToken::DeviceKey()
{
    if (!m_deviceKey) {
        auto pem = m_state.keys.find(TokenState::kDeviceKeyId);
        if (pem == m_state.keys.end())
            return nullptr;
        m_deviceKey = RsaKey::FromPem(pem->second);
    }
    return m_deviceKey ? &*m_deviceKey : nullptr;
}

} // namespace devsvc
