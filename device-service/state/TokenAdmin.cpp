/*
 * Administers virtual tokens on two levels at once: the StateStore on disk and the TokenRegistry
 * of live VirtualToken objects. Each slot operation looks the token up through Token, changes it
 * while holding that token's mutex, and then calls the matching Hooks only after the lock is
 * released. Provision writes the folder before it registers the token, and Remove deletes the
 * folder before it drops the token from the registry, so a failure on disk leaves the registry as
 * it was. Every error reaches the caller as a std::runtime_error whose text is meant for the user.
 */
#include "TokenAdmin.h"

#include "RsaKey.h"
#include "ServiceLog.h"
#include "StateStore.h"
#include "TokenProfile.h"
#include "TokenRegistry.h"
#include "UniqueClock.h"

#include <openssl/rand.h>

#include <algorithm>
#include <set>
#include <stdexcept>

namespace devsvc {

namespace {

constexpr int kDeviceKeyBits = 1024; // the token's PIN commands carry its RSA cipher text in a one-byte Lc

// Builds 16 characters: "VT", the slot modulo 10000 as four digits, then ten random decimal
// digits. Slot 12 gives "VT0012" followed by the ten digits.
std::string MakeSerial(uint32_t slot)
{
    unsigned char random[10];
    if (RAND_bytes(random, sizeof random) != 1)
        throw std::runtime_error("no random numbers for a serial number");
    // "VT", four digits and the terminating zero take 7 bytes, so 8 is enough.
    char head[8];
    std::snprintf(head, sizeof head, "VT%04u", slot % 10000);
    std::string serial = head;
    for (unsigned char byte : random)
        serial += static_cast<char>('0' + byte % 10);
    return serial;
}

std::string SerialOf(const TokenState& state)
{
    // The serial is the 16 bytes at offsets 20 to 35 of info, cut at the first zero byte.
    std::string serial(state.info.begin() + 20, state.info.begin() + 36);
    serial.erase(std::find(serial.begin(), serial.end(), '\0'), serial.end());
    return serial;
}

} // namespace

TokenAdmin::TokenAdmin(const StateStore& store, TokenRegistry& tokens) : m_store(store), m_tokens(tokens) {}

TokenAdmin::TokenAdmin(const StateStore& store, TokenRegistry& tokens, Hooks hooks)
    : m_store(store), m_tokens(tokens), m_hooks(std::move(hooks))
{
}

void TokenAdmin::LoadAll()
{
    for (uint32_t slot : m_store.Slots()) {
        // Each slot is loaded on its own. A failure in Load, such as a slot mismatch, in the
        // VirtualToken constructor or in Add is logged, and loading carries on.
        try {
            m_tokens.Add(std::make_shared<VirtualToken>(m_store.Load(slot), m_store.TokenFolder(slot)));
        } catch (const std::exception& e) {
            ServiceLog::Problem("token in slot " + std::to_string(slot) + " skipped: " + e.what());
        }
    }
}

std::shared_ptr<VirtualToken> TokenAdmin::Token(uint32_t slot) const
{
    auto token = m_tokens.Find(slot);
    if (!token)
        throw std::runtime_error("no token in slot " + std::to_string(slot));
    return token;
}

uint32_t TokenAdmin::Provision(const TokenProfile& profile)
{
    profile.Validate();
    // Taken slots are the union of the folders on disk and the registered tokens.
    std::set<uint32_t> taken;
    for (uint32_t slot : m_store.Slots())
        taken.insert(slot);
    for (const auto& token : m_tokens.All())
        taken.insert(token->Slot());
    uint32_t slot = profile.slot;
    // A profile slot of 0 picks the lowest free id from 1 up. With {1, 2, 4} taken this gives 3,
    // and with 1 to 65535 all taken slot reaches 65536 and is refused.
    if (slot == 0) {
        slot = 1;
        while (taken.count(slot))
            ++slot;
        if (slot > 0xFFFF)
            throw std::runtime_error("no free slot id");
    } else if (taken.count(slot)) {
        throw std::runtime_error("slot " + std::to_string(slot) + " is taken");
    }

    std::string serial = profile.serial.empty() ? MakeSerial(slot) : profile.serial;
    RsaKey deviceKey = RsaKey::Generate(kDeviceKeyBits);
    TokenState state = TokenState::FromProfile(profile, slot, serial, deviceKey, UniqueClock::Next());
    // Create throws if the folder exists, before anything has been registered.
    m_store.Create(state);

    auto token = std::make_shared<VirtualToken>(state, m_store.TokenFolder(slot));
    m_tokens.Add(token);
    // The added hook runs before any arrival is announced. A present token is started under its
    // lock, and arrived is called once that lock is released.
    if (m_hooks.added)
        m_hooks.added(token);
    if (state.present) {
        {
            std::lock_guard<std::mutex> lock(token->Mutex());
            token->Started(UniqueClock::Next());
        }
        if (m_hooks.arrived)
            m_hooks.arrived(slot);
    }
    return slot;
}

void TokenAdmin::Plug(uint32_t slot)
{
    auto token = Token(slot);
    bool changed;
    {
        std::lock_guard<std::mutex> lock(token->Mutex());
        // Plug reports whether the state changed, so plugging in a token that is already plugged
        // in calls no hook.
        changed = token->Plug(UniqueClock::Next());
    }
    if (changed && m_hooks.arrived)
        m_hooks.arrived(slot);
}

void TokenAdmin::Unplug(uint32_t slot)
{
    auto token = Token(slot);
    bool changed;
    {
        std::lock_guard<std::mutex> lock(token->Mutex());
        changed = token->Unplug();
    }
    if (changed && m_hooks.left)
        m_hooks.left(slot);
}

void TokenAdmin::SetButtonPolicy(uint32_t slot, const std::string& policy)
{
    // The policy name is checked before the lookup, so a bad name is reported even for an unknown
    // slot.
    auto value = ButtonPolicy::FromName(policy);
    if (!value)
        throw std::runtime_error("button policy must be confirm, cancel, timeout or manual");
    auto token = Token(slot);
    std::lock_guard<std::mutex> lock(token->Mutex());
    token->SetButtonPolicy(*value);
}

void TokenAdmin::Press(uint32_t slot, const std::string& button)
{
    if (button != "ok" && button != "cancel")
        throw std::runtime_error("press ok or cancel");
    if (!m_hooks.serving)
        throw std::runtime_error("the device service is not running: a press needs it");
    auto token = Token(slot);
    // The lock stays held from the presence check through the press, so the token cannot be
    // unplugged in between.
    std::lock_guard<std::mutex> lock(token->Mutex());
    if (!token->Present())
        throw std::runtime_error("the token in slot " + std::to_string(slot) + " is not plugged in");
    token->Press(button == "ok" ? VirtualToken::Button::Ok : VirtualToken::Button::Cancel);
}

void TokenAdmin::Remove(uint32_t slot)
{
    auto token = Token(slot);
    bool wasPresent;
    {
        std::lock_guard<std::mutex> lock(token->Mutex());
        // Presence is read, the folder is removed and the token is marked, all under one lock. If
        // StateStore::Remove throws, the token stays registered and unmarked.
        wasPresent = token->Present();
        m_store.Remove(slot);
        token->MarkRemoved();
    }
    m_tokens.Take(slot);
    // removed is called first, and left follows only if the token was plugged in.
    if (m_hooks.removed)
        m_hooks.removed(slot);
    if (wasPresent && m_hooks.left)
        m_hooks.left(slot);
}

std::string TokenAdmin::List() const
{
    std::string text;
    // Each token is locked only while its own line is built, in registry order.
    for (const auto& token : m_tokens.All()) {
        std::lock_guard<std::mutex> lock(token->Mutex());
        const TokenState& state = token->State();
        text += "slot=" + std::to_string(state.slot) + " present=" + (state.present ? "yes" : "no") +
                " button=" + ButtonPolicy::Name(state.button) + " serial=" + SerialOf(state) +
                " name=" + state.deviceName + "\n";
    }
    return text;
}

} // namespace devsvc
