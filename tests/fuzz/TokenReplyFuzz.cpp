// Fuzz target: the token core reading the token's and the service's replies.
// The core talks to a scripted service on the real socket paths (run it
// through run-isolated) that answers each command with the next reply of the
// input, and closes the connection when the input has none left.
//
// Input: one byte choosing the operation, one parameter byte, then replies,
// each a two-byte big-endian length and its bytes (status word included).
// For the key imports, the verifications and the decryptions the first part
// is the caller's data (key blob, signature, cipher text) instead.
// The operations cover the information block, A310 and A311, the PIN
// states, the key type, the parameter codes that read, the slot list, the
// public keys ("ME 3" export, the token's own key for the PIN encryption),
// the stored PIN record, the object directory and block chains, the object
// cache with its attribute records and repairs, the key imports, signing,
// verification, decryption, random bytes and the PIN change.
//
// Whatever the replies, the PINs the operations pass never reach the trace
// log, neither as text nor in hex (unless the input itself carries them).
//
// The scripted token never answers 9001 (it would open the PIN pad's
// confirmation); such a reply is sent as 6F00.
//
// With MPHVX_FUZZ_MAKE_SEEDS=DIR the program makes seeds instead of fuzzing:
// a virtual token of the device service answers, and every operation's
// replies are written to DIR/token_reply/, the commands that filled the
// token to DIR/service_command/ and the token's folder to
// DIR/service_text/state-folder.
#include "Connection.h"
#include "EventStream.h"
#include "KavixToken.h"
#include "OsslHelpers.h"
#include "P11TokenApi.h"
#include "ScriptedService.h"
#include "ServiceRequestHandler.h"
#include "ServiceSupport.h"
#include "SystemPaths.h"
#include "ZelException.h"
#include "TokenRegistry.h"
#include "VirtualToken.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <fstream>
#include <map>
#include <functional>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

// Operations 11, 12 and 18 to 21 take the caller's data from the first part.
constexpr uint8_t kOperations = 24;
bool TakesCallerData(uint8_t operation)
{
    const uint8_t chosen = operation % kOperations;
    return chosen == 11 || chosen == 12 || (chosen >= 18 && chosen <= 21);
}

std::mutex g_lock;
std::deque<test::Bytes> g_replies;

test::ScriptedService::Reply NextReply(const test::Bytes&)
{
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_replies.empty())
        return test::CloseWithoutAnswer();
    test::Bytes reply = std::move(g_replies.front());
    g_replies.pop_front();
    if (reply.empty())
        return test::CloseWithoutAnswer();
    const size_t n = reply.size();
    if (n >= 2 && reply[n - 2] == 0x90 && reply[n - 1] == 0x01)
        reply[n - 2] = 0x6F, reply[n - 1] = 0x00;
    return {reply, false};
}

// Whether something answers on a path (a real service must never be replaced).
bool Answers(const std::string& path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    bool answers = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    if (fd >= 0)
        close(fd);
    return answers;
}

std::unique_ptr<test::ScriptedService> g_service;
std::unique_ptr<test::ScriptedService> g_slot;

// The PINs the operations pass.
const char* const kPins[] = {"71625340", "60913520", "Fz7kq2Lw"};

std::string HexText(const std::string& bytes)
{
    std::string hex;
    char two[4];
    for (unsigned char byte : bytes) {
        std::snprintf(two, sizeof(two), "%02X ", byte);
        hex += two;
    }
    hex.pop_back();
    return hex;
}

void CheckNoPinInTrace(const uint8_t* data, size_t size)
{
    std::ifstream in(ZEL::Paths::kTokenLog, std::ios::binary);
    std::string trace((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Hex dumps break their lines after 16 bytes: join them.
    for (size_t at; (at = trace.find("\n\t")) != std::string::npos;)
        trace.erase(at, 2);
    const std::string input(reinterpret_cast<const char*>(data), size);
    for (const char* pin : kPins) {
        if (input.find(pin) != std::string::npos)
            continue;
        if (trace.find(pin) != std::string::npos || trace.find(HexText(pin)) != std::string::npos) {
            std::fprintf(stderr, "the PIN %s is in the trace log\n", pin);
            std::abort();
        }
    }
}

// Every buffer a call gets is exactly as large as the room it is told of,
// so that a write past it shows.
using Room = std::vector<unsigned char>;

void RunOperation(uint8_t operation, uint8_t parameter, const test::Bytes& blob)
{
    uint32_t length = 0;
    uint32_t keySlot = parameter;
    switch (operation % kOperations) {
    case 0: {
        _S_DEV_CONFIG record{};
        record.ulSize = sizeof(record);
        KavixT_GetDeviceInfo(1, 0, &record);
        break;
    }
    case 1: {
        Room out(parameter);
        length = parameter;
        KavixT_GetKeyType(1, out.data(), &length);
        length = parameter;
        KavixT_GetDevName(1, out.data(), &length);
        break;
    }
    case 2: {
        // The parameter codes that read from the token, with the room each
        // one's data has.
        static const std::pair<uint32_t, size_t> kCodes[] = {{4, 4},   {5, 4},   {23, 1},  {24, 1},   {25, 2},
                                                             {26, 2}, {203, 256}, {303, 4}, {410, 1024}};
        const auto& [code, room] = kCodes[parameter % (sizeof(kCodes) / sizeof(kCodes[0]))];
        Room data(room, 0);
        data[0] = parameter & 0x0F; // parameter 203: the length of what is sent
        KavixT_ManTokenParam(1, code, data.data());
        break;
    }
    case 3: {
        // Room for 1 to 128 ids; any other count means 10.
        const uint32_t room = parameter >= 1 && parameter <= 128 ? parameter : 10;
        std::vector<uint32_t> slots(room);
        uint32_t count = parameter;
        KavixT_GetSlotList(1, slots.data(), &count);
        break;
    }
    case 4: {
        static const uint32_t kFlags[] = {0x20000, 0x20000 | 0x80000, 0x10000};
        length = (parameter & 0x80) ? 2304 : 768;
        Room out(length);
        KavixT_ExportPairKey(1, parameter & 0x1F, kFlags[(parameter >> 5) % 3], out.data(), &length);
        break;
    }
    case 5:
        // The stored PIN record, then the verification under the token's key.
        KavixT_Login(1, 2, nullptr, 0);
        break;
    case 6: {
        static const unsigned char pin[] = "71625340"; // a wrong PIN
        KavixT_Login(1, (parameter & 1) ? 1 : 2, pin, 8);
        break;
    }
    case 7: {
        uint32_t count = parameter & 0x3F;
        std::vector<uint32_t> numbers(count);
        KavixT_GetObjectList(1, parameter >> 6, count ? numbers.data() : nullptr, &count);
        break;
    }
    case 8: {
        length = (parameter & 1) ? 65536 : 300;
        Room out(length);
        KavixT_ReadObjectEx(1, (parameter & 2) ? 0xFF : 2, out.data(), &length);
        break;
    }
    case 9: {
        length = (parameter / 48) % 2 ? 100 : 65536;
        Room out(length);
        KavixT_ReadObject(1, 0, (parameter == 0xFF) ? 187245 : parameter % 48, out.data(), &length);
        break;
    }
    case 10:
        KavixT_DeleteObject(1, 0, parameter % 48, 0);
        break;
    case 11: {
        static const uint32_t kFlags[] = {0x10, 0x10 | 0x10000 | 0x10000000, 0x10 | 0x10000};
        KavixT_ImportPairKey(1, &keySlot, kFlags[parameter % 3], blob.data(), uint32_t(blob.size()));
        break;
    }
    case 12:
        KavixT_ImportPlainKey(1, &keySlot, blob.data(), uint32_t(blob.size()));
        break;
    case 13: {
        // The object cache: loads the stores and repairs what they leave out.
        P11_TOKEN_CleanCache(0, 3);
        if (P11_TOKEN_FindObjectsInit(1, nullptr, 0) != 0)
            break;
        CK_OBJECT_HANDLE handles[64];
        CK_ULONG count = 0;
        P11_TOKEN_FindObjects(handles, 64, &count);
        P11_TOKEN_FindObjectsFinal();
        for (CK_ULONG i = 0; i < count && i < 64; ++i) {
            Room label(200), id(100), modulus(300);
            CK_ATTRIBUTE query[] = {{CKA_LABEL, label.data(), label.size()},
                                    {CKA_ID, id.data(), id.size()},
                                    {CKA_MODULUS, modulus.data(), modulus.size()}};
            P11_TOKEN_GetAttribute(handles[i], query, 3);
        }
        P11_TOKEN_CleanCache(0, 3);
        break;
    }
    case 14: {
        P11_TOKEN_INFO_RECORD info{};
        _S_DEV_CONFIG record{};
        P11_TOKEN_GetTokenInfo(1, &info, &record);
        CK_SLOT_INFO slotInfo{};
        P11_TOKEN_GetSlotInfo(1, &slotInfo);
        break;
    }
    case 15: {
        static const unsigned char data[] = "object written over a damaged chain";
        uint32_t number = parameter % 48;
        KavixT_UpdateObject(1, 2, number, data, sizeof(data));
        break;
    }
    // On-token cryptography with the RSA pair in key slot 5 and the SM2 pair
    // in key slot 1; the parameter chooses the room for the answer.
    case 16: {
        unsigned char digest[32] = {1, 2, 3};
        length = parameter == 0xFF ? 16 : 512;
        Room out(length);
        KavixT_RsaSign(1, 5, 0x40000, digest, 32, out.data(), &length);
        break;
    }
    case 17: {
        unsigned char digest[32] = {1, 2, 3};
        length = parameter == 0xFF ? 16 : 512;
        Room out(length);
        KavixT_EccSign(1, 1, 0x800000, digest, 32, out.data(), &length);
        break;
    }
    case 18: {
        length = (parameter & 2) ? 20 : 256;
        Room hash(length);
        KavixT_RsaVerify(1, 5, (parameter & 1) ? 0x40000 : 0, blob.data(), uint32_t(blob.size()), hash.data(),
                         &length);
        break;
    }
    case 19: {
        Room digest(32, 1);
        length = 32;
        KavixT_EccVerify(1, 1, 0, blob.data(), uint32_t(blob.size()), digest.data(), &length);
        break;
    }
    case 20: {
        length = parameter == 0xFF ? 8 : 512;
        Room out(length);
        KavixT_RsaDecrypt(1, 5, blob.data(), uint32_t(blob.size()), out.data(), &length);
        break;
    }
    case 21: {
        length = parameter == 0xFF ? 8 : 512;
        Room out(length);
        KavixT_EccDecrypt(1, 1, blob.data(), uint32_t(blob.size()), out.data(), &length);
        break;
    }
    case 22: {
        Room out(parameter);
        KavixT_GetRandBytes(1, out.data(), parameter);
        break;
    }
    default: {
        static const unsigned char oldPin[] = "60913520";
        static const unsigned char newPin[] = "Fz7kq2Lw";
        KavixT_ChangePin(1, 2, oldPin, 8, newPin, 8);
        break;
    }
    }
}

// The token core's functions leave with CVYRException (a ZEL::CZelException)
// by design; anything else escaping is a fault and ends the run.
void Run(uint8_t operation, uint8_t parameter, const test::Bytes& blob)
{
    try {
        RunOperation(operation, parameter, blob);
    } catch (const ZEL::CZelException&) {
    }
}

} // namespace

namespace {

// Seeds from a virtual token of the device service.
class SeedMaker {
public:
    explicit SeedMaker(std::string dir) : m_dir(std::move(dir))
    {
        std::filesystem::create_directories(m_dir + "/token_reply");
        std::filesystem::create_directories(m_dir + "/service_command");
        m_folder = fuzz::NewFolder("fuzz-seed-token");
        fuzz::DefaultToken().SaveAll(m_folder);
        m_token = std::make_shared<devsvc::VirtualToken>(fuzz::DefaultToken(), m_folder);
        m_token->Started(1);
        m_tokens.Add(m_token);
        m_service = std::make_unique<test::ScriptedService>(test::ScriptedService::SlotPath(0),
                                                            [this](const test::Bytes& c) { return Answer(m_serviceSide, c, true); });
        m_slot = std::make_unique<test::ScriptedService>(test::ScriptedService::SlotPath(1),
                                                         [this](const test::Bytes& c) { return Answer(m_slotSide, c, false); });
    }

    void MakeAll()
    {
        // Fill the token the way a user would, and keep the commands.
        static const unsigned char pin[] = "60913520";
        Expect(KavixT_Login(1, 2, pin, 8) == 0, "login");
        const test::Bytes publicObject = Records({{0, {2, 0, 0, 0}}, {3, Text("fuzz data")}, {0x11, Text("public value")}});
        const test::Bytes privateObject = Records({{0, {0, 0, 0, 0}}, {3, Text("secret")}, {0x11, test::Bytes(300, 0x5A)}});
        uint32_t number = 0;
        Expect(KavixT_CreateObject(1, 2, &number, publicObject.data(), uint32_t(publicObject.size()), 0) == 0, "public object");
        Expect(KavixT_CreateObject(1, 1, &number, privateObject.data(), uint32_t(privateObject.size()), 0) == 0, "private object");
        uint32_t keySlot = 0;
        Expect(KavixT_GeneratePairKey(1, &keySlot, 256, nullptr, 0) == 0, "SM2 key pair");
        const test::Bytes blob = RsaBlob();
        keySlot = 0;
        Expect(KavixT_ImportPairKey(1, &keySlot, 0x10 | 0x10000000, blob.data(), uint32_t(blob.size())) == 0, "RSA import");
        WriteCommands("fill-token", 0x00, m_slotCommands);
        WriteCommands("fill-token-verified", 0x01, m_slotCommands);

        // The caller's data of the operations that take some.
        std::map<uint8_t, test::Bytes> callerData{{11, blob}, {12, blob}};
        unsigned char digest[32] = {1, 2, 3};
        unsigned char out[512];
        uint32_t length = sizeof(out);
        if (KavixT_RsaSign(1, 5, 0x40000, digest, 32, out, &length) == 0)
            callerData[18] = test::Bytes(out, out + length);
        length = sizeof(out);
        if (KavixT_EccSign(1, 1, 0x800000, digest, 32, out, &length) == 0)
            callerData[19] = test::Bytes(out, out + length);
        length = sizeof(out);
        if (KavixT_RsaEncrypt(1, 5, digest, 32, out, &length) == 0)
            callerData[20] = test::Bytes(out, out + length);
        length = sizeof(out);
        if (KavixT_EccEncrypt(1, 1, digest, 32, out, &length) == 0)
            callerData[21] = test::Bytes(out, out + length);

        for (uint8_t operation = 0; operation < kOperations; ++operation) {
            // Key slots 1 (the SM2 pair) and 5 (the RSA pair) for the export,
            // with the flags that the parameter's upper bits choose.
            const std::vector<uint8_t> parameters = operation == 4 ? std::vector<uint8_t>{0x01, 0x05, 0x21, 0x85}
                                                                   : std::vector<uint8_t>{0x00, 0x01, 0x42, 0xFF};
            m_slotCommands.clear();
            for (uint8_t parameter : parameters) {
                // Each operation meets a token the user is logged in to.
                KavixT_Login(1, 2, pin, 8);
                m_replies.clear();
                const test::Bytes caller = callerData[operation];
                Run(operation, parameter, caller);
                test::Bytes seed{operation, parameter};
                if (TakesCallerData(operation))
                    Append(seed, caller);
                for (const test::Bytes& reply : m_replies)
                    Append(seed, reply);
                char name[64];
                std::snprintf(name, sizeof(name), "/token_reply/op%02u-%02x", operation, parameter);
                Write(m_dir + name, seed);
            }
            char name[64];
            std::snprintf(name, sizeof(name), "op%02u-verified", operation);
            WriteCommands(name, 0x01, m_slotCommands);
        }
        WriteCommands("service-requests", 0x80, m_serviceCommands);

        // The token's folder after all this, for the state-folder parser.
        test::Bytes folder{6};
        for (const std::string& file : fuzz::StateFiles()) {
            std::ifstream in(m_folder + "/" + file, std::ios::binary);
            Append(folder, test::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
        }
        std::filesystem::create_directories(m_dir + "/service_text");
        Write(m_dir + "/service_text/state-folder", folder);
    }

private:
    test::ScriptedService::Reply Answer(std::unique_ptr<devsvc::Connection>& side, const test::Bytes& command,
                                        bool serviceSocket)
    {
        if (!side)
            side = std::make_unique<devsvc::Connection>(-1, serviceSocket ? nullptr : m_token, m_requests, m_stopping);
        (serviceSocket ? m_serviceCommands : m_slotCommands).push_back(command);
        test::Bytes reply = side->Answer(command);
        m_replies.push_back(reply);
        return {reply, false};
    }

    static test::Bytes Text(const char* text) { return test::Bytes(text, text + std::strlen(text)); }

    static test::Bytes Records(const std::vector<std::pair<uint32_t, test::Bytes>>& records)
    {
        test::Bytes out;
        for (const auto& [type, value] : records) {
            for (uint32_t word : {type, uint32_t(value.size())})
                for (int i = 0; i < 4; ++i)
                    out.push_back(uint8_t(word >> (8 * i)));
            out.insert(out.end(), value.begin(), value.end());
        }
        return out;
    }

    static test::Bytes RsaBlob()
    {
        EVP_PKEY* rsa = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(1024));
        unsigned char* der = nullptr;
        const int derLength = rsa ? i2d_PrivateKey(rsa, &der) : 0;
        test::Bytes blob(9 * 128);
        uint32_t blobLength = uint32_t(blob.size());
        Expect(derLength > 0 && Ossl_RsaPrivate_d2me(der, uint32_t(derLength), blob.data(), &blobLength) == 1, "RSA blob");
        OPENSSL_free(der);
        EVP_PKEY_free(rsa);
        blob.resize(blobLength);
        return blob;
    }

    static void Append(test::Bytes& seed, const test::Bytes& part)
    {
        const size_t length = part.size() < 0xFFFF ? part.size() : 0xFFFF;
        seed.push_back(uint8_t(length >> 8));
        seed.push_back(uint8_t(length));
        seed.insert(seed.end(), part.begin(), part.begin() + long(length));
    }

    void WriteCommands(const char* name, uint8_t flags, const std::vector<test::Bytes>& commands)
    {
        test::Bytes seed{flags};
        for (const test::Bytes& command : commands)
            Append(seed, command);
        Write(m_dir + "/service_command/" + name, seed);
    }

    static void Write(const std::string& path, const test::Bytes& bytes)
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        Expect(bool(out), path.c_str());
    }

    static void Expect(bool condition, const char* what)
    {
        if (!condition) {
            std::fprintf(stderr, "seed making failed: %s\n", what);
            std::exit(1);
        }
    }

    std::string m_dir;
    std::string m_folder;
    std::shared_ptr<devsvc::VirtualToken> m_token;
    devsvc::TokenRegistry m_tokens;
    devsvc::EventStream m_events;
    devsvc::ServiceRequestHandler m_requests{m_tokens, m_events};
    std::atomic<bool> m_stopping{false};
    std::unique_ptr<devsvc::Connection> m_serviceSide;
    std::unique_ptr<devsvc::Connection> m_slotSide;
    std::vector<test::Bytes> m_slotCommands;
    std::vector<test::Bytes> m_serviceCommands;
    std::vector<test::Bytes> m_replies;
    std::unique_ptr<test::ScriptedService> m_service;
    std::unique_ptr<test::ScriptedService> m_slot;
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const std::string servicePath = test::ScriptedService::SlotPath(0);
    if (Answers(servicePath)) {
        std::fprintf(stderr, "a device service answers on %s: run this target through run-isolated\n",
                     servicePath.c_str());
        std::exit(1);
    }
    if (const char* dir = std::getenv("MPHVX_FUZZ_MAKE_SEEDS")) {
        SeedMaker maker(dir);
        maker.MakeAll();
        std::exit(0);
    }
    g_service = std::make_unique<test::ScriptedService>(servicePath, NextReply);
    g_slot = std::make_unique<test::ScriptedService>(test::ScriptedService::SlotPath(1), NextReply);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const uint8_t operation = data[0];
    const uint8_t parameter = data[1];
    std::deque<test::Bytes> replies;
    for (size_t at = 2; at + 2 <= size;) {
        const size_t length = size_t(data[at]) << 8 | data[at + 1];
        at += 2;
        const size_t take = length < size - at ? length : size - at;
        replies.emplace_back(data + at, data + at + take);
        at += take;
    }
    test::Bytes blob;
    if (TakesCallerData(operation) && !replies.empty()) {
        blob = std::move(replies.front());
        replies.pop_front();
    }
    {
        std::lock_guard<std::mutex> hold(g_lock);
        g_replies = std::move(replies);
    }
    // Each input starts with an empty trace log.
    if (FILE* log = std::fopen(ZEL::Paths::kTokenLog, "r+")) {
        (void)!ftruncate(fileno(log), 0);
        std::fclose(log);
    }
    Run(operation, parameter, blob);
    {
        std::lock_guard<std::mutex> hold(g_lock);
        g_replies.clear();
    }
    CheckNoPinInTrace(data, size);
    g_service->ClearCommands();
    g_slot->ClearCommands();
    return 0;
}
