/*
 * Reads one text request from a control connection, runs it against TokenAdmin, and writes back an
 * "ok" or "error:" reply. Serve reads until the client half-closes, a wait exceeds kReadLimitMs,
 * or kMaxRequest bytes have arrived. Handle splits the first line into words and passes the rest
 * to the provision profile. Handle holds m_mutex, so requests from concurrent connections run one
 * at a time. Any exception from parsing or from TokenAdmin becomes an error reply.
 */
#include "ControlServer.h"

#include "ServiceLog.h"
#include "TokenAdmin.h"
#include "TokenProfile.h"
#include "UnixSocket.h"

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <unistd.h>
#include <vector>

namespace devsvc {

namespace {

// Requires words[1] to be decimal 1 to 65535: "12" gives 12, while "0", "12x" and "70000" throw.
uint32_t SlotArgument(const std::vector<std::string>& words)
{
    if (words.size() < 2)
        throw std::runtime_error("a slot id is missing");
    const std::string& text = words[1];
    char* end = nullptr;
    unsigned long slot = std::strtoul(text.c_str(), &end, 10);
    // strtoul accepts a leading minus and wraps the value around, so a '-' is rejected here
    // explicitly.
    if (text.empty() || *end != '\0' || text[0] == '-' || slot < 1 || slot > 0xFFFF)
        throw std::runtime_error("not a slot id: " + text);
    return static_cast<uint32_t>(slot);
}

} // namespace

void ControlServer::Serve(int fd)
{
    std::string request;
    char chunk[4096];
    while (request.size() < kMaxRequest) {
        // A timeout or a wait error drops the connection without any reply.
        if (UnixSocket::WaitReadable(fd, kReadLimitMs) <= 0)
            return;
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return;
        if (n == 0)
            break;
        request.append(chunk, static_cast<size_t>(n));
    }
    // A request that reaches exactly kMaxRequest bytes is treated as too long, even if it was
    // complete.
    std::string reply = request.size() >= kMaxRequest ? "error: request too long\n" : Handle(request);
    UnixSocket::SendAll(fd, reinterpret_cast<const unsigned char*>(reply.data()), reply.size());
}

std::string ControlServer::Handle(const std::string& request)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Without a newline, the whole request is the first line and the body is empty.
    size_t newline = request.find('\n');
    std::string first = request.substr(0, newline);
    std::string body = newline == std::string::npos ? std::string() : request.substr(newline + 1);
    std::istringstream split(first);
    std::vector<std::string> words;
    for (std::string word; split >> word;)
        words.push_back(word);
    if (words.empty())
        return "error: empty request\n";
    const std::string& verb = words[0];
    ServiceLog::Info("control: " + verb);
    try {
        if (verb == "info")
            return "ok\nstate=" + m_stateRoot + "\npid=" + std::to_string(::getpid()) + "\n";
        if (verb == "list")
            return "ok\n" + m_admin.List();
        if (verb == "provision") {
            TokenProfile profile;
            profile.ParseText(body, "profile");
            return "ok\nslot=" + std::to_string(m_admin.Provision(profile)) + "\n";
        }
        if (verb == "plug") {
            m_admin.Plug(SlotArgument(words));
            return "ok\n";
        }
        if (verb == "unplug") {
            m_admin.Unplug(SlotArgument(words));
            return "ok\n";
        }
        if (verb == "remove") {
            m_admin.Remove(SlotArgument(words));
            return "ok\n";
        }
        if (verb == "button" || verb == "press") {
            uint32_t slot = SlotArgument(words);
            // Exactly three words: "press 2 ok" passes, while a fourth word is rejected.
            if (words.size() != 3)
                throw std::runtime_error(verb + " needs a slot and a value");
            if (verb == "button")
                m_admin.SetButtonPolicy(slot, words[2]);
            else
                m_admin.Press(slot, words[2]);
            return "ok\n";
        }
        return "error: unknown request " + verb + "\n";
    } catch (const std::exception& e) {
        return std::string("error: ") + e.what() + "\n";
    }
}

} // namespace devsvc
