// One virtual token in its slot: the stored state (TokenState), what the
// service keeps for the slot (SlotServiceState), whether it is plugged in,
// its button, and its security state (which PINs are verified). Every member is used with Mutex() held, which is held for
// one whole exchange, so commands of concurrent connections never interleave.
#pragma once

#include "ButtonPolicy.h"
#include "Bytes.h"
#include "RsaKey.h"
#include "SlotServiceState.h"
#include "TokenKey.h"
#include "TokenState.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace devsvc {

class Apdu;
class CommandTable;
class TokenSession;

class VirtualToken {
public:
    enum class Button { Ok, Cancel };

    // folder: where the state lives (see TokenState.h).
    VirtualToken(TokenState state, std::string folder);

    std::mutex& Mutex() { return m_mutex; }

    uint32_t Slot() const { return m_state.slot; }
    TokenState& State() { return m_state; }
    const std::string& Folder() const { return m_folder; }
    SlotServiceState& Service() { return m_service; }

    bool Present() const { return m_state.present && !m_removed; }
    bool Removed() const { return m_removed; }
    void MarkRemoved();
    // Present(), readable without the lock (for the slot list).
    bool Visible() const { return m_visible; }
    // Changes whenever the token is plugged in; sessions of an older one start over.
    uint64_t Generation() const { return m_generation; }

    // Runs one token command (the token must be present).
    Bytes Execute(TokenSession& session, const Apdu& command);

    // Stores a change of the token's content: the status time is renewed and
    // written first, then save writes the changed part. False (with a logged
    // reason) when the disk refused; the caller then undoes its change.
    bool CommitChange(const std::function<void(const TokenState&, const std::string&)>& save);

    // Plugging; each persists "present" and returns false when nothing changed.
    bool Plug(uint64_t arrivalTime);
    bool Unplug();
    // The service started with the token present: a new arrival, no event.
    void Started(uint64_t arrivalTime);

    // The button policy persists; a press waits (in memory) until the token
    // next waits for its button. Setting the policy forgets a waiting press.
    void SetButtonPolicy(ButtonPolicy::Value policy);
    void Press(Button button) { m_press = button; }
    std::optional<Button> TakePress();

    // The security state belongs to the token, not to a connection: a PIN
    // verified on one connection lets every connection use the private keys,
    // as on a real token. It lives in memory only: a successful VERIFY (user)
    // or EXTERNAL AUTHENTICATE 00 (SO) sets it, a failed one clears it, and
    // unplugging, plugging in, a restart of the service and every change of
    // that PIN clear it.
    bool IsUserVerified() const { return m_userVerified; }
    void SetUserVerified(bool verified) { m_userVerified = verified; }
    bool IsSoVerified() const { return m_soVerified; }
    void SetSoVerified(bool verified) { m_soVerified = verified; }

    // The token's own RSA key 0x1B; nothing when its PEM cannot be read.
    const RsaKey* DeviceKey();

    // The key pair in a key slot, parsed from its PEM once and kept while the
    // PEM stays the same (a new, imported or deleted key, or an
    // initialisation, changes or removes it); nothing when the slot is empty
    // or the PEM unreadable. Kept keys are dropped on unplugging and removal.
    std::optional<TokenKey> ParsedKey(unsigned char slot);
    void DropParsedKeys();

    // The commands every virtual token understands.
    static const CommandTable& Commands();

private:
    void ForgetSecurityState();

    std::mutex m_mutex;
    TokenState m_state;
    std::string m_folder;
    SlotServiceState m_service;
    bool m_removed = false;
    std::atomic<bool> m_visible{false};
    uint64_t m_generation = 0;
    std::optional<Button> m_press;
    std::optional<RsaKey> m_deviceKey;
    bool m_userVerified = false;
    bool m_soVerified = false;

    // A parsed key with the PEM it came from (wiped when dropped).
    struct ParsedKeyEntry {
        std::string pem;
        TokenKey key;
        ~ParsedKeyEntry();
    };
    std::map<unsigned char, std::unique_ptr<ParsedKeyEntry>> m_parsedKeys;
};

} // namespace devsvc
