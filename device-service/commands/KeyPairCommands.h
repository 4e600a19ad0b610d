// The key slots 1..N (A310 byte 8) and the cryptography done with them, the
// random numbers and the symmetric engine. README.md ("Key pairs and
// cryptography") lists every command with its answers.
#pragma once

#include <cstddef>

namespace devsvc {

class CommandTable;

class KeyPairCommands {
public:
    static constexpr unsigned kMaxKeySlots = 16;
    // The largest message chunk of E0 C2 (answered by the chunk size query).
    static constexpr unsigned kChunkSize = 256;
    // The most a message signed with on-token hashing may hold.
    static constexpr size_t kMaxMessage = 1 << 20;

    static void Register(CommandTable& table);
};

} // namespace devsvc
