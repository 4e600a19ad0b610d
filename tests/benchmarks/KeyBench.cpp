// Signatures per second through the token core and the real device service
// (RSA-2048 and SM2, private key on the virtual token), through
// P11_TOKEN_Sign and the KavixT_ signing calls, next to the same key signing
// in this process with OpenSSL; the token commands, service requests and
// trace lines one signature costs; and the floor every command stands on: a
// bare Unix-socket echo next to one command through the token core.
// Prints figures; not a test. Run it isolated, because it starts the device
// service on the system's socket paths:
//   build/release/bin/run-isolated build/release/bin -- build/release/bin/key_bench
#include "AttributeTemplate.h"
#include "DeviceServiceProcess.h"
#include "KavixSocketIns.h"
#include "KavixToken.h"
#include "P11ObjectList.h"
#include "P11TokenApi.h"
#include "P11VendorDefs.h"
#include "SystemPaths.h"
#include "TokenTrace.h"
#include "TraceFileAndLineInfo.h"
#include "ZelException.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;

namespace {

constexpr uint32_t kHashSha256 = 0x40000;
constexpr uint32_t kHashSm3 = 0x800000;

// Calls per second of two ways to do a thing, measured in turns of 100 ms
// each over about the given time, so that a change of the machine's load
// falls on both alike; 0 for a way whose call failed.
struct Rates {
    double first, second;
};

Rates PerSecondInTurns(double seconds, const std::function<bool()>& first, const std::function<bool()>& second)
{
    long calls[2] = {0, 0};
    double spent[2] = {0, 0};
    bool failed[2] = {false, false};
    const std::function<bool()>* ways[2] = {&first, &second};
    const auto start = Clock::now();
    while (std::chrono::duration<double>(Clock::now() - start).count() < seconds) {
        for (int way = 0; way < 2; ++way) {
            const auto turn = Clock::now();
            double elapsed = 0;
            while (!failed[way] && elapsed < 0.1) {
                failed[way] = !(*ways[way])();
                ++calls[way];
                elapsed = std::chrono::duration<double>(Clock::now() - turn).count();
            }
            spent[way] += elapsed;
        }
    }
    auto rate = [&](int way) { return failed[way] || spent[way] == 0 ? 0.0 : double(calls[way]) / spent[way]; };
    return {rate(0), rate(1)};
}

struct Spread {
    double median, p90, p99;
};

Spread Micros(int rounds, const std::function<void()>& once)
{
    std::vector<double> micros;
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        once();
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(micros.begin(), micros.end());
    auto at = [&](double share) { return micros[size_t(double(micros.size()) * share)]; };
    return {at(0.5), at(0.9), at(0.99)};
}

// What the token core's trace log shows since the last look.
struct LogCounts {
    int tokenCommands = 0;
    int serviceRequests = 0;
    int lines = 0;
};

LogCounts CountLog()
{
    std::ifstream log(ZEL::Paths::kTokenLog);
    std::string line;
    LogCounts counts;
    while (std::getline(log, line)) {
        ++counts.lines;
        if (line.find("Send Data to Slot id") == std::string::npos)
            continue;
        // Service requests start 11 11; short commands are dumped on the label's line.
        // Token commands sent under the kept slot state count as token
        // commands, and their exchange's state check as one service request.
        if (line.find(":\t11 11 ") != std::string::npos)
            ++counts.serviceRequests;
        else
            ++counts.tokenCommands;
        if (line.find("(11 11 0F if state ") != std::string::npos)
            ++counts.serviceRequests;
    }
    return counts;
}

LogCounts CostOf(const std::function<bool()>& once)
{
    const LogCounts before = CountLog();
    once();
    const LogCounts after = CountLog();
    return {after.tokenCommands - before.tokenCommands, after.serviceRequests - before.serviceRequests,
            after.lines - before.lines};
}

bool Raw(uint32_t slot, const Bytes& command)
{
    Kavix::CKavixSocketIns channel;
    Kavix::CSlotAutoConnectAndLock scope(channel, slot);
    return channel.Run(command.data(), uint32_t(command.size())) == 0;
}

// The private key of a key slot as the virtual token keeps it.
EVP_PKEY* TokenPrivateKey(const test::DeviceServiceProcess& service, uint32_t slot, unsigned keySlot)
{
    char name[8];
    std::snprintf(name, sizeof(name), "%02X", keySlot);
    const std::string path = service.StateDir() + "/tokens/" + std::to_string(slot) + "/keys/" + name + ".pem";
    FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr)
        return nullptr;
    EVP_PKEY* key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    return key;
}

// One private-key signature of the digest with OpenSSL.
bool OpensslSign(EVP_PKEY* key, bool rsa, const unsigned char* digest, size_t length)
{
    unsigned char signature[512];
    size_t signatureLength = sizeof(signature);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    bool ok = ctx != nullptr && EVP_PKEY_sign_init(ctx) == 1;
    if (ok && rsa)
        ok = EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
             EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1;
    ok = ok && EVP_PKEY_sign(ctx, signature, &signatureLength, digest, length) == 1;
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

// A private-key object for P11_TOKEN_Sign: the key pair's number and its
// public value read back from the token, as the object cache holds it.
CK_OBJECT_HANDLE KeyObject(uint32_t slot, unsigned keySlot, bool rsa)
{
    unsigned char blob[Kavix::CP11ObjectList::kKeyBlobRoom];
    uint32_t length = sizeof(blob);
    const int64_t exported = KavixT_ExportPairKey(slot, keySlot, rsa ? 0x20000 : 0xA0000, blob, &length);
    if (exported != 0) {
        std::fprintf(stderr, "export of key %u: %08llX\n", keySlot, static_cast<unsigned long long>(exported));
        return 0;
    }
    const ZEL::CBufferT<unsigned char> value = Kavix::P11KeyValueFromBlob(blob, length, nullptr);
    test::AttributeTemplate key;
    key.ULong(CKA_CLASS, CKO_PRIVATE_KEY)
        .ULong(CKA_KEY_TYPE, rsa ? CKK_RSA : CKK_EC)
        .Byte(CKA_PRIVATE, 1)
        .Byte(CKA_VENDOR_KEY_NUMBER, uint8_t(keySlot))
        .Raw(rsa ? CKA_MODULUS : CKA_EC_POINT, Bytes(value.GetData(), value.GetData() + value.GetLength()));
    const std::vector<CK_ATTRIBUTE> attributes = key.Get();
    CK_OBJECT_HANDLE handle = 0;
    try {
        Kavix::g_p11ObjectList.CreateObject(slot, 0, attributes.data(), attributes.size(), &handle);
    } catch (const ZEL::CZelException& e) {
        std::fprintf(stderr, "key object %u: %08llX\n", keySlot, static_cast<unsigned long long>(e.GetCode()));
        return 0;
    }
    return handle;
}

// The floor: a bare echo over a Unix stream socket to another process, the
// same hop every command makes to the service.
Spread EchoRoundTrip(int rounds)
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
        return {};
    pid_t echo = fork();
    if (echo == 0) {
        close(pair[0]);
        unsigned char buffer[64];
        for (;;) {
            ssize_t n = read(pair[1], buffer, sizeof(buffer));
            if (n <= 0 || write(pair[1], buffer, size_t(n)) != n)
                _exit(0);
        }
    }
    close(pair[1]);
    const unsigned char message[7] = {0x00, 0xA4, 0x00, 0x00, 0x02, 0xA3, 0x11};
    unsigned char reply[64];
    Spread spread = Micros(rounds, [&] {
        (void)!write(pair[0], message, sizeof(message));
        (void)!read(pair[0], reply, sizeof(reply));
    });
    close(pair[0]);
    waitpid(echo, nullptr, 0);
    return spread;
}

void PrintSpread(const char* what, const Spread& s, const char* extra = "")
{
    std::printf("%-52s median %8.1f us  p90 %8.1f us  p99 %8.1f us%s\n", what, s.median, s.p90, s.p99, extra);
}

// The cost of a new connection alone: an echo server in another process
// that serves each connection on a thread started for it, or on a thread
// that waits for the next connection. Connect, one exchange, close.
Spread NewConnectionEcho(bool threadPerConnection, int rounds)
{
    const char* path = "/tmp/.key_bench_echo.sock";
    ::unlink(path);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path);
    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(listener, 64) != 0)
        return {};
    pid_t server = fork();
    if (server == 0) {
        auto serve = [](int fd) {
            unsigned char buffer[64];
            ssize_t n;
            while ((n = read(fd, buffer, sizeof(buffer))) > 0)
                if (write(fd, buffer, size_t(n)) != n)
                    break;
            close(fd);
        };
        std::mutex lock;
        std::condition_variable ready;
        std::vector<int> waiting;
        std::thread worker;
        if (!threadPerConnection)
            worker = std::thread([&] {
                for (;;) {
                    std::unique_lock<std::mutex> hold(lock);
                    ready.wait(hold, [&] { return !waiting.empty(); });
                    int fd = waiting.back();
                    waiting.pop_back();
                    hold.unlock();
                    serve(fd);
                }
            });
        for (;;) {
            int fd = accept(listener, nullptr, nullptr);
            if (fd < 0)
                _exit(0);
            if (threadPerConnection) {
                std::thread(serve, fd).detach();
            } else {
                std::lock_guard<std::mutex> hold(lock);
                waiting.push_back(fd);
                ready.notify_one();
            }
        }
    }
    close(listener);
    const unsigned char message[3] = {0x11, 0x11, 0x0A};
    unsigned char reply[64];
    Spread spread = Micros(rounds, [&] {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
            write(fd, message, sizeof(message)) == ssize_t(sizeof(message)))
            (void)!read(fd, reply, sizeof(reply));
        close(fd);
    });
    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);
    ::unlink(path);
    return spread;
}

} // namespace

int main()
{
    test::DeviceServiceProcess service;
    const uint32_t slot = service.Provision();
    const unsigned char pin[] = "60913520";
    if (KavixT_Login(slot, 2, pin, 8) != 0 || !Raw(slot, {0xE0, 0x46, 0x03, 0x01, 0x02, 0x01, 0x20}) ||
        !Raw(slot, {0xE0, 0x46, 0x01, 0x02, 0x02, 0x01, 0x84})) {
        std::fprintf(stderr, "could not prepare the token's keys\n");
        return 1;
    }
    unsigned char digest[32];
    for (unsigned i = 0; i < sizeof(digest); ++i)
        digest[i] = uint8_t(i * 7 + 3);

    const CK_OBJECT_HANDLE rsaObject = KeyObject(slot, 1, true);
    const CK_OBJECT_HANDLE sm2Object = KeyObject(slot, 2, false);
    EVP_PKEY* rsaKey = TokenPrivateKey(service, slot, 1);
    EVP_PKEY* sm2Key = TokenPrivateKey(service, slot, 2);
    if (rsaObject == 0 || sm2Object == 0 || rsaKey == nullptr || sm2Key == nullptr) {
        std::fprintf(stderr, "could not read the token's keys back\n");
        return 1;
    }

    auto coreSign = [&](bool rsa) {
        unsigned char signature[256];
        uint32_t length = sizeof(signature);
        return (rsa ? KavixT_RsaSign(slot, 1, kHashSha256, digest, 32, signature, &length)
                    : KavixT_EccSign(slot, 2, kHashSm3, digest, 32, signature, &length)) == 0;
    };
    auto p11Sign = [&](bool rsa) {
        unsigned char signature[256];
        CK_ULONG length = sizeof(signature);
        // RSA: the digest with the SHA-256 mechanism; SM2: SM3 over Z and the data on the host.
        CK_MECHANISM mechanism{rsa ? CKM_SHA256_RSA_PKCS : CKM_VENDOR_SM2_SM3, nullptr, 0};
        return P11_TOKEN_Sign(rsa ? rsaObject : sm2Object, &mechanism, digest, 32, signature, &length) == 0;
    };

    std::printf("signing one 32-byte digest; the private key is on the virtual token, the same key in this process\n");
    std::printf("%-9s %-15s %10s %14s %8s %9s %9s %7s\n", "key", "call", "sig/s", "OpenSSL sig/s", "ratio",
                "commands", "requests", "lines");
    for (bool rsa : {true, false}) {
        for (bool p11 : {true, false}) {
            std::function<bool()> once = [&] { return p11 ? p11Sign(rsa) : coreSign(rsa); };
            if (!once()) { // also brings the configuration and the login up to date
                std::fprintf(stderr, "signing failed\n");
                return 1;
            }
            const LogCounts cost = CostOf(once);
            const Rates rates = PerSecondInTurns(
                4.0, once, [&] { return OpensslSign(rsa ? rsaKey : sm2Key, rsa, digest, sizeof(digest)); });
            const double onToken = rates.first;
            const double direct = rates.second;
            std::printf("%-9s %-15s %10.1f %14.1f %7.2fx %9d %9d %7d\n", rsa ? "RSA-2048" : "SM2",
                        p11 ? "P11_TOKEN_Sign" : (rsa ? "KavixT_RsaSign" : "KavixT_EccSign"), onToken, direct,
                        onToken / direct, cost.tokenCommands, cost.serviceRequests, cost.lines);
        }
    }
    std::printf("(commands: token commands; requests: service requests the service answers itself; lines: trace "
                "lines written)\n\n");

    const Spread echo = EchoRoundTrip(5000);
    Spread command{};
    {
        Kavix::CKavixSocketIns channel;
        Kavix::CSlotAutoConnectAndLock scope(channel, slot);
        const unsigned char select[] = {0x00, 0xA4, 0x00, 0x00, 0x02, 0xA3, 0x11};
        command = Micros(5000, [&] { channel.Execute(select, sizeof(select)); });
    }
    // A new connection for every request, as every exported call makes one.
    const Spread connected = Micros(3000, [&] {
        Kavix::CKavixSocketIns channel;
        Kavix::CSlotAutoConnectAndLock scope(channel, slot);
        const unsigned char statusTime[] = {0x11, 0x11, 0x0A};
        channel.Execute(statusTime, sizeof(statusTime));
    });
    // One trace line of the token core's category, as every command writes
    // four of them (two writes).
    const Spread traceLine = Micros(5000, [] {
        ZEL_TRACE(Kavix::TokenTrace(), 5, "key_bench: one line of %d bytes of text\n", 32);
    });
    char ratio[48];
    std::snprintf(ratio, sizeof(ratio), "   %.2fx the echo", command.median / echo.median);
    PrintSpread("bare Unix-socket echo to another process", echo);
    PrintSpread("one token command through the token core (traced)", command, ratio);
    PrintSpread("connect, one service request, close", connected);
    PrintSpread("one trace line in the token core's log", traceLine);
    PrintSpread("new connection: echo on a thread started for it", NewConnectionEcho(true, 3000));
    PrintSpread("new connection: echo on a waiting thread", NewConnectionEcho(false, 3000));
    EVP_PKEY_free(rsaKey);
    EVP_PKEY_free(sm2Key);
    return 0;
}
