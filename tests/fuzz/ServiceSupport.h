// Shared pieces of the device service's fuzz targets: splitting an input
// into length-prefixed parts, a private folder, and a virtual token made
// once from the default profile.
#pragma once

#include "RsaKey.h"
#include "TokenProfile.h"
#include "TokenState.h"

#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace fuzz {

using Bytes = std::vector<unsigned char>;

// Parts of an input: each a two-byte big-endian length and its bytes (the
// last one cut short when the input ends).
inline std::vector<Bytes> Parts(const uint8_t* data, size_t size)
{
    std::vector<Bytes> parts;
    for (size_t at = 0; at + 2 <= size;) {
        const size_t length = size_t(data[at]) << 8 | data[at + 1];
        at += 2;
        const size_t take = length < size - at ? length : size - at;
        parts.emplace_back(data + at, data + at + take);
        at += take;
    }
    return parts;
}

// A fresh folder under the temporary directory (a private one when the
// target runs through run-isolated).
inline std::string NewFolder(const char* name)
{
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + name + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("cannot create " + pattern);
    return pattern;
}

// The files of a token folder that the state-folder input gives, in order.
inline const std::vector<std::string>& StateFiles()
{
    static const std::vector<std::string> files{"token.conf", "status-time", "info.bin", "settings.conf",
                                                "stored-data.bin", "pins.conf", "files/A310.bin", "files/A311.bin",
                                                "files/A312.bin", "keys/1B.pem", "keys/01.pem"};
    return files;
}

// The state of a token made from the default profile, with its own key; the
// key is made once (it takes a while).
inline const devsvc::TokenState& DefaultToken()
{
    static const devsvc::TokenState state = [] {
        devsvc::TokenProfile profile;
        profile.Validate();
        return devsvc::TokenState::FromProfile(profile, 1, "FUZZ000000000001", devsvc::RsaKey::Generate(1024), 1);
    }();
    return state;
}

} // namespace fuzz
