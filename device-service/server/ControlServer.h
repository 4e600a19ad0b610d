// The control socket's side of the service. One request per connection, as
// text: a first line "verb [arguments]", for provision the profile's
// "key = value" lines after it, then the client closes its sending side.
// The reply is "ok" and the verb's output lines, or "error: <message>".
//
//   info                  state=<state directory>, pid=<process id>
//   list                  the token list (TokenAdmin::List)
//   provision             slot=<new slot id>
//   plug N | unplug N | remove N
//   button N confirm|cancel|timeout|manual
//   press N ok|cancel
#pragma once

#include <mutex>
#include <string>

namespace devsvc {

class TokenAdmin;

class ControlServer {
public:
    static constexpr size_t kMaxRequest = 64 * 1024;
    static constexpr int kReadLimitMs = 2000;

    ControlServer(TokenAdmin& admin, std::string stateRoot) : m_admin(admin), m_stateRoot(std::move(stateRoot)) {}

    // Reads one request from fd and answers it.
    void Serve(int fd);
    // The reply text to one request (requests run one at a time).
    std::string Handle(const std::string& request);

private:
    TokenAdmin& m_admin;
    std::string m_stateRoot;
    std::mutex m_mutex;
};

} // namespace devsvc
