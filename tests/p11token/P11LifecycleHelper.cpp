// A fresh process for the object life-cycle test: logs in, loads the slot's
// objects through the object cache and lists, signs with or deletes them.
//
//   p11token-lifecycle-helper list SLOT
//       one line per object: "object HANDLE" then "; name=hex" fields
//   p11token-lifecycle-helper sign SLOT HANDLE MECHANISM INFILE OUTFILE
//   p11token-lifecycle-helper delete SLOT HANDLE...
//
// Numbers are hexadecimal. Exit status 0 on success, 1 on any failure.
#include "HexBytes.h"
#include "P11TokenApi.h"
#include "P11VendorDefs.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

Bytes Value(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE type)
{
    CK_ATTRIBUTE query{type, nullptr, 0};
    if (P11_TOKEN_GetAttribute(handle, &query, 1) != 0 || query.ulValueLen == CK_UNAVAILABLE_INFORMATION)
        return {};
    Bytes value(query.ulValueLen);
    query.pValue = value.data();
    P11_TOKEN_GetAttribute(handle, &query, 1);
    return value;
}

std::string Hex(const Bytes& bytes)
{
    std::string text = test::HexText(bytes);
    text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
    return text;
}

unsigned long Number(const char* text) { return std::strtoul(text, nullptr, 16); }

// Logs in with the token's PIN and loads the slot's objects into the cache.
bool Open(CK_SLOT_ID slot)
{
    static const char kPin[] = "60913520";
    if (P11_TOKEN_ContextInit() != 0)
        return false;
    if (P11_TOKEN_Login(slot, 2, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kPin)), 8) != 0)
        return false;
    return P11_TOKEN_FindObjectsInit(slot, nullptr, 0) == 0;
}

int List(CK_SLOT_ID slot)
{
    CK_OBJECT_HANDLE handles[64];
    CK_ULONG count = 0;
    if (P11_TOKEN_FindObjects(handles, 64, &count) != 0)
        return 1;
    struct Field {
        const char* name;
        CK_ATTRIBUTE_TYPE type;
    };
    const Field fields[] = {
        {"class", CKA_CLASS},        {"id", CKA_ID},          {"label", CKA_LABEL},
        {"modulus", CKA_MODULUS},    {"point", CKA_EC_POINT}, {"container", CKA_VENDOR_CONTAINER_NAME},
        {"value", CKA_VALUE},        {"subject", CKA_SUBJECT},
    };
    for (CK_ULONG i = 0; i < count; ++i) {
        std::printf("object %lx", handles[i]);
        for (const Field& f : fields)
            std::printf("; %s=%s", f.name, Hex(Value(handles[i], f.type)).c_str());
        std::printf("\n");
    }
    (void)slot;
    return 0;
}

int Sign(CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE type, const char* in, const char* out)
{
    std::ifstream file(in, std::ios::binary);
    Bytes data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    CK_MECHANISM mechanism{type, nullptr, 0};
    Bytes signature(512);
    CK_ULONG length = signature.size();
    const CK_RV rv = P11_TOKEN_Sign(key, &mechanism, data.data(), data.size(), signature.data(), &length);
    if (rv != 0) {
        std::fprintf(stderr, "sign: %08lX\n", rv);
        return 1;
    }
    std::ofstream(out, std::ios::binary).write(reinterpret_cast<const char*>(signature.data()), std::streamsize(length));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
        return 2;
    const std::string command = argv[1];
    const CK_SLOT_ID slot = Number(argv[2]);
    if (!Open(slot)) {
        std::fprintf(stderr, "cannot open slot %lx\n", slot);
        return 1;
    }
    if (command == "list")
        return List(slot);
    if (command == "sign" && argc == 7)
        return Sign(Number(argv[3]), Number(argv[4]), argv[5], argv[6]);
    if (command == "delete") {
        for (int i = 3; i < argc; ++i)
            if (P11_TOKEN_DeleteObject(Number(argv[i])) != 0)
                return 1;
        return 0;
    }
    return 2;
}
