// Fuzz target: what the device service parses besides token commands. The
// first byte chooses the parser:
//   0  a token command (Apdu::Parse)
//   1  a command on the service socket, 2 on a slot socket (CommandFramer)
//   3  a control request (ControlServer::Handle) to a service holding one
//      token; provision and remove are left out (they make and delete
//      tokens, which takes long and changes what later inputs meet)
//   4  a profile (TokenProfile::ParseText and Validate)
//   5  "key = value" text (KeyValueText)
//   6  a token folder of the state directory, loaded as the service does at
//      its start; a token that loads then answers a few commands. Input:
//      parts with a two-byte length each, in the order of fuzz::StateFiles().
// Run it through run-isolated (it writes folders under /tmp).
#include "Apdu.h"
#include "CommandFramer.h"
#include "ControlServer.h"
#include "KeyValueText.h"
#include "ServiceSupport.h"
#include "StateStore.h"
#include "TokenAdmin.h"
#include "TokenRegistry.h"
#include "TokenSession.h"
#include "VirtualToken.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace {

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

void ParseApdu(const fuzz::Bytes& bytes)
{
    devsvc::Apdu apdu;
    const devsvc::Apdu::Status status = devsvc::Apdu::Parse(bytes, apdu);
    if (status != devsvc::Apdu::Status::Complete)
        return;
    Check(bytes.size() >= 4 && bytes.size() <= devsvc::Apdu::kMaxLength);
    Check(apdu.cla == bytes[0] && apdu.ins == bytes[1] && apdu.p1 == bytes[2] && apdu.p2 == bytes[3]);
    Check(apdu.hasData == !apdu.data.empty());
    Check(apdu.data.size() <= 65535);
    if (apdu.hasLe)
        Check(apdu.ne >= 1 && apdu.ne <= 65536);
    // The fields account for every byte.
    size_t expected = 4 + apdu.data.size();
    if (apdu.extended)
        expected += (apdu.hasData ? 3 : 1) + (apdu.hasLe ? 2 : 0);
    else
        expected += (apdu.hasData ? 1 : 0) + (apdu.hasLe ? 1 : 0);
    Check(expected == bytes.size());
}

void Frame(devsvc::CommandFramer::Socket socket, const fuzz::Bytes& bytes)
{
    const auto status = devsvc::CommandFramer::Check(socket, bytes);
    // A complete request of the slot's own kind has exactly its length.
    if (status == devsvc::CommandFramer::Status::Complete && devsvc::CommandFramer::IsSlotRequest(bytes) &&
        socket == devsvc::CommandFramer::Socket::Slot) {
        const size_t length = devsvc::CommandFramer::SlotRequestLength(bytes.size() >= 3 ? bytes[2] : 0);
        Check(length == 0 || length == bytes.size());
    }
}

// A service state with one token, for the control requests.
struct ControlFixture {
    std::string root = fuzz::NewFolder("fuzz-control");
    devsvc::StateStore store{root};
    devsvc::TokenRegistry tokens;
    devsvc::TokenAdmin admin{store, tokens};
    devsvc::ControlServer server{admin, root};

    ControlFixture()
    {
        devsvc::TokenProfile profile;
        profile.slot = 1;
        admin.Provision(profile);
    }
};

void Control(const fuzz::Bytes& bytes)
{
    static ControlFixture fixture;
    const std::string request(bytes.begin(), bytes.end());
    const std::string first = request.substr(0, request.find('\n'));
    if (first.find("provision") != std::string::npos || first.find("remove") != std::string::npos)
        return;
    const std::string reply = fixture.server.Handle(request);
    Check(reply.rfind("ok\n", 0) == 0 || reply.rfind("error: ", 0) == 0);
    Check(!reply.empty() && reply.back() == '\n');
}

void Profile(const fuzz::Bytes& bytes)
{
    devsvc::TokenProfile profile;
    try {
        profile.ParseText(std::string(bytes.begin(), bytes.end()), "fuzz");
        profile.Validate();
    } catch (const std::invalid_argument&) {
        return;
    }
    // What validates must make a token.
    (void)devsvc::TokenState::LayoutFor(profile.modelCode, profile.publicMemory, profile.privateMemory);
}

void KeyValues(const fuzz::Bytes& bytes)
{
    std::string error;
    const auto entries = devsvc::KeyValueText::Parse(std::string(bytes.begin(), bytes.end()), error);
    if (!error.empty())
        return;
    // Written out and read back, the entries stay what they were (values
    // with line breaks are written with blanks).
    std::string again;
    const auto back = devsvc::KeyValueText::Parse(devsvc::KeyValueText::Format(entries), again);
    Check(again.empty() && back.size() == entries.size());
    for (size_t i = 0; i < back.size(); ++i)
        Check(back[i].first == entries[i].first);
}

void StateFolder(const uint8_t* data, size_t size)
{
    static const std::string root = fuzz::NewFolder("fuzz-state");
    static devsvc::StateStore store(root);
    const std::string folder = store.TokenFolder(1);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    std::filesystem::create_directories(folder + "/files");
    std::filesystem::create_directories(folder + "/keys");
    const std::vector<fuzz::Bytes> parts = fuzz::Parts(data, size);
    for (size_t i = 0; i < parts.size() && i < fuzz::StateFiles().size(); ++i) {
        std::ofstream out(folder + "/" + fuzz::StateFiles()[i], std::ios::binary);
        out.write(reinterpret_cast<const char*>(parts[i].data()), std::streamsize(parts[i].size()));
    }

    devsvc::TokenRegistry tokens;
    devsvc::TokenAdmin admin(store, tokens);
    admin.LoadAll();
    (void)admin.List();
    std::shared_ptr<devsvc::VirtualToken> token = tokens.Find(1);
    if (!token || !token->Present())
        return;
    // Commands that read what was loaded: the information block, the PIN
    // states, the key types, the files, the device key and a public key.
    static const fuzz::Bytes kCommands[] = {
        {0xF0, 0xF6, 0x00, 0x00, 0x00},       {0x10, 0xF6, 0x00, 0x10, 0x04},
        {0x10, 0xF6, 0x00, 0x11, 0x04},       {0xF0, 0xF8, 0x00, 0x00, 0x0A, 0xDF, 0x20, 0x00, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00},
        {0x00, 0xA4, 0x00, 0x00, 0x02, 0xA3, 0x10}, {0x00, 0xB0, 0x00, 0x00, 0x12},
        {0x00, 0xA4, 0x00, 0x00, 0x02, 0xA3, 0x11}, {0x00, 0xB0, 0x00, 0x00, 0xB8},
        {0x00, 0xA4, 0x00, 0x00, 0x02, 0xA3, 0x12}, {0x00, 0xB0, 0x00, 0x00, 0x00, 0x00, 0xE4},
        {0xF0, 0xFD, 0x00, 0x00, 0x02},       {0xE0, 0xB4, 0x01, 0x1B, 0x00},
        {0xE0, 0xB4, 0x02, 0x01, 0x00},       {0x00, 0x84, 0x00, 0x00, 0x08},
    };
    std::lock_guard<std::mutex> lock(token->Mutex());
    devsvc::TokenSession session;
    session.Reset(token->Generation());
    for (const fuzz::Bytes& command : kCommands) {
        devsvc::Apdu apdu;
        if (devsvc::Apdu::Parse(command, apdu) == devsvc::Apdu::Status::Complete) {
            try {
                (void)token->Execute(session, apdu);
            } catch (const std::exception&) {
                // the connection answers 6F00
            }
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const fuzz::Bytes rest(data + 1, data + size);
    switch (data[0] % 7) {
    case 0: ParseApdu(rest); break;
    case 1: Frame(devsvc::CommandFramer::Socket::Service, rest); break;
    case 2: Frame(devsvc::CommandFramer::Socket::Slot, rest); break;
    case 3: Control(rest); break;
    case 4: Profile(rest); break;
    case 5: KeyValues(rest); break;
    default: StateFolder(data + 1, size - 1); break;
    }
    return 0;
}
