// What one process read of a token serves the next process of the user,
// never in place of what the token holds now: a new process reads the
// configuration and the public objects after another process (or the
// service) changed the token, and its answers must equal those of a process
// that finds no cache file at all.
//
// The reading processes are this program started again with
// USERCACHE_READ=<file> set: before any test runs, it writes what the token
// core hands out (the configuration record and the public object records)
// to the file and exits.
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

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

using namespace Kavix;
using test::DeviceServiceProcess;
using namespace pintest;

namespace {

constexpr uint32_t kPublic = 2;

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

// The file holds public data only: no PIN, and nothing of a private object.
TEST(UserCacheFile, HoldsNoSecret)
{
    test::TempDir dir;
    DeviceServiceProcess service;
    const uint32_t slot = service.Provision({"label=Cached"});
    ASSERT_EQ(Login(slot, "60913520"), 0);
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
}

} // namespace
