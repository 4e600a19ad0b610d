// What one client connection has set up on a token: the current file and
// the security environment chosen for the next operation. Each connection
// has its own, as if on its own logical channel, so that concurrent clients
// never see each other's selections. A session made before the token was
// last plugged in starts over.
#pragma once

#include <cstdint>
#include <optional>

namespace devsvc {

class TokenSession {
public:
    enum class Environment { None, DeviceSignature };

    void Reset(uint64_t generation)
    {
        m_generation = generation;
        currentFile.reset();
        currentIsElementary = false;
        environment = Environment::None;
    }
    uint64_t Generation() const { return m_generation; }

    std::optional<uint16_t> currentFile;
    bool currentIsElementary = false;
    Environment environment = Environment::None;

private:
    uint64_t m_generation = 0;
};

} // namespace devsvc
