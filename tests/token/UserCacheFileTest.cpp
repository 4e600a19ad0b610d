// What one process read of a token serves the next process of the user,
// never in place of what the token holds now: a new process reads the
// configuration, the public objects and the public halves of key pairs
// after another process (or the service) changed the token, and its answers
// must equal those of a process that finds no cache file at all.
//
// The reading processes are this program started again with
// USERCACHE_READ=<file> set: before any test runs, it writes what the token
// core hands out (the configuration record, the public object records and
// the public-only exports of the first key pairs) to the file and exits.
#include "DeviceConfig.h"
#include "DeviceServiceProcess.h"
#include "KavixToken.h"
#include "ObjectStoreLock.h"
#include "PinTestSupport.h"
#include "SystemPaths.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

using namespace Kavix;
using test::DeviceServiceProcess;
using namespace pintest;

namespace {

constexpr uint32_t kPublic = 2;
// Public-only exports of a key pair: modulus and exponent; the curve point.
constexpr uint32_t kExportPublic = 0x20000;
constexpr uint32_t kExportPoint = 0xA0000;
constexpr uint32_t kKeySlotsRead = 2;

// What the token core hands out of key pair keySlot's public half: the
// result and the blob.
std::string PublicHalf(uint32_t slot, uint32_t keySlot, uint32_t flags)
{
    std::vector<unsigned char> blob(768, 0xEE);
    uint32_t length = uint32_t(blob.size());
    const int64_t code = CodeOf([&] { return KavixT_ExportPairKey(slot, keySlot, flags, blob.data(), &length); });
    std::string out = " key " + std::to_string(keySlot) + "/" + std::to_string(flags) + " " + std::to_string(code);
    if (code == 0)
        out.append(reinterpret_cast<const char*>(blob.data()), length <= blob.size() ? length : 0);
    return out;
}

std::string Handed(uint32_t slot)
{
    _S_DEV_CONFIG record{};
    record.ulSize = sizeof(record);
    std::string out = "config " + std::to_string(CodeOf([&] { return KavixT_GetDeviceInfo(slot, 0xE0000, &record); }));
    out.append(reinterpret_cast<const char*>(&record), sizeof(record));
    std::vector<unsigned char> records(0x10000);
    uint32_t length = uint32_t(records.size());
    out += " objects " + std::to_string(CodeOf([&] { return KavixT_ReadObjectEx(slot, kPublic, records.data(), &length); }));
    out.append(reinterpret_cast<const char*>(records.data()), length <= records.size() ? length : 0);
    for (uint32_t keySlot = 1; keySlot <= kKeySlotsRead; ++keySlot)
        out += PublicHalf(slot, keySlot, kExportPublic) + PublicHalf(slot, keySlot, kExportPoint);
    return out;
}

const bool g_reader = [] {
    const char* file = std::getenv("USERCACHE_READ");
    if (file != nullptr) {
        std::ofstream(file, std::ios::binary) << Handed(uint32_t(std::atoi(std::getenv("USERCACHE_SLOT"))));
        ::_exit(0);
    }
    return false;
}();

std::string CacheFile(uint32_t slot)
{
    char path[512];
    std::snprintf(path, sizeof(path), ZEL::Paths::kUserCacheFileFormat, CObjectStoreLock::UserFolder().c_str(),
                  ZEL::Paths::kVendorName, ZEL::Paths::kProductName, slot);
    return path;
}

// What a new process hands out.
std::string NewProcessReads(uint32_t slot, const test::TempDir& dir)
{
    const std::string file = dir.File("read");
    ::unlink(file.c_str());
    pid_t child = ::fork();
    if (child == 0) {
        ::setenv("USERCACHE_READ", file.c_str(), 1);
        ::setenv("USERCACHE_SLOT", std::to_string(slot).c_str(), 1);
        ::execl("/proc/self/exe", "usercache-reader", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = -1;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return test::ReadFile(file);
}

int InOtherProcess(const std::function<int64_t()>& action)
{
    pid_t child = ::fork();
    if (child == 0)
        ::_exit(action() == 0 ? 0 : 1);
    int status = -1;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(UserCacheFile, ANewProcessHandsOutWhatTheTokenHoldsNow)
{
    test::TempDir dir;
    const std::vector<unsigned char> value(300, 0x5A);
    struct Case {
        const char* what;
        std::function<void(DeviceServiceProcess&, uint32_t&)> change;
    };
    const Case cases[] = {
        {"nothing happens", [](DeviceServiceProcess&, uint32_t&) {}},
        {"a public object is created",
         [&](DeviceServiceProcess&, uint32_t& slot) {
             ASSERT_EQ(InOtherProcess([&] {
                           uint32_t number = 0;
                           return CodeOf([&] {
                               return KavixT_CreateObject(slot, kPublic, &number, value.data(), 300, 0);
                           });
                       }),
                       0);
         }},
        {"the public object is deleted",
         [&](DeviceServiceProcess&, uint32_t& slot) {
             ASSERT_EQ(InOtherProcess([&] { return CodeOf([&] { return KavixT_DeleteObject(slot, kPublic, 1, 0); }); }),
                       0);
         }},
        {"a wrong PIN is entered",
         [](DeviceServiceProcess&, uint32_t& slot) {
             ASSERT_EQ(InOtherProcess([&] { return Login(slot, "99999999") == KAVIX_ERR_PIN_INCORRECT + 5 ? 0 : 1; }),
                       0);
         }},
        {"the token is pulled and plugged back",
         [](DeviceServiceProcess& service, uint32_t& slot) {
             service.Unplug(slot);
             service.Plug(slot);
         }},
        {"another token is plugged into the slot",
         [](DeviceServiceProcess& service, uint32_t& slot) {
             service.Remove(slot);
             ASSERT_EQ(service.Provision({"slot=" + std::to_string(slot), "serial=VTOTHER000000001",
                                          "label=Another"}),
                       slot);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DeviceServiceProcess service;
        uint32_t slot = service.Provision({"label=Cached"});
        ASSERT_EQ(Login(slot, "60913520"), 0);
        {
            // One public object to begin with, for the deletion.
            uint32_t number = 0;
            ASSERT_EQ(CodeOf([&] { return KavixT_CreateObject(slot, kPublic, &number, value.data(), 100, 0); }), 0);
        }
        const std::string before = NewProcessReads(slot, dir);
        struct stat info {};
        ASSERT_EQ(::lstat(CacheFile(slot).c_str(), &info), 0) << "the first process left its reading";
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        EXPECT_EQ(NewProcessReads(slot, dir), before) << "the second process, nothing changed";

        c.change(service, slot);
        const std::string cached = NewProcessReads(slot, dir);
        ::unlink(CacheFile(slot).c_str());
        EXPECT_EQ(cached, NewProcessReads(slot, dir)) << "with the cache file and without it";
    }
}

// The token's own answer to the export of a key's modulus or point: what
// the token holds now, past every cache.
std::string TokenPublicValue(uint32_t slot, uint32_t keySlot)
{
    CKavixSocketIns channel;
    CSlotAutoConnectAndLock scope(channel, slot);
    const unsigned char command[] = {0xE0, 0xB4, 0x01, uint8_t(keySlot), 0x02, 0x20, 0x00};
    if (channel.Run(command, sizeof(command)) != 0)
        return "none";
    return std::string(reinterpret_cast<const char*>(channel.GetData()), channel.GetLength());
}

// The modulus or point in an exported blob (the second of its three sections).
std::string BlobValue(const std::string& handed)
{
    const size_t end = handed.size();
    return end >= 768 ? handed.substr(end - 512, 256) : "";
}

int64_t MakeKeyPair(uint32_t slot, uint32_t bits, uint32_t* keySlot)
{
    *keySlot = 0;
    return CodeOf([&] { return KavixT_GeneratePairKey(slot, keySlot, bits, nullptr, 0); });
}

// A key pair's public half is read once per token state: this process and a
// new one see the key the token holds after another process replaced it,
// after a re-plug and with another token in the slot.
TEST(UserCacheFile, KeyPairsAreTheOnesTheTokenHoldsNow)
{
    test::TempDir dir;
    struct Case {
        const char* what;
        bool keyChanges;
        std::function<void(DeviceServiceProcess&, uint32_t&)> change;
    };
    const Case cases[] = {
        {"another process deletes the RSA pair and makes a new one in its key slot", true,
         [](DeviceServiceProcess&, uint32_t& slot) {
             ASSERT_EQ(InOtherProcess([&] {
                           uint32_t keySlot = 0;
                           if (Login(slot, "60913520") != 0 ||
                               CodeOf([&] { return KavixT_DeleteObject(slot, 0x10000, 0, 0x0001); }) != 0 ||
                               MakeKeyPair(slot, 1024, &keySlot) != 0)
                               return int64_t(1);
                           return int64_t(keySlot == 1 ? 0 : 2);
                       }),
                       0);
         }},
        {"the token is pulled and plugged back", false,
         [](DeviceServiceProcess& service, uint32_t& slot) {
             service.Unplug(slot);
             service.Plug(slot);
         }},
        {"another token with its own key pairs is plugged into the slot", true,
         [](DeviceServiceProcess& service, uint32_t& slot) {
             service.Remove(slot);
             ASSERT_EQ(service.Provision({"slot=" + std::to_string(slot), "serial=VTOTHER000000001",
                                          "label=Another"}),
                       slot);
             ASSERT_EQ(Login(slot, "60913520"), 0);
             uint32_t keySlot = 0;
             ASSERT_EQ(MakeKeyPair(slot, 1024, &keySlot), 0);
             ASSERT_EQ(keySlot, 1u);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DeviceServiceProcess service;
        uint32_t slot = service.Provision({"label=Cached"});
        ASSERT_EQ(Login(slot, "60913520"), 0);
        uint32_t rsa = 0, sm2 = 0;
        ASSERT_EQ(MakeKeyPair(slot, 1024, &rsa), 0);
        ASSERT_EQ(MakeKeyPair(slot, 256, &sm2), 0);
        ASSERT_EQ(rsa, 1u);
        ASSERT_EQ(sm2, 2u);

        // This process and the next both keep what they read.
        const std::string mine = PublicHalf(slot, rsa, kExportPublic);
        ASSERT_EQ(BlobValue(mine).substr(0, 128), TokenPublicValue(slot, rsa));
        const std::string before = NewProcessReads(slot, dir);
        EXPECT_NE(before.find(mine), std::string::npos) << "a new process hands out the same key";
        EXPECT_EQ(NewProcessReads(slot, dir), before) << "the second process, nothing changed";

        c.change(service, slot);
        const std::string now = TokenPublicValue(slot, rsa);
        const std::string mineAfter = PublicHalf(slot, rsa, kExportPublic);
        EXPECT_EQ(BlobValue(mineAfter).substr(0, now.size()), now) << "this process sees the key the token holds";
        EXPECT_EQ(mineAfter != mine, c.keyChanges);
        const std::string cached = NewProcessReads(slot, dir);
        EXPECT_NE(cached.find(mineAfter), std::string::npos) << "so does a new process";
        ::unlink(CacheFile(slot).c_str());
        EXPECT_EQ(cached, NewProcessReads(slot, dir)) << "with the cache file and without it";
    }
}

// The private values of every key the service keeps for its tokens (RSA
// private exponent and primes, the curve keys' scalars), big-endian.
std::vector<std::string> PrivateKeyValues(const std::string& stateDir)
{
    std::vector<std::string> values;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(stateDir)) {
        if (entry.path().extension() != ".pem")
            continue;
        FILE* file = std::fopen(entry.path().c_str(), "r");
        EVP_PKEY* key = file != nullptr ? PEM_read_PrivateKey(file, nullptr, nullptr, nullptr) : nullptr;
        if (file != nullptr)
            std::fclose(file);
        EXPECT_NE(key, nullptr) << entry.path();
        for (const char* name : {OSSL_PKEY_PARAM_RSA_D, OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2,
                                 OSSL_PKEY_PARAM_PRIV_KEY}) {
            BIGNUM* value = nullptr;
            if (key != nullptr && EVP_PKEY_get_bn_param(key, name, &value) == 1) {
                std::string bytes(size_t(BN_num_bytes(value)), '\0');
                BN_bn2bin(value, reinterpret_cast<unsigned char*>(bytes.data()));
                values.push_back(bytes);
            }
            BN_clear_free(value);
        }
        EVP_PKEY_free(key);
    }
    return values;
}

// The file holds public data only: no PIN, nothing of a private object and
// nothing of a private key.
TEST(UserCacheFile, HoldsNoSecret)
{
    test::TempDir dir;
    DeviceServiceProcess service;
    const uint32_t slot = service.Provision({"label=Cached"});
    ASSERT_EQ(Login(slot, "60913520"), 0);
    uint32_t rsa = 0, sm2 = 0;
    ASSERT_EQ(MakeKeyPair(slot, 1024, &rsa), 0);
    ASSERT_EQ(MakeKeyPair(slot, 256, &sm2), 0);
    ASSERT_EQ(sm2, kKeySlotsRead) << "the new process reads both pairs";
    const std::string secret = "private object value 7f3a";
    uint32_t number = 0;
    ASSERT_EQ(CodeOf([&] {
                  return KavixT_CreateObject(slot, 1, &number, reinterpret_cast<const unsigned char*>(secret.data()),
                                             uint32_t(secret.size()), 0);
              }),
              0);
    std::vector<unsigned char> records(0x10000);
    uint32_t length = uint32_t(records.size());
    ASSERT_EQ(CodeOf([&] { return KavixT_ReadObjectEx(slot, 3, records.data(), &length); }), 0);
    NewProcessReads(slot, dir);
    const std::string file = test::ReadFile(CacheFile(slot));
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(file.find(secret), std::string::npos);
    EXPECT_EQ(file.find("60913520"), std::string::npos);
    EXPECT_NE(file.find(BlobValue(PublicHalf(slot, rsa, kExportPublic)).substr(0, 128)), std::string::npos)
        << "the public halves are kept";
    const std::vector<std::string> privateValues = PrivateKeyValues(service.StateDir());
    EXPECT_EQ(privateValues.size(), 2u * 3u + 1u) << "the token's own key and the RSA pair (d, p, q), the SM2 scalar";
    for (const std::string& value : privateValues)
        EXPECT_EQ(file.find(value.substr(0, 16)), std::string::npos) << "a private key value is in the file";
}

} // namespace
