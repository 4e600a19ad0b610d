// What one client connection has set up on a token: the current file, the
// security environment chosen for the next operation, the challenge the
// token gave out, and an operation that waits for the token's button. (What
// was verified belongs to the token: VirtualToken::IsUserVerified.) Each connection has its own, as if on its
// own logical channel, so that concurrent clients never see each other's
// state. A session made before the token was last plugged in starts over.
#pragma once

#include "Bytes.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace devsvc {

class VirtualToken;

class TokenSession {
public:
    enum class Environment { None, DeviceSignature };

    // What E0 22 set up for a key slot: the next signing, verification,
    // encryption or decryption, and what the later commands gathered for it.
    struct KeyEnvironment {
        // Rewrap: E0 22 41 E8 chose the key slot that wrapped data is handed
        // to (keySlot); E0 2A C6 C0 00 kid then re-wraps for it.
        enum class Use { Sign, HashSign, Verify, Encrypt, Decrypt, Rewrap };
        Use use = Use::Sign;
        unsigned char keySlot = 0;
        unsigned char algorithm = 0;
        Bytes hash;            // signing: the hash given; verification: the hash handed over
        bool hashGiven = false;
        Bytes message;         // signing with on-token hashing: the chunks so far
        bool messageOpen = false;
    };

    // The symmetric engine's key and chaining value after 00 8A 01.
    struct Engine {
        Bytes key;
        Bytes iv;       // as set up
        Bytes chain;    // the running chaining value between blocks
    };

    // An operation held back until the user presses the token's button (see
    // ButtonWait). It runs when the button confirms and returns the reply
    // the operation would have given at once.
    struct Wait {
        using Operation = std::function<Bytes(VirtualToken& token, TokenSession& session)>;
        Operation operation;
        std::chrono::steady_clock::time_point since;
        unsigned polls = 0;
    };

    void Reset(uint64_t generation)
    {
        m_generation = generation;
        currentFile.reset();
        currentIsElementary = false;
        environment = Environment::None;
        challenge.clear();
        wait.reset();
        confirmedResult.reset();
        keyEnvironment.reset();
        engine.reset();
    }
    uint64_t Generation() const { return m_generation; }

    std::optional<uint16_t> currentFile;
    bool currentIsElementary = false;
    Environment environment = Environment::None;

    // The latest GET CHALLENGE answer, until a command uses it (empty: none).
    Bytes challenge;
    std::optional<KeyEnvironment> keyEnvironment;
    std::optional<Engine> engine;

    // The operation waiting for the button, if any.
    std::optional<Wait> wait;
    // The data of the last operation the button confirmed (or of a message
    // signing that needed no button), until fetched.
    std::optional<Bytes> confirmedResult;

private:
    uint64_t m_generation = 0;
};

} // namespace devsvc
