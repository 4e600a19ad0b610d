// token-info: lists the tokens the device service offers and prints each
// token's device information, read through the token core (the same calls
// the manager and the providers make).
#include "KavixToken.h"
#include "SystemPaths.h"
#include "VYRException.h"

#include <cstdio>
#include <cstring>
#include <string>

using namespace Kavix;

namespace {

// Copies size raw bytes at offset from the record. It drops trailing spaces and NULs and replaces
// control characters with '.', so "AB \0\0" prints as "AB".
std::string Field(const _S_DEV_CONFIG& record, uint32_t offset, size_t size)
{
    std::string text(reinterpret_cast<const char*>(&record) + offset, size);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\0'))
        text.pop_back();
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20)
            c = '.';
    return text;
}

uint32_t Word(const _S_DEV_CONFIG& record, uint32_t offset)
{
    // memcpy reads the 4 bytes whatever their alignment in the record; the value keeps host byte
    // order.
    uint32_t value;
    std::memcpy(&value, reinterpret_cast<const char*>(&record) + offset, 4);
    return value;
}

void PrintToken(uint32_t slot)
{
    _S_DEV_CONFIG record{};
    // ulSize is filled before the call so the token core knows how large the record buffer is.
    record.ulSize = sizeof(record);
    int64_t result = KavixT_GetDeviceInfo(slot, 0xE0000, &record);
    if (result != 0) {
        std::printf("slot %u: device information failed: 0x%08llX\n", slot, (unsigned long long)result);
        return;
    }
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&record);
    unsigned char name[256];
    // The buffer's size minus one is passed as capacity, and nameLength then bounds the string
    // built below.
    uint32_t nameLength = sizeof(name) - 1;
    std::string device = KavixT_GetDevName(slot, name, &nameLength) == 0
                             ? std::string(reinterpret_cast<char*>(name), nameLength)
                             : std::string("?");
    std::printf("slot %u: %s\n", slot, device.c_str());
    std::printf("  serial          %s\n", Field(record, DevConfig::kSerial, 16).c_str());
    std::printf("  label           %s\n", Field(record, 168, 32).c_str());
    std::printf("  manufacturer    %s\n", Field(record, 200, 32).c_str());
    std::printf("  model           %s\n", Field(record, 232, 16).c_str());
    std::printf("  key slots       %u\n", bytes[DevConfig::kKeySlots]);
    std::printf("  option flags    0x%02X\n", bytes[DevConfig::kOptionFlags]);
    std::printf("  token flags     0x%08X\n", Word(record, DevConfig::kTokenFlags));
    // The maximum sits at offset 284 and the minimum at 288; they are printed minimum first.
    std::printf("  PIN length      %u to %u\n", Word(record, 288), Word(record, 284));
    std::printf("  public memory   %u of %u bytes free\n", Word(record, 296), Word(record, 292));
    std::printf("  private memory  %u of %u bytes free\n", Word(record, 304), Word(record, 300));
    // A nonzero byte at 388 or 392 is reported as the factory PIN. The tries left come from two
    // bytes further on.
    std::printf("  user PIN        %s, %u tries left\n", bytes[388] ? "factory PIN set" : "changed", bytes[390]);
    std::printf("  SO PIN          %s, %u tries left\n", bytes[392] ? "factory PIN set" : "changed", bytes[394]);
}

} // namespace

int main()
{
    try {
        uint32_t context = 0;
        uint32_t slots[128];
        // count goes in as the capacity of slots and comes back as the number of slot ids filled.
        uint32_t count = 128;
        bool listed = false;
        try {
            // An exception from either call counts as not listed, so the service hint is printed
            // instead of a bare code.
            listed = KavixT_ContextInit(&context) == 0 && KavixT_GetSlotList(1, slots, &count) == 0;
        } catch (const ZEL::CZelException&) {
        }
        if (!listed) {
            std::fprintf(stderr,
                         "token-info: no device service answers at %s; start one with \"device-service serve\" "
                         "(see the README's device service section).\n",
                         ZEL::Paths::kServiceSocket);
            return 1;
        }
        std::printf("device service context %u, %u token(s):", context, count);
        for (uint32_t i = 0; i < count; ++i)
            std::printf(" %u", slots[i]);
        std::printf("\n");
        for (uint32_t i = 0; i < count; ++i)
            PrintToken(slots[i]);
        return 0;
    } catch (const ZEL::CZelException& e) {
        std::fprintf(stderr, "token-info: failed with 0x%08llX\n", (unsigned long long)e.GetCode());
        return 1;
    }
}
