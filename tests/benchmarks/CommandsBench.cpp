// What real client journeys cost on the token: token commands, service
// requests and connections per journey (counted in the token core's trace),
// and signatures per second through our provider beside SoftHSM2 and
// `openssl speed` in the same run. Prints figures; not a test. Run it
// isolated, because it starts the device service:
//   build/release/bin/run-isolated build/release/bin -- build/release/bin/commands_bench [--journeys|--rsa-rate]
//
// --journeys prints the command counts only, --rsa-rate the CKM_RSA_PKCS
// rates beside `openssl speed` only (for quick rounds while tuning).
//
// Each journey runs in a process of its own (this program started again with
// --journey NAME), so what one journey's process kept never helps another
// except through what the libraries keep between processes on purpose.
#include "CallRate.h"
#include "DeviceServiceProcess.h"
#include "SigningKeys.h"
#include "SystemPaths.h"
#include "TempDir.h"

#include <dlfcn.h>
#include <p11-kit/pkcs11.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr CK_MECHANISM_TYPE kSm2Sm3 = 0x80000002UL;
const char kPin[] = "60913520";
const char kSoftHsm[] = "/usr/lib/softhsm/libsofthsm2.so";
const char kKeyLabel[] = "bench key 1";
constexpr int kRounds = 3;
constexpr double kSecondsPerRound = 2.0;

std::string g_self;     // this program, for the journeys' processes
std::string g_provider; // our provider

// What the token core's trace shows of the exchanges so far.
struct Count {
    long token = 0;       // commands to the token
    long service = 0;     // requests to the device service itself
    long connections = 0; // sockets connected
    long exchanges = 0;   // round trips to the service
};

Count operator-(const Count& a, const Count& b)
{
    return {a.token - b.token, a.service - b.service, a.connections - b.connections, a.exchanges - b.exchanges};
}

// A sent exchange is the line "Send Data to Slot id :N..." with the command's
// first bytes on it (up to 16 bytes) or on the next line. Slot 0 is the
// service's own socket; on a slot socket, commands 11 11 xx are the service's.
// Token commands that went with the state check in one exchange ("(11 11 0F
// if state ...)" on the first, "(11 11 0F, then)" on the others) count as
// token commands, one service request and one exchange.
Count CountExchanges()
{
    std::ifstream log(ZEL::Paths::kTokenLog);
    Count count;
    std::string line;
    bool wantBytes = false;
    int slot = 0;
    auto classify = [&](const std::string& bytes) {
        unsigned a = 0, b = 0;
        const bool serviceRequest =
            slot == 0 || (std::sscanf(bytes.c_str(), " %x %x", &a, &b) == 2 && a == 0x11 && b == 0x11);
        (serviceRequest ? count.service : count.token) += 1;
    };
    while (std::getline(log, line)) {
        if (wantBytes) {
            wantBytes = false;
            classify(line);
            continue;
        }
        if (line.find("Connected to ") != std::string::npos)
            ++count.connections;
        const size_t at = line.find("Send Data to Slot id :");
        if (at == std::string::npos)
            continue;
        slot = std::atoi(line.c_str() + at + 22);
        if (line.find("(11 11 0F, then)", at) == std::string::npos)
            ++count.exchanges;
        if (line.find("(11 11 0F if state ", at) != std::string::npos)
            ++count.service;
        const size_t colon = line.find("):", at);
        if (colon == std::string::npos)
            continue;
        const std::string rest = line.substr(colon + 2);
        if (rest.find_first_not_of(" \t") == std::string::npos)
            wantBytes = true;
        else
            classify(rest);
    }
    return count;
}

// A provider loaded, initialised and logged in on its first token.
struct Client {
    void* library = nullptr;
    CK_FUNCTION_LIST_PTR f = nullptr;
    CK_SLOT_ID slot = 0;
    CK_SESSION_HANDLE s = 0;

    bool Open(const char* path, bool login = true)
    {
        library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            std::fprintf(stderr, "%s: %s\n", path, dlerror());
            return false;
        }
        auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(library, "C_GetFunctionList"));
        if (get == nullptr || get(&f) != CKR_OK || f->C_Initialize(nullptr) != CKR_OK)
            return false;
        CK_SLOT_ID slots[8];
        CK_ULONG count = 8;
        if (f->C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK || count == 0)
            return false;
        slot = slots[0];
        if (f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) != CKR_OK)
            return false;
        return !login || f->C_Login(s, CKU_USER, (CK_UTF8CHAR_PTR)kPin, 8) == CKR_OK;
    }
    void Close()
    {
        if (f != nullptr) {
            f->C_CloseSession(s);
            f->C_Finalize(nullptr);
        }
        if (library != nullptr)
            dlclose(library);
        library = nullptr;
        f = nullptr;
    }
    CK_OBJECT_HANDLE FindKey(const char* label)
    {
        CK_OBJECT_CLASS type = CKO_PRIVATE_KEY;
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &type, sizeof(type)}, {CKA_LABEL, (void*)label, CK_ULONG(std::strlen(label))}};
        CK_OBJECT_HANDLE key = 0;
        CK_ULONG n = 0;
        if (f->C_FindObjectsInit(s, t, 2) != CKR_OK)
            return 0;
        f->C_FindObjects(s, &key, 1, &n);
        f->C_FindObjectsFinal(s);
        return n == 1 ? key : 0;
    }
    bool Sign(CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key, const unsigned char* data, CK_ULONG length,
              bool contextLogin = false)
    {
        CK_MECHANISM m{type, nullptr, 0};
        unsigned char signature[512];
        CK_ULONG sl = sizeof(signature);
        if (f->C_SignInit(s, &m, key) != CKR_OK)
            return false;
        if (contextLogin && f->C_Login(s, CKU_CONTEXT_SPECIFIC, (CK_UTF8CHAR_PTR)kPin, 8) != CKR_OK)
            return false;
        return f->C_Sign(s, const_cast<unsigned char*>(data), length, signature, &sl) == CKR_OK;
    }
};

std::vector<unsigned char> DigestInfo()
{
    static const unsigned char kPrefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                            0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    std::vector<unsigned char> bytes(kPrefix, kPrefix + sizeof(kPrefix));
    for (int i = 0; i < 32; ++i)
        bytes.push_back(CK_BYTE(i * 7 + 3));
    return bytes;
}

void PrintCount(const Count& c)
{
    std::printf("%ld %ld %ld %ld\n", c.token, c.service, c.connections, c.exchanges);
}

// The journeys' own processes. Those that measure a part of their process
// print "token service connections"; the others are measured from outside.
int RunJourney(const std::string& name)
{
    Client c;
    const std::vector<unsigned char> data = DigestInfo();
    if (name == "first-signature") {
        // C_Initialize ... C_Login, C_FindObjects, C_Sign.
        if (!c.Open(g_provider.c_str()))
            return 1;
        CK_OBJECT_HANDLE key = c.FindKey(kKeyLabel);
        bool ok = key != 0 && c.Sign(CKM_RSA_PKCS, key, data.data(), data.size());
        c.Close();
        return ok ? 0 : 1;
    }
    const bool loginFirst = name != "token-info-after-login";
    if (!c.Open(g_provider.c_str(), loginFirst))
        return 1;
    CK_OBJECT_HANDLE key = c.FindKey(kKeyLabel);
    Count before, after;
    bool ok = true;
    if (name == "warm-signature" || name == "context-login-signature") {
        const bool context = name == "context-login-signature";
        ok = key != 0 && c.Sign(CKM_RSA_PKCS, key, data.data(), data.size(), context);
        before = CountExchanges();
        ok = ok && c.Sign(CKM_RSA_PKCS, key, data.data(), data.size(), context);
        after = CountExchanges();
    } else if (name == "sm2-signature") {
        // A key pair generated in this session: its private key object
        // carries no curve point, which SM3(Z || message) needs.
        bench::SigningKeyTemplates k("journey");
        CK_OBJECT_HANDLE pub = 0, sm2Key = 0;
        const std::string message = "Pay 100.00 to account 6222 0000 1111 2222";
        const auto* text = reinterpret_cast<const unsigned char*>(message.data());
        ok = c.f->C_GenerateKeyPair(c.s, &k.ecGen, k.sm2Pub, 4, k.pri, 4, &pub, &sm2Key) == CKR_OK &&
             c.Sign(kSm2Sm3, sm2Key, text, message.size());
        before = CountExchanges();
        ok = ok && c.Sign(kSm2Sm3, sm2Key, text, message.size());
        after = CountExchanges();
        // The next round starts from the same token.
        c.f->C_DestroyObject(c.s, pub);
        c.f->C_DestroyObject(c.s, sm2Key);
    } else if (name == "token-info-after-login") {
        CK_TOKEN_INFO info;
        ok = c.f->C_GetTokenInfo(c.slot, &info) == CKR_OK &&
             c.f->C_Login(c.s, CKU_USER, (CK_UTF8CHAR_PTR)kPin, 8) == CKR_OK;
        before = CountExchanges();
        ok = ok && c.f->C_GetTokenInfo(c.slot, &info) == CKR_OK;
        after = CountExchanges();
    } else {
        ok = false;
    }
    c.Close();
    if (!ok)
        return 1;
    PrintCount(after - before);
    return 0;
}

std::string Capture(const std::string& command)
{
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
            out.append(buffer, n);
        if (pclose(pipe) != 0)
            return "";
    }
    return out;
}

// A journey in its own process, measured inside it; false when it failed.
bool JourneyInside(const std::string& name, Count* count)
{
    std::istringstream in(Capture("'" + g_self + "' --journey " + name));
    return bool(in >> count->token >> count->service >> count->connections >> count->exchanges);
}

// A whole process, measured around it.
bool JourneyAround(const std::string& command, Count* count)
{
    const Count before = CountExchanges();
    const int status = std::system((command + " >/dev/null 2>&1").c_str());
    *count = CountExchanges() - before;
    return status == 0;
}

bool Shell(const std::string& command)
{
    if (std::system(command.c_str()) == 0)
        return true;
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    return false;
}

// Two RSA key pairs on the token, each with a certificate (issued by a
// software CA for the token's public key), and an NSS database that knows
// the provider.
bool PrepareToken(const test::TempDir& dir, std::string* nssDb)
{
    const std::string t = "pkcs11-tool --module '" + g_provider + "' --login --pin " + kPin;
    const std::string d = dir.Path();
    if (!Shell("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + d + "/ca.key -subj /CN=bench-ca -days 9 -out " +
               d + "/ca.pem 2>/dev/null"))
        return false;
    for (int i = 1; i <= 2; ++i) {
        const std::string n = std::to_string(i);
        const std::string id = "0" + n;
        if (!Shell(t + " --keypairgen --key-type rsa:2048 --id " + id + " --label 'bench key " + n +
                   "' >/dev/null 2>&1") ||
            !Shell(t + " --read-object --type pubkey --id " + id + " -o " + d + "/pub" + n + ".der >/dev/null 2>&1") ||
            !Shell("openssl pkey -pubin -inform DER -in " + d + "/pub" + n + ".der -out " + d + "/pub" + n + ".pem") ||
            !Shell("openssl req -new -key " + d + "/ca.key -subj /CN=bench-" + n + " 2>/dev/null | openssl x509 -req "
                   "-CA " + d + "/ca.pem -CAkey " + d + "/ca.key -CAcreateserial -force_pubkey " + d + "/pub" + n +
                   ".pem -days 9 -outform DER -out " + d + "/cert" + n + ".der 2>/dev/null") ||
            !Shell(t + " --write-object " + d + "/cert" + n + ".der --type cert --id " + id + " --label 'bench cert " +
                   n + "' >/dev/null 2>&1"))
            return false;
    }
    *nssDb = "sql:" + d + "/nssdb";
    std::ofstream(d + "/pin.txt") << kPin << "\n";
    return Shell("mkdir -p " + d + "/nssdb && certutil -N -d " + *nssDb + " --empty-password") &&
           Shell("modutil -dbdir " + *nssDb + " -add mphvx -libfile '" + g_provider + "' -force >/dev/null 2>&1");
}

struct Spread {
    double min = 0, median = 0, max = 0;
};

Spread SpreadOf(std::vector<double> values)
{
    if (values.empty())
        return {};
    std::sort(values.begin(), values.end());
    return {values.front(), values[values.size() / 2], values.back()};
}

// The signatures measured, one rate per round of each.
enum Kind { kRsaPkcs, kSha256Rsa, kSm2, kContextLogin, kKinds };

struct Rates {
    std::vector<double> of[kKinds];
};

// A module with its signing keys: RSA-2048 without and with
// CKA_ALWAYS_AUTHENTICATE, and SM2 where the module offers it.
struct RateSession {
    Client c;
    CK_OBJECT_HANDLE rsaKey = 0, sm2Key = 0, alwaysKey = 0;
    bool hasSm2 = false;
    std::vector<unsigned char> digestInfo = DigestInfo();
    std::string message = "Pay 100.00 to account 6222 0000 1111 2222";

    bool Open(const char* path)
    {
        if (!c.Open(path))
            return false;
        bench::SigningKeyTemplates k("rate");
        // The plain rates use keys without CKA_ALWAYS_AUTHENTICATE (the first
        // 4 attributes), the context-login rate a key with it.
        CK_OBJECT_HANDLE pub = 0;
        if (c.f->C_GenerateKeyPair(c.s, &k.rsaGen, k.rsaPub, 5, k.pri, 4, &pub, &rsaKey) != CKR_OK ||
            c.f->C_GenerateKeyPair(c.s, &k.rsaGen, k.rsaPub, 5, k.pri, 5, &pub, &alwaysKey) != CKR_OK) {
            std::fprintf(stderr, "%s: RSA key generation failed\n", path);
            return false;
        }
        CK_MECHANISM_INFO info;
        hasSm2 = c.f->C_GetMechanismInfo(c.slot, kSm2Sm3, &info) == CKR_OK &&
                 c.f->C_GenerateKeyPair(c.s, &k.ecGen, k.sm2Pub, 4, k.pri, 4, &pub, &sm2Key) == CKR_OK;
        return true;
    }
    // Signatures per second of one round; nothing when the module lacks it.
    std::optional<double> Round(Kind kind)
    {
        const auto* text = reinterpret_cast<const unsigned char*>(message.data());
        switch (kind) {
        case kRsaPkcs:
            return bench::PerSecond(kSecondsPerRound, [&] {
                return c.Sign(CKM_RSA_PKCS, rsaKey, digestInfo.data(), digestInfo.size());
            });
        case kSha256Rsa:
            return bench::PerSecond(kSecondsPerRound,
                                    [&] { return c.Sign(CKM_SHA256_RSA_PKCS, rsaKey, text, message.size()); });
        case kSm2:
            if (!hasSm2)
                return std::nullopt;
            return bench::PerSecond(kSecondsPerRound, [&] { return c.Sign(kSm2Sm3, sm2Key, text, message.size()); });
        case kContextLogin:
            // NSS, Firefox and the OpenSSL engine log in with
            // CKU_CONTEXT_SPECIFIC between C_SignInit and C_Sign for such a
            // key, every time.
            return bench::PerSecond(kSecondsPerRound, [&] {
                return c.Sign(CKM_RSA_PKCS, alwaysKey, digestInfo.data(), digestInfo.size(), true);
            });
        default:
            return std::nullopt;
        }
    }
};

// `openssl speed ALGORITHM` (rsa2048, sm2): signatures per second, rounds of
// it appended to rates.
void OpensslSpeed(std::vector<double>* rates, int rounds = 1, const char* algorithm = "rsa2048")
{
    for (int round = 0; round < rounds; ++round) {
        // Machine-readable lines: "+F2:<n>:2048:<sign>:<verify>" for RSA,
        // "+F7:<n>:256:CurveSM2:<sign>:<verify>" for SM2; signatures per second
        // (OpenSSL 3), or seconds per signature (older releases).
        std::istringstream out(Capture("openssl speed -mr -seconds " + std::to_string(int(kSecondsPerRound)) + " " +
                                       algorithm + " 2>/dev/null"));
        std::string line;
        while (std::getline(out, line)) {
            if (line.compare(0, 4, "+F2:") != 0 && line.compare(0, 4, "+F7:") != 0)
                continue;
            const size_t last = line.rfind(':');
            const size_t before = last == std::string::npos || last == 0 ? std::string::npos : line.rfind(':', last - 1);
            if (before == std::string::npos)
                continue;
            const double sign = std::atof(line.c_str() + before + 1);
            if (sign > 0)
                rates->push_back(sign < 1 ? 1.0 / sign : sign);
        }
    }
}

std::string LoadAverage()
{
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// One line: ours, SoftHSM2's and the ratio, then the ratio to `openssl
// speed`; perRound pairs each of our rounds with the `openssl speed` round
// run right after it.
void PrintRate(const char* what, const std::vector<double>& ours, const std::vector<double>& soft,
               const std::vector<double>& openssl, bool perRound = false)
{
    const Spread o = SpreadOf(ours), s = SpreadOf(soft);
    if (s.median <= 0)
        std::printf("%-26s %8.1f %8.1f %8.1f  %35s", what, o.min, o.median, o.max, "n/a (not offered)");
    else
        std::printf("%-26s %8.1f %8.1f %8.1f  %8.1f %8.1f %8.1f  %6.2fx", what, o.min, o.median, o.max, s.min,
                    s.median, s.max, o.median / s.median);
    if (!openssl.empty()) {
        const Spread p = SpreadOf(openssl);
        std::printf("  %6.2fx of openssl speed (%.1f)", p.median > 0 ? o.median / p.median : 0.0, p.median);
        if (perRound && openssl.size() == ours.size()) {
            std::printf("; per round");
            for (size_t i = 0; i < ours.size(); ++i)
                std::printf(" %.2fx", openssl[i] > 0 ? ours[i] / openssl[i] : 0.0);
        }
    }
    if (perRound && s.median > 0 && soft.size() == ours.size()) {
        std::printf("; per round of SoftHSM2");
        for (size_t i = 0; i < ours.size(); ++i)
            std::printf(" %.2fx", soft[i] > 0 ? ours[i] / soft[i] : 0.0);
    }
    std::printf("\n");
}

} // namespace

int main(int argc, char** argv)
{
    g_self = argv[0];
    if (g_self.find('/') == std::string::npos)
        g_self = "./" + g_self;
    {
        std::string service = test::DeviceServiceProcess::Binary();
        g_provider = service.substr(0, service.rfind('/') + 1) + "libQ7P11_MPHVX.so";
    }
    if (argc == 3 && std::strcmp(argv[1], "--journey") == 0)
        return RunJourney(argv[2]);

    // --journeys: the command counts only, without the rates.
    const bool journeysOnly = argc == 2 && std::strcmp(argv[1], "--journeys") == 0;
    const bool rsaRateOnly = argc == 2 && std::strcmp(argv[1], "--rsa-rate") == 0;
    test::DeviceServiceProcess service;
    service.Provision({"label=Bench"});
    if (rsaRateOnly) {
        std::printf("CKM_RSA_PKCS signatures per second, %d rounds of %.0f s (load average %s)\n", kRounds,
                    kSecondsPerRound, LoadAverage().c_str());
        RateSession session;
        if (!session.Open(g_provider.c_str()))
            return 1;
        Rates ours;
        std::vector<double> openssl; // each round right after ours
        for (int round = 0; round < kRounds; ++round) {
            ours.of[kRsaPkcs].push_back(*session.Round(kRsaPkcs));
            OpensslSpeed(&openssl);
        }
        session.c.Close();
        const Spread o = SpreadOf(ours.of[kRsaPkcs]), p = SpreadOf(openssl);
        std::printf("ours min/median/max %.1f %.1f %.1f; openssl speed min/median/max %.1f %.1f %.1f; %.2fx;",
                    o.min, o.median, o.max, p.min, p.median, p.max, p.median > 0 ? o.median / p.median : 0.0);
        std::printf(" per round");
        for (size_t i = 0; i < ours.of[kRsaPkcs].size() && i < openssl.size(); ++i)
            std::printf(" %.2fx", openssl[i] > 0 ? ours.of[kRsaPkcs][i] / openssl[i] : 0.0);
        std::printf("\n");
        std::printf("load average after: %s\n", LoadAverage().c_str());
        return 0;
    }
    test::TempDir dir;
    std::string nssDb;
    if (!PrepareToken(dir, &nssDb))
        return 1;
    const std::string certutil = "certutil -d " + nssDb + " -f " + dir.File("pin.txt") + " -h all";

    std::printf("Token commands per journey (median of %d; min-max), 2 certificates and 2 RSA key pairs\n",
                kRounds);
    std::printf("%-40s %14s %18s %12s %12s\n", "journey", "token commands", "service requests", "connections",
                "exchanges");
    struct Journey {
        const char* name;
        std::function<bool(Count*)> run;
    };
    const Journey journeys[] = {
        {"signature in a warm session", [](Count* c) { return JourneyInside("warm-signature", c); }},
        {"context-login signature", [](Count* c) { return JourneyInside("context-login-signature", c); }},
        {"new process to first signature",
         [](Count* c) { return JourneyAround("'" + g_self + "' --journey first-signature", c); }},
        {"C_GetTokenInfo after C_Login", [](Count* c) { return JourneyInside("token-info-after-login", c); }},
        {"certutil -L -h all (new process)", [&](Count* c) { return JourneyAround(certutil + " -L", c); }},
        {"certutil -K -h all (new process)", [&](Count* c) { return JourneyAround(certutil + " -K", c); }},
        {"SM2 signature, key made in the session", [](Count* c) { return JourneyInside("sm2-signature", c); }},
    };
    for (const Journey& j : journeys) {
        std::vector<double> token, requests, connections, exchanges;
        for (int round = 0; round < kRounds; ++round) {
            Count c;
            if (!j.run(&c)) {
                std::printf("%-40s failed\n", j.name);
                break;
            }
            token.push_back(double(c.token));
            requests.push_back(double(c.service));
            connections.push_back(double(c.connections));
            exchanges.push_back(double(c.exchanges));
        }
        if (token.size() != size_t(kRounds))
            continue;
        auto cell = [](const std::vector<double>& v) {
            const Spread s = SpreadOf(v);
            char text[48];
            std::snprintf(text, sizeof(text), "%.0f (%.0f-%.0f)", s.median, s.min, s.max);
            return std::string(text);
        };
        std::printf("%-40s %14s %18s %12s %12s\n", j.name, cell(token).c_str(), cell(requests).c_str(),
                    cell(connections).c_str(), cell(exchanges).c_str());
    }
    if (journeysOnly)
        return 0;

    std::printf("\nSignatures per second, RSA-2048 and SM2, one session, %d rounds of %.0f s (load average %s)\n",
                kRounds, kSecondsPerRound, LoadAverage().c_str());
    // Each round measures every kind through our provider, then through
    // SoftHSM2, then `openssl speed` for the same kind of signature, so the
    // three meet the machine in the same state (its speed drifts by a third
    // within minutes on a shared machine).
    RateSession ours, soft;
    if (!ours.Open(g_provider.c_str()))
        return 1;
    bool haveSoft = false;
    if (std::system("command -v softhsm2-util >/dev/null") == 0 && access(kSoftHsm, R_OK) == 0) {
        const std::string conf = dir.File("softhsm2.conf");
        Shell("mkdir -p " + dir.File("softhsm"));
        std::ofstream(conf) << "directories.tokendir = " << dir.File("softhsm") << "\n";
        setenv("SOFTHSM2_CONF", conf.c_str(), 1);
        haveSoft = Shell("softhsm2-util --init-token --free --label bench --pin " + std::string(kPin) +
                         " --so-pin 12345678 >/dev/null") &&
                   soft.Open(kSoftHsm);
    }
    if (!haveSoft)
        std::printf("(SoftHSM2 not installed: Debian package softhsm2)\n");
    Rates ourRates, softRates;
    // `openssl speed sm2` signs a digest: SM3 and Z are ours alone.
    std::vector<double> opensslRsa, opensslSm2;
    for (int round = 0; round < kRounds; ++round) {
        for (int k = 0; k < kKinds; ++k) {
            const Kind kind = Kind(k);
            if (auto rate = ours.Round(kind))
                ourRates.of[kind].push_back(*rate);
            if (haveSoft)
                if (auto rate = soft.Round(kind))
                    softRates.of[kind].push_back(*rate);
            if (kind == kRsaPkcs)
                OpensslSpeed(&opensslRsa);
            if (kind == kSm2 && ours.hasSm2)
                OpensslSpeed(&opensslSm2, 1, "sm2");
        }
    }
    ours.c.Close();
    if (haveSoft)
        soft.c.Close();
    std::printf("%-26s %26s  %26s  %s\n", "signature", "ours min/median/max", "SoftHSM2 min/median/max",
                "ours/SoftHSM2");
    PrintRate("CKM_RSA_PKCS", ourRates.of[kRsaPkcs], softRates.of[kRsaPkcs], opensslRsa, true);
    PrintRate("CKM_SHA256_RSA_PKCS", ourRates.of[kSha256Rsa], softRates.of[kSha256Rsa], opensslRsa);
    PrintRate("SM2 with SM3", ourRates.of[kSm2], softRates.of[kSm2], opensslSm2, true);
    PrintRate("context-login CKM_RSA_PKCS", ourRates.of[kContextLogin], softRates.of[kContextLogin], opensslRsa);
    std::printf("load average after: %s\n", LoadAverage().c_str());
    return 0;
}
