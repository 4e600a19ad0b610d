// Everything a virtual token stores, and how it lies in its folder of the
// state directory:
//
//   token.conf        slot, present, device_name, object_load_word, button, button_on
//   status-time       the device status time (microseconds since 1970)
//   info.bin          the 128-byte information block (F0 F6)
//   files/XXXX.bin    one file per elementary file, named by its id (A310.bin ...)
//   settings.conf     the setting registers (F0 FD/FE/F2), "XXXX = hex"
//   stored-data.bin   the bytes stored with E4 26
//   pins.conf         user and SO PIN: the value the token compares, tries, factory mark;
//                     the unlock key (when one was written) and its tries
//   keys/1B.pem       the token's own RSA key 0x1B (unencrypted PKCS#8)
//
// Files are mode 0600 in 0700 folders; each is replaced atomically.
#pragma once

#include "ButtonPolicy.h"
#include "Bytes.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace devsvc {

class RsaKey;
class TokenProfile;

class TokenState {
public:
    static constexpr size_t kInfoBlockSize = 128;
    static constexpr unsigned char kDeviceKeyId = 0x1B;

    struct Pin {
        Bytes value; // what the token compares with: the PIN, or its MD5 digest when hashed
        unsigned maxTries = 6;
        unsigned triesLeft = 6;
        bool factory = true; // the factory PIN is still set
        // The 4 bytes of 10 F6 00 10/11: factory mark, maximum tries, tries left, locked.
        Bytes StateBytes() const;
    };

    // Block size and split of the object store as the token core lays out a
    // fresh directory for this token; the block files are sized to match.
    struct StoreLayout {
        size_t blockSize = 128;
        unsigned split = 1;
        size_t publicBlocks = 0;
        size_t privateBlocks = 0;
    };
    static StoreLayout LayoutFor(const std::string& modelCode, uint32_t publicMemory, uint32_t privateMemory);

    // A new token made from a validated profile.
    static TokenState FromProfile(const TokenProfile& profile, uint32_t slot, const std::string& serial,
                                  const RsaKey& deviceKey, uint64_t createdAt);

    // Reads a token folder; throws std::runtime_error naming what is wrong.
    static TokenState Load(const std::string& folder);
    // Writes every part into folder (created when missing).
    void SaveAll(const std::string& folder) const;

    // Writers of the single parts; each throws std::runtime_error.
    void SaveConfig(const std::string& folder) const;
    void SaveStatusTime(const std::string& folder) const;
    void SaveInfo(const std::string& folder) const;
    void SaveFile(const std::string& folder, uint16_t id) const;
    void SaveSettings(const std::string& folder) const;
    void SaveStoredData(const std::string& folder) const;
    void SavePins(const std::string& folder) const;
    void SaveKeys(const std::string& folder) const;

    uint32_t slot = 0;
    bool present = true;
    std::string deviceName;
    uint32_t objectLoadWord = 0;
    ButtonPolicy::Value button = ButtonPolicy::Confirm;
    // Operations that wait for the button (names of ButtonWait, e.g. "verify").
    std::set<std::string> buttonOperations;
    // GET CHALLENGE gives 4 or 8 bytes only (6700 to other lengths), as
    // some tokens do; otherwise any length from 1 to 256.
    bool shortChallenges = false;
    uint64_t statusTime = 0;
    Bytes info;
    std::map<uint16_t, Bytes> files;
    std::map<uint16_t, Bytes> settings;
    Bytes storedData;
    Pin userPin;
    Pin soPin;
    // The unlock key (16 bytes) once written; empty while the token has none,
    // and then its factory mark is set.
    Pin unlockKey;
    std::map<unsigned char, std::string> keys; // key id -> private key PEM
};

} // namespace devsvc
