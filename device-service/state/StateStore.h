// The state directory: where the virtual tokens live between runs.
//
//   <root>/               0700
//     lock                held by whoever writes (the running service, or
//                         a command line tool while the service is down)
//     event-number        the last event number given out
//     tokens/<slot>/      one folder per token (see TokenState.h)
//
// A new token is written into a hidden folder first and renamed into place,
// so a token folder is either complete or absent.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace devsvc {

class TokenState;

class StateStore {
public:
    // $XDG_STATE_HOME/mphvx-device-service, else ~/.local/state/mphvx-device-service.
    static std::string DefaultRoot();

    // Creates the root (and missing parents) with mode 0700; a root of another
    // user is refused and a root open to others is closed. Throws std::runtime_error.
    explicit StateStore(const std::string& root);

    const std::string& Root() const { return m_root; }
    std::string LockPath() const { return m_root + "/lock"; }
    std::string TokenFolder(uint32_t slot) const;

    // Slot ids of the token folders, ascending.
    std::vector<uint32_t> Slots() const;
    TokenState Load(uint32_t slot) const;
    // Throws std::runtime_error when the slot is taken or writing fails.
    void Create(const TokenState& token) const;
    void Remove(uint32_t slot) const;

    // Deletes half-made and half-deleted token folders and the temporary
    // files of interrupted writes that a crash left behind; only while
    // holding the lock.
    void CleanLeftovers() const;

    uint32_t LoadEventNumber() const;
    void SaveEventNumber(uint32_t number) const;

private:
    std::string m_root;
};

} // namespace devsvc
