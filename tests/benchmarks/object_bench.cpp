// The object cache through the P11_TOKEN_ search functions against the real
// device service: the first search of a token holding 40 objects (the whole load with its repairs: key values read
// back from four key pairs, identifiers, certificate labels, container
// names), a repeated search on the loaded cache, and one bare token command
// round trip for scale, with the number of token commands each costs.
// Prints figures; not a test. Run it isolated, because it starts the device
// service on the system's socket paths:
//   build/release/bin/run-isolated build/release/bin --keep . -- build/release/bin/object_bench
#include "DeviceServiceProcess.h"
#include "KavixSocketIns.h"
#include "KavixToken.h"
#include "AttributeTemplate.h"
#include "P11ObjectList.h"
#include "P11TokenApi.h"
#include "P11VendorDefs.h"
#include "SystemPaths.h"
#include "ZelException.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;

namespace {

constexpr int kObjects = 40;

struct Figures {
    double median, p90;
};

template <typename F> Figures Measure(int rounds, F&& once)
{
    std::vector<double> micros;
    micros.reserve(size_t(rounds));
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        once();
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(micros.begin(), micros.end());
    return {micros[micros.size() / 2], micros[size_t(double(micros.size()) * 0.9)]};
}

// Commands the token core has sent so far, from its trace log.
int CountCommands()
{
    std::ifstream log(ZEL::Paths::kTokenLog);
    std::string line;
    int sends = 0;
    while (std::getline(log, line))
        sends += line.find("Send Data to Slot id") != std::string::npos;
    return sends;
}

template <typename F> int CommandsOf(F&& once)
{
    const int before = CountCommands();
    once();
    return CountCommands() - before;
}

void Print(const char* what, const Figures& f, int commands)
{
    std::printf("%-48s median %10.1f us   p90 %10.1f us   %4d commands\n", what, f.median, f.p90, commands);
}

using Template = test::AttributeTemplate;

bool Write(uint32_t slot, const Template& t)
{
    std::vector<CK_ATTRIBUTE> attributes = t.Get();
    ZEL::CSmartPtr<Kavix::CP11ObjectNode> node;
    if (ZEL::CSmartObject<Kavix::CP11ObjectNode>::CreateInstance(&node) != 0)
        return false;
    try {
        node->CreateFromAttr(slot, 0, attributes.data(), attributes.size());
        node->WriteToToken();
    } catch (const ZEL::CZelException& e) {
        std::fprintf(stderr, "writing an object failed: %08llX\n", static_cast<unsigned long long>(e.GetCode()));
        return false;
    }
    return true;
}

// Four key pairs (two RSA-2048, two SM2), each with its public key, private
// key and certificate, and data objects up to 40 objects.
bool FillToken(uint32_t slot)
{
    int written = 0;
    for (uint32_t bits : {2048u, 256u, 2048u, 256u}) {
        uint32_t keySlot = 0;
        if (KavixT_GeneratePairKey(slot, &keySlot, bits, nullptr, 0) != 0)
            return false;
        const std::string container = "container " + std::to_string(keySlot);
        const CK_KEY_TYPE keyType = bits == 256 ? CKK_EC : CKK_RSA;
        const uint8_t number = uint8_t(keySlot);
        bool ok = Write(slot, Template()
                                  .ULong(CKA_CLASS, CKO_PUBLIC_KEY)
                                  .ULong(CKA_KEY_TYPE, keyType)
                                  .Byte(CKA_TOKEN, 1)
                                  .Byte(CKA_VENDOR_KEY_NUMBER, number)
                                  .Byte(CKA_VENDOR_KEY_USAGE, 1)
                                  .Text(CKA_VENDOR_CONTAINER_NAME, container)
                                  .Text(CKA_ID, container)) &&
                  Write(slot, Template()
                                  .ULong(CKA_CLASS, CKO_PRIVATE_KEY)
                                  .ULong(CKA_KEY_TYPE, keyType)
                                  .Byte(CKA_TOKEN, 1)
                                  .Byte(CKA_PRIVATE, 1)
                                  .Byte(CKA_VENDOR_KEY_NUMBER, number)
                                  .Byte(CKA_VENDOR_KEY_USAGE, 1)
                                  .Text(CKA_VENDOR_CONTAINER_NAME, container)
                                  .Text(CKA_ID, container)) &&
                  Write(slot, Template()
                                  .ULong(CKA_CLASS, CKO_CERTIFICATE)
                                  .Byte(CKA_TOKEN, 1)
                                  .Byte(CKA_VENDOR_KEY_NUMBER, number)
                                  .Raw(CKA_LABEL, Bytes{'c', 'e', 'r', 't', 0})
                                  .Text(CKA_VENDOR_CONTAINER_NAME, container)
                                  .Text(CKA_ID, container)
                                  .Raw(CKA_VALUE, Bytes(600, 0x30)));
        if (!ok)
            return false;
        written += 3;
    }
    for (; written < kObjects; ++written) {
        if (!Write(slot, Template()
                             .ULong(CKA_CLASS, CKO_DATA)
                             .Byte(CKA_TOKEN, 1)
                             .Byte(CKA_PRIVATE, written % 2)
                             .Text(CKA_LABEL, "data " + std::to_string(written))
                             .Raw(CKA_VALUE, Bytes(200, uint8_t(written)))))
            return false;
    }
    return true;
}

} // namespace

int main()
{
    test::DeviceServiceProcess service;
    const uint32_t slot = service.Provision();
    const unsigned char pin[] = "60913520";
    if (KavixT_Login(slot, 2, pin, 8) != 0 || !FillToken(slot)) {
        std::fprintf(stderr, "could not prepare the token's objects\n");
        return 1;
    }

    // The whole search as a caller of the interface makes it: begin, fetch,
    // end; the first one after the cache is cleared loads the token.
    std::vector<CK_OBJECT_HANDLE> handles(128);
    CK_ULONG found = 0;
    bool failed = false;
    auto check = [&](const char* what, CK_RV rv) {
        if (rv != 0 && !failed) {
            std::fprintf(stderr, "%s failed: %08lX\n", what, static_cast<unsigned long>(rv));
            failed = true;
        }
    };
    auto search = [&] {
        check("P11_TOKEN_FindObjectsInit", P11_TOKEN_FindObjectsInit(slot, nullptr, 0));
        check("P11_TOKEN_FindObjects", P11_TOKEN_FindObjects(handles.data(), handles.size(), &found));
        check("P11_TOKEN_FindObjectsFinal", P11_TOKEN_FindObjectsFinal());
    };
    auto firstSearch = [&] {
        check("P11_TOKEN_CleanCache", P11_TOKEN_CleanCache(slot, 3));
        search();
    };

    const int loadCommands = CommandsOf(firstSearch);
    if (failed || found != kObjects + 4) {
        std::fprintf(stderr, "the load found %lu objects, expected %d\n", found, kObjects + 4);
        return 1;
    }
    const int searchCommands = CommandsOf(search);

    Kavix::CKavixSocketIns channel;
    int bareCommands = 0;
    Figures bare{};
    {
        Kavix::CSlotAutoConnectAndLock scope(channel, slot);
        const unsigned char select[] = {0x00, 0xA4, 0x00, 0x00, 0x02, 0xA3, 0x11};
        bareCommands = CommandsOf([&] { channel.Execute(select, sizeof(select)); });
        bare = Measure(2000, [&] { channel.Execute(select, sizeof(select)); });
    }

    std::printf("token with %d objects (4 key pairs: 2 RSA-2048, 2 SM2), %lu cached after a load\n", kObjects, found);
    Print("first search after CleanCache (load, repairs)", Measure(20, firstSearch), loadCommands);
    Print("repeated FindObjectsInit/FindObjects/Final", Measure(500, search), searchCommands);
    Print("one bare token command round trip", bare, bareCommands);
    return failed ? 1 : 0;
}
