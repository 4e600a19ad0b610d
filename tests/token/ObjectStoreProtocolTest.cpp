// The object store byte by byte: the layout of a new directory, the bitmap
// ranges and the order blocks are taken in, the exact commands that read
// and rewrite block chains, and malformed directories and chains.
#include "KavixToken.h"
#include "ObjectDirectory.h"
#include "ObjectStoreLock.h"
#include "ScriptedToken.h"
#include "TempDir.h"
#include "VYRException.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fcntl.h>
#include <map>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Kavix;
using test::Bytes;
using test::HexBytes;
using test::HexText;
using test::ScriptedService;
using test::ScriptedToken;

namespace {

// ---------------------------------------------------------------- layout ---

TEST(ObjectLayout, StandardLayoutFromMemorySizes)
{
    struct Case {
        uint32_t publicMemory, privateMemory;
        uint32_t blockSize, split;
    };
    const Case cases[] = {
        {30000, 20000, 256, 16},  // (30000 + 3072) >> 11
        {8192, 8192, 128, 9},     // (8192 + 1536) >> 10
        {32768, 32768, 256, 17},  // the virtual token's default
        {14336, 14336, 128, 15},  // P + Q + 4096 == 32768 still takes 128-byte blocks
        {14336, 14337, 256, 8},   // one byte more: 256-byte blocks
        {0, 0, 128, 1},
        {100000, 0, 256, 31},     // split 50 is kept within the bitmap
        {133000, 0, 256, 2},      // 66 modulo 64 (the 6-bit field) is 2
    };
    for (const Case& c : cases) {
        const uint8_t layout = StandardLayoutByte(c.publicMemory, c.privateMemory);
        CObjectDirectory directory;
        directory.Bytes()[40] = layout;
        EXPECT_EQ(directory.BlockSize(), c.blockSize) << c.publicMemory << "/" << c.privateMemory;
        EXPECT_EQ(directory.Split(), c.split) << c.publicMemory << "/" << c.privateMemory;
    }
}

_S_DEV_CONFIG RecordFor(const char* model, uint32_t publicMemory, uint32_t privateMemory)
{
    _S_DEV_CONFIG record{};
    record.ulSize = sizeof(record);
    std::memcpy(RecordAt(&record, DevConfig::kInfoBlock + 4), model, 4);
    std::memcpy(RecordAt(&record, 292), &publicMemory, 4);
    std::memcpy(RecordAt(&record, 300), &privateMemory, 4);
    return record;
}

TEST(ObjectLayout, NewDirectoryIsLaidOutFromTheRecord)
{
    CObjectDirectory directory;
    std::memset(directory.Bytes(), 0xAB, ObjDir::kSize); // garbage: no valid magic
    _S_DEV_CONFIG record = RecordFor("V100", 8192, 8192);
    directory.Adopt(&record);
    EXPECT_TRUE(directory.IsFresh());
    Bytes expected(ObjDir::kSize, 0);
    expected[0] = 0x5D;
    expected[1] = 0x4D;
    expected[40] = (9 << 2) | 0;
    EXPECT_EQ(Bytes(directory.Bytes(), directory.Bytes() + ObjDir::kSize), expected);

    CObjectDirectory fixed;
    std::memset(fixed.Bytes(), 0xAB, ObjDir::kSize);
    record = RecordFor("193V", 30000, 20000);
    fixed.Adopt(&record);
    expected[1] = 0x4C;
    expected[40] = 0x60;
    EXPECT_EQ(Bytes(fixed.Bytes(), fixed.Bytes() + ObjDir::kSize), expected);
    EXPECT_EQ(fixed.BlockSize(), 128u);
    EXPECT_EQ(fixed.Split(), 24u);

    // A directory with a valid magic is never laid out again.
    record = RecordFor("V100", 30000, 20000);
    fixed.Adopt(&record);
    EXPECT_FALSE(fixed.IsFresh());
    EXPECT_EQ(fixed.Split(), 24u);
}

TEST(ObjectLayout, ReadDirectoriesKeepTheirBytes)
{
    // A fixed-layout directory always gets 128-byte blocks and split 24.
    CObjectDirectory fixed;
    fixed.Bytes()[0] = 0x5D;
    fixed.Bytes()[1] = 0x4C;
    fixed.Bytes()[40] = 0x41;
    fixed.Bytes()[44] = 0x02;
    fixed.Adopt(nullptr);
    EXPECT_FALSE(fixed.IsFresh());
    EXPECT_EQ(fixed.Bytes()[40], 0x60);
    EXPECT_EQ(fixed.Bytes()[44], 0x02);

    // A wrong magic without a record: fresh, the bytes left as read.
    CObjectDirectory wrong;
    wrong.Bytes()[0] = 0x12;
    wrong.Bytes()[40] = 0x25;
    wrong.Adopt(nullptr);
    EXPECT_TRUE(wrong.IsFresh());
    EXPECT_EQ(wrong.Bytes()[40], 0x25);
}

// ------------------------------------------------------------ allocation ---

CObjectDirectory StandardDirectory(uint8_t layout)
{
    CObjectDirectory directory;
    directory.Bytes()[0] = 0x5D;
    directory.Bytes()[1] = 0x4D;
    directory.Bytes()[40] = layout;
    directory.Adopt(nullptr);
    return directory;
}

TEST(ObjectAllocation, RangesFollowTheSplit)
{
    CObjectDirectory directory = StandardDirectory(9 << 2); // 128-byte blocks, split 9
    EXPECT_EQ(directory.BlockCount(false), 72u);
    EXPECT_EQ(directory.BlockCount(true), 184u);
    directory.SetBlockUsed(false, 1, true);
    directory.SetBlockUsed(false, 72, true);
    directory.SetBlockUsed(true, 1, true);
    directory.SetBlockUsed(true, 10, true);
    EXPECT_EQ(directory.Bytes()[8], 0x01);
    EXPECT_EQ(directory.Bytes()[8 + 8], 0x80);
    EXPECT_EQ(directory.Bytes()[8 + 9], 0x01);
    EXPECT_EQ(directory.Bytes()[8 + 10], 0x02);
    // Blocks outside a range are refused and touch nothing.
    directory.SetBlockUsed(false, 73, true);
    directory.SetBlockUsed(true, 185, true);
    directory.SetBlockUsed(true, 0, true);
    EXPECT_EQ(directory.Bytes()[8 + 9], 0x01);
    EXPECT_EQ(directory.Bytes()[40], 9 << 2) << "the layout byte is never touched by the bitmap";

    // Split 1 with 256-byte blocks: the private range is capped at block 255.
    CObjectDirectory wide = StandardDirectory((1 << 2) | 1);
    EXPECT_EQ(wide.BlockCount(true), 248u);
    EXPECT_EQ(wide.BlockCount(false), 8u);
}

TEST(ObjectAllocation, FreeBlocksInBitmapOrder)
{
    CObjectDirectory directory = StandardDirectory(2 << 2); // split 2
    // Private range starts at bitmap byte 2: fill it, leave holes in the next.
    directory.Bytes()[8 + 2] = 0xFF;
    directory.Bytes()[8 + 3] = 0xA5; // blocks 9 to 16: 9, 11, 14 and 16 in use
    std::vector<uint8_t> blocks;
    ASSERT_EQ(directory.FindFreeBlocks(true, 5, &blocks), 0);
    // 0xA5 = 1010 0101: bits 1, 3, 4, 6 clear -> blocks 10, 12, 13, 15, then 17.
    EXPECT_EQ(blocks, (std::vector<uint8_t>{10, 12, 13, 15, 17}));

    ASSERT_EQ(directory.FindFreeBlocks(false, 16, &blocks), 0);
    EXPECT_EQ(blocks.front(), 1);
    EXPECT_EQ(blocks.back(), 16);
    EXPECT_EQ(directory.FindFreeBlocks(false, 17, &blocks), KAVIX_ERR_OUTMEMORY);
    EXPECT_TRUE(blocks.empty());
    EXPECT_EQ(directory.FindFreeBlocks(false, 0, &blocks), KAVIX_ERR_OUTMEMORY) << "length 0 needs no block";

    CObjectDirectory broken = StandardDirectory(0); // split 0: no usable ranges
    EXPECT_EQ(broken.FindFreeBlocks(true, 1, &blocks), KAVIX_ERR_INVAILDDATA);
}

TEST(ObjectAllocation, FreeEntriesFromTheSearchHint)
{
    CObjectDirectory directory = StandardDirectory(9 << 2);
    for (uint32_t n = 1; n <= 46; ++n)
        directory.SetEntry(n, ObjectEntry{2, 1, 1});
    directory.SetEntry(3, ObjectEntry{});
    directory.SetEntry(40, ObjectEntry{});
    directory.SetSearchHint(10);
    EXPECT_EQ(directory.FindFreeEntry(), 40u);
    directory.SetSearchHint(41);
    EXPECT_EQ(directory.FindFreeEntry(), 3u) << "wraps to entry 1";
    directory.SetSearchHint(999);
    EXPECT_EQ(directory.FindFreeEntry(), 3u) << "a hint outside 1 to 46 starts at 1";
    directory.SetEntry(3, ObjectEntry{1, 1, 1});
    directory.SetEntry(40, ObjectEntry{1, 1, 1});
    EXPECT_EQ(directory.FindFreeEntry(), 0u);
}

// ------------------------------------------------------------------ lock ---

// Whether another process could take the write lock of the file now.
bool OtherProcessCanLock(const std::string& path)
{
    pid_t child = fork();
    if (child == 0) {
        int fd = open(path.c_str(), O_RDWR);
        struct flock request {};
        request.l_type = F_WRLCK;
        request.l_whence = SEEK_SET;
        _exit(fd >= 0 && fcntl(fd, F_SETLK, &request) == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Puts HOME and XDG_RUNTIME_DIR back as they were when it goes.
struct KeptEnvironment {
    std::map<std::string, std::optional<std::string>> saved;
    KeptEnvironment()
    {
        for (const char* name : {"HOME", "XDG_RUNTIME_DIR"}) {
            const char* value = std::getenv(name);
            saved[name] = value ? std::optional<std::string>(value) : std::nullopt;
        }
    }
    ~KeptEnvironment()
    {
        for (const auto& [name, value] : saved)
            value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
    }
};

// The lock folder in a home folder: "<home>/.cache/VYR_MPHVX.<host>.locks".
bool IsHomeLockFolder(const std::string& folder, const std::string& home)
{
    const std::string head = home + "/.cache/VYR_MPHVX.";
    const std::string tail = ".locks";
    return folder.size() > head.size() + tail.size() && folder.compare(0, head.size(), head) == 0 &&
           folder.compare(folder.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(ObjectStoreLock, PerUserPerSlotFileInTheHomeFolderHeldUntilScopeEnds)
{
    KeptEnvironment kept;
    ::unsetenv("XDG_RUNTIME_DIR");
    test::TempDir home;
    ::setenv("HOME", home.Path().c_str(), 1);
    const std::string folder = CObjectStoreLock::UserFolder();
    EXPECT_TRUE(IsHomeLockFolder(folder, home.Path())) << folder;
    const std::string path = CObjectStoreLock::PathFor(5);
    EXPECT_EQ(path, folder + "/VYR_MPHVX_5.lock");
    {
        CObjectStoreLock lock(5);
        struct stat info {};
        ASSERT_EQ(lstat(folder.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0700u);
        ASSERT_EQ(lstat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        EXPECT_FALSE(OtherProcessCanLock(path));
    }
    EXPECT_TRUE(OtherProcessCanLock(path));
}

TEST(ObjectStoreLock, RuntimeFolderWhenItIsPrivate)
{
    KeptEnvironment kept;
    test::TempDir runtime;
    test::TempDir home;
    ::setenv("HOME", home.Path().c_str(), 1);
    ASSERT_EQ(::chmod(runtime.Path().c_str(), 0700), 0);
    ::setenv("XDG_RUNTIME_DIR", runtime.Path().c_str(), 1);
    EXPECT_EQ(CObjectStoreLock::PathFor(3), runtime.Path() + "/VYR_MPHVX/VYR_MPHVX_3.lock");
    struct stat info {};
    ASSERT_EQ(lstat((runtime.Path() + "/VYR_MPHVX").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);

    // A runtime folder open to others, or a relative one, is not used.
    ASSERT_EQ(::chmod(runtime.Path().c_str(), 0755), 0);
    EXPECT_TRUE(IsHomeLockFolder(CObjectStoreLock::UserFolder(), home.Path()));
    ::setenv("XDG_RUNTIME_DIR", "relative", 1);
    EXPECT_TRUE(IsHomeLockFolder(CObjectStoreLock::UserFolder(), home.Path()));
}

// Runs check in a child that became user 65534; its exit status, or -1.
int AsNobody(const std::function<int()>& check)
{
    pid_t child = fork();
    if (child == 0) {
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
            _exit(100);
        try {
            _exit(check());
        } catch (...) {
            _exit(101);
        }
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Another user can take every name under the temporary directory that the
// lock folder once had (the user's id with ".1" to ".15"), plant links, or
// make folders whose names look like the new ones: none of it blocks the
// user's writes.
TEST(ObjectStoreLock, NamesTakenByOtherUsersBlockNothing)
{
    KeptEnvironment kept;
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    ::unsetenv("XDG_RUNTIME_DIR");
    const std::string old = "/tmp/.VYR_MPHVX." + std::to_string(geteuid()) + ".locks";
    ASSERT_EQ(AsNobody([&] {
                  bool planted = symlink("/tmp/elsewhere", ("/tmp/.VYR_MPHVX_6." + std::to_string(0) + ".lock").c_str()) == 0;
                  for (int i = 0; i < 16 && planted; ++i) {
                      const std::string name = i == 0 ? old : old + "." + std::to_string(i);
                      planted = mkdir(name.c_str(), 0777) == 0 && chmod(name.c_str(), 0777) == 0;
                  }
                  // Names the fallback for users without a home might pick.
                  planted = planted && mkdir((old + ".AAAAAA").c_str(), 0700) == 0 &&
                            symlink("/tmp/elsewhere", (old + ".000000").c_str()) == 0;
                  return planted ? 0 : 2;
              }),
              0);

    test::TempDir home;
    ::setenv("HOME", home.Path().c_str(), 1);
    const std::string folder = CObjectStoreLock::UserFolder();
    EXPECT_TRUE(IsHomeLockFolder(folder, home.Path())) << folder;
    try {
        CObjectStoreLock lock(6);
        EXPECT_FALSE(OtherProcessCanLock(folder + "/VYR_MPHVX_6.lock"));
    } catch (const CVYRException& e) {
        ADD_FAILURE() << "locking failed: " << std::hex << e.GetCode();
    }
    struct stat info {};
    EXPECT_NE(stat("/tmp/elsewhere", &info), 0) << "nothing created behind the links";
}

// A user without a usable home folder (none, or one others may write to)
// gets a folder under the temporary directory whose name no one can take
// first: the same one in every call, passing over look-alikes of others.
TEST(ObjectStoreLock, UsersWithoutAHomeGetAFolderNoOneCanTakeFirst)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    const std::string prefix = "/tmp/.VYR_MPHVX.65534.locks.";
    // Look-alikes of root's: a folder open to all, a link, a folder that
    // sorts first.
    ASSERT_EQ(mkdir((prefix + "000000").c_str(), 0777), 0);
    ASSERT_EQ(chmod((prefix + "000000").c_str(), 0777), 0);
    ASSERT_EQ(symlink("/tmp/elsewhere", (prefix + "000001").c_str()), 0);
    ASSERT_EQ(mkdir((prefix + "000002").c_str(), 0700), 0);
    EXPECT_EQ(AsNobody([&] {
                  ::unsetenv("XDG_RUNTIME_DIR");
                  // A home open to others is not used (and nobody's own home does not exist).
                  const std::string openHome = "/tmp/open-home";
                  if (mkdir(openHome.c_str(), 0777) != 0 || chmod(openHome.c_str(), 0777) != 0)
                      return 3;
                  ::setenv("HOME", openHome.c_str(), 1);
                  const std::string folder = CObjectStoreLock::UserFolder();
                  struct stat info {};
                  if (folder.compare(0, prefix.size(), prefix) != 0 || folder.size() != prefix.size() + 6)
                      return 4;
                  if (lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != 65534 ||
                      (info.st_mode & 07777) != 0700)
                      return 5;
                  if (CObjectStoreLock::UserFolder() != folder)
                      return 6;
                  CObjectStoreLock lock(6);
                  return lstat((folder + "/VYR_MPHVX_6.lock").c_str(), &info) == 0 ? 0 : 7;
              }),
              0);
    struct stat info {};
    EXPECT_NE(stat("/tmp/elsewhere", &info), 0) << "nothing created behind the link";
}

TEST(ObjectStoreLock, SymbolicLinkIsRefused)
{
    const std::string path = CObjectStoreLock::PathFor(7);
    unlink(path.c_str());
    ASSERT_EQ(symlink("/tmp/elsewhere", path.c_str()), 0);
    try {
        CObjectStoreLock lock(7);
        ADD_FAILURE() << "locked through a symbolic link";
    } catch (const CVYRException& e) {
        EXPECT_EQ(e.GetCode(), KAVIX_ERR_FAILED);
    }
    struct stat info {};
    EXPECT_NE(stat("/tmp/elsewhere", &info), 0) << "nothing created behind the link";
    unlink(path.c_str());
}

// -------------------------------------------------------- token commands ---

// A scripted token holding a directory and block files.
struct ObjectCommands : ::testing::Test {
    ScriptedToken token;
    std::unique_ptr<ScriptedService> service;
    uint32_t blockSize = 128;
    std::atomic<int> commandsLeft{-1}; // -1: no limit

    void SetUp() override
    {
        token.files[0xA312] = Bytes(228, 0);
        UseLayout(9 << 2);
        token.files[0xA313] = Bytes(184 * 128, 0xEE);
        token.files[0xA314] = Bytes(72 * 128, 0xEE);
        service = std::make_unique<ScriptedService>(ScriptedService::SlotPath(1), [this](const Bytes& c) {
            // A service that stops after a number of commands, as when the
            // token is pulled or the service is killed.
            if (commandsLeft == 0)
                return test::CloseWithoutAnswer();
            if (commandsLeft > 0)
                --commandsLeft;
            return token(c);
        });
    }
    void UseLayout(uint8_t layout)
    {
        Bytes& d = token.files[0xA312];
        d[0] = 0x5D;
        d[1] = 0x4D;
        d[40] = layout;
        blockSize = (layout & 3) == 1 ? 256 : 128;
    }
    void SetEntry(uint32_t n, uint8_t type, uint8_t first, uint16_t length)
    {
        Bytes& d = token.files[0xA312];
        size_t at = 44 + 4 * (n - 1);
        d[at] = type;
        d[at + 1] = first;
        d[at + 2] = uint8_t(length);
        d[at + 3] = uint8_t(length >> 8);
    }
    void MarkUsed(bool privateRange, uint32_t block)
    {
        Bytes& d = token.files[0xA312];
        uint32_t byte = (privateRange ? d[40] >> 2 : 0) + (block - 1) / 8;
        d[8 + byte] |= uint8_t(1u << ((block - 1) % 8));
    }
    // Writes a block: link byte and data.
    void PutBlock(uint16_t file, uint32_t block, uint8_t next, const Bytes& data)
    {
        Bytes& f = token.files[file];
        size_t at = (block - 1) * blockSize;
        f[at] = next;
        std::copy(data.begin(), data.end(), f.begin() + long(at + 1));
    }
    static Bytes Pattern(size_t length, uint8_t seed)
    {
        Bytes data(length);
        for (size_t i = 0; i < length; ++i)
            data[i] = uint8_t(seed + i * 7);
        return data;
    }
    // The stored 300-byte private object of entry 1 in blocks 1 -> 2 -> 3.
    Bytes StoreThreeBlockObject()
    {
        Bytes data = Pattern(300, 3);
        SetEntry(1, 3, 1, 300);
        for (uint32_t b = 1; b <= 3; ++b)
            MarkUsed(true, b);
        PutBlock(0xA313, 1, 2, Bytes(data.begin(), data.begin() + 127));
        PutBlock(0xA313, 2, 3, Bytes(data.begin() + 127, data.begin() + 254));
        PutBlock(0xA313, 3, 0, Bytes(data.begin() + 254, data.end()));
        return data;
    }
    // The commands' headers: SELECT whole, READ and UPDATE BINARY up to their Le or Lc.
    std::vector<std::string> CommandHeads(size_t from = 0)
    {
        std::vector<std::string> heads;
        const std::vector<Bytes> commands = service->Commands();
        for (size_t i = from; i < commands.size(); ++i) {
            const Bytes& c = commands[i];
            size_t head = c.size();
            if (c.size() >= 5 && (c[1] == 0xB0 || c[1] == 0xD6))
                head = c[4] != 0 ? 5 : 7;
            heads.push_back(HexText(Bytes(c.begin(), c.begin() + long(std::min(head, c.size())))));
        }
        return heads;
    }
    bool AnyUpdate()
    {
        for (const Bytes& c : service->Commands())
            if (c.size() > 1 && c[1] == 0xD6)
                return true;
        return false;
    }
};

int64_t Read(uint32_t number, Bytes* out, uint32_t filter = 1)
{
    uint32_t length = uint32_t(out->size());
    int64_t result = KavixT_ReadObject(1, filter, number, out->empty() ? nullptr : out->data(), &length);
    out->resize(length);
    return result;
}

// Every object of filter 3 at once (the PIN check left out with the slot
// argument's bit 0x100000); out gets the records.
int64_t ReadAll(Bytes* out)
{
    uint32_t total = uint32_t(out->size());
    int64_t result = KavixT_ReadObjectEx(1 | 0x100000, 3, out->data(), &total);
    out->resize(total);
    return result;
}

// All objects at once: one SELECT per block file, public first; the blocks
// the bitmap marks used read in runs; the chains followed in memory; the
// records in entry order.
TEST_F(ObjectCommands, AllObjectsReadInRunsOfBlocks)
{
    const Bytes first = StoreThreeBlockObject(); // entry 1, private blocks 1 2 3
    const Bytes second = Pattern(200, 40);       // entry 2, public blocks 5 -> 6
    SetEntry(2, 2, 5, 200);
    MarkUsed(false, 5);
    MarkUsed(false, 6);
    PutBlock(0xA314, 5, 6, Bytes(second.begin(), second.begin() + 127));
    PutBlock(0xA314, 6, 0, Bytes(second.begin() + 127, second.end()));
    const Bytes third = Pattern(50, 90); // entry 3, public block 9 (a second run)
    SetEntry(3, 2, 9, 50);
    MarkUsed(false, 9);
    PutBlock(0xA314, 9, 0, third);
    const Bytes fourth = Pattern(100, 7); // entry 5, private block 10, not marked used
    SetEntry(5, 3, 10, 100);
    PutBlock(0xA313, 10, 0, fourth);
    SetEntry(6, 2, 0, 0); // an empty object

    Bytes out(2000);
    ASSERT_EQ(ReadAll(&out), 0);
    Bytes expected;
    auto record = [&](uint16_t number, uint16_t type, const Bytes& data) {
        const uint32_t length = uint32_t(data.size());
        expected.insert(expected.end(), {uint8_t(number), uint8_t(number >> 8), uint8_t(type), uint8_t(type >> 8)});
        expected.insert(expected.end(), reinterpret_cast<const uint8_t*>(&length),
                        reinterpret_cast<const uint8_t*>(&length) + 4);
        expected.insert(expected.end(), data.begin(), data.end());
    };
    record(1, 3, first);
    record(2, 2, second);
    record(3, 2, third);
    record(5, 3, fourth);
    record(6, 2, {});
    EXPECT_EQ(out, expected);

    std::vector<std::string> heads = CommandHeads();
    const auto directory = std::find(heads.rbegin(), heads.rend(), "00 A4 00 00 02 A3 12");
    ASSERT_NE(directory, heads.rend());
    const std::vector<std::string> store(directory.base() - 1, heads.end());
    const std::vector<std::string> wanted = {
        "00 A4 00 00 02 A3 12", "00 B0 00 00 E4",                           // the whole directory
        "00 A4 00 00 02 A3 14", "00 B0 02 00 00 01 00", "00 B0 04 00 80",   // public blocks 5-6, then 9
        "00 A4 00 00 02 A3 13", "00 B0 00 00 00 01 80", "00 B0 04 80 80"}; // private 1-3, then 10 alone
    EXPECT_EQ(store, wanted);
}

TEST_F(ObjectCommands, ReadingAChainBlockByBlock)
{
    Bytes data = StoreThreeBlockObject();
    Bytes out(400, 0);
    ASSERT_EQ(Read(1, &out), 0);
    EXPECT_EQ(out, data);
    const std::vector<std::string> expected = {
        "00 A4 00 00 02 A3 12", "00 B0 00 00 30",                       // directory up to entry 1
        "00 A4 00 00 02 A3 13", "00 B0 00 00 80", "00 B0 00 80 80", "00 B0 01 00 80"};
    EXPECT_EQ(CommandHeads(), expected);
}

TEST_F(ObjectCommands, ReadingTakesTheLengthAsRoom)
{
    StoreThreeBlockObject();
    uint32_t length = 0;
    EXPECT_EQ(KavixT_ReadObject(1, 1, 1, nullptr, &length), 0);
    EXPECT_EQ(length, 300u) << "a null buffer asks for the length";

    Bytes small(299, 0x77);
    length = 299;
    EXPECT_EQ(KavixT_ReadObject(1, 1, 1, small.data(), &length), KAVIX_ERR_OUTMEMORY);
    EXPECT_EQ(length, 300u);
    EXPECT_EQ(small, Bytes(299, 0x77)) << "nothing written into a short buffer";

    Bytes raw(228, 0);
    length = 228;
    ASSERT_EQ(KavixT_ReadObject(1, 0, 187245, raw.data(), &length), 0);
    EXPECT_EQ(length, 228u);
    EXPECT_EQ(raw, token.files[0xA312]);
    length = 100;
    EXPECT_EQ(KavixT_ReadObject(1, 0, 187245, raw.data(), &length), KAVIX_ERR_OUTMEMORY);
    EXPECT_EQ(length, 228u);
}

TEST_F(ObjectCommands, ReadingRefusals)
{
    StoreThreeBlockObject();
    Bytes out(400);
    EXPECT_EQ(Read(1, &out, 4), KAVIX_ERR_INVAILDDATA) << "type 3 shares no bit with filter 4";
    EXPECT_EQ(Read(2, &out), KAVIX_ERR_INVAILDDATA) << "free entry";
    for (uint32_t number : {0u, 47u, 187244u}) {
        uint32_t length = 10;
        try {
            KavixT_ReadObject(1, 1, number, out.data(), &length);
            ADD_FAILURE() << number;
        } catch (const CVYRException& e) {
            EXPECT_EQ(e.GetCode(), KAVIX_ERR_INVAILDPARAM) << number;
        }
    }
    EXPECT_THROW(KavixT_ReadObject(1, 1, 1, out.data(), nullptr), CVYRException);
}

TEST_F(ObjectCommands, MalformedChainsAndEntries)
{
    struct Case {
        const char* what;
        std::function<void(ObjectCommands&)> damage;
    };
    const Case cases[] = {
        {"link back to the first block", [](ObjectCommands& t) { t.token.files[0xA313][128] = 1; }},
        {"link to block 0 before the end", [](ObjectCommands& t) { t.token.files[0xA313][128] = 0; }},
        {"link beyond the private range", [](ObjectCommands& t) { t.token.files[0xA313][0] = 185; }},
        {"more chain than length", [](ObjectCommands& t) { t.token.files[0xA313][256] = 4; }},
        {"first block outside the range", [](ObjectCommands& t) { t.SetEntry(1, 3, 200, 300); }},
        {"length but no block", [](ObjectCommands& t) { t.SetEntry(1, 3, 0, 300); }},
        {"length beyond the range", [](ObjectCommands& t) { t.SetEntry(1, 3, 1, 60000); }},
        {"split 0", [](ObjectCommands& t) { t.token.files[0xA312][40] = 0; }},
        {"split 32", [](ObjectCommands& t) { t.token.files[0xA312][40] = 32 << 2; }},
    };
    for (const Case& c : cases) {
        token.files[0xA312] = Bytes(228, 0);
        UseLayout(9 << 2);
        StoreThreeBlockObject();
        c.damage(*this);
        const Bytes directory = token.files[0xA312];
        Bytes out(65535, 0);
        EXPECT_EQ(Read(1, &out), KAVIX_ERR_INVAILDDATA) << c.what;
        // Read with all the others, the damaged object is left out.
        EXPECT_EQ(ReadAll(&out), 0) << c.what << " (all objects at once)";
        EXPECT_TRUE(out.empty()) << c.what << " (all objects at once)";
        // Updating and deleting such an object writes nothing either.
        EXPECT_EQ(KavixT_UpdateObject(1, 0, 1, Pattern(500, 1).data(), 500), KAVIX_ERR_INVAILDDATA) << c.what;
        EXPECT_EQ(token.files[0xA312], directory) << c.what;
    }
}

TEST_F(ObjectCommands, UpdateWritesFreeBlocksThenSwitchesTheDirectoryInOneWrite)
{
    StoreThreeBlockObject();
    Bytes data = Pattern(290, 9);
    ASSERT_EQ(KavixT_UpdateObject(1, 0, 1, data.data(), 290), 0);
    const std::vector<std::string> expected = {
        "00 A4 00 00 02 A3 12", "00 B0 00 00 30",                  // directory up to entry 1
        "00 A4 00 00 02 A3 13", "00 B0 00 00 01", "00 B0 00 80 01", "00 B0 01 00 01", // the chain's links
        // A313 is still the current file: no second SELECT.
        "00 D6 01 80 80", "00 D6 02 00 80", "00 D6 02 80 25", // blocks 4, 5, 6
        "00 A4 00 00 02 A3 12", "00 D6 00 00 30"};
    EXPECT_EQ(CommandHeads(), expected);
    const Bytes& blocks = token.files[0xA313];
    EXPECT_EQ(Bytes({blocks[3 * 128], blocks[4 * 128], blocks[5 * 128]}), HexBytes("05 06 00"));
    EXPECT_EQ(token.files[0xA312][8 + 9], 0x38) << "blocks 4 to 6 used, 1 to 3 freed";
    Bytes out(290);
    ASSERT_EQ(Read(1, &out), 0);
    EXPECT_EQ(out, data);

    // Private to public: public blocks taken, the private ones freed.
    Bytes small = Pattern(10, 1);
    ASSERT_EQ(KavixT_UpdateObject(1, 2, 1, small.data(), 10), 0);
    EXPECT_EQ(token.files[0xA312][8 + 9], 0x00);
    EXPECT_EQ(token.files[0xA312][8], 0x01);
    out.assign(10, 0);
    ASSERT_EQ(Read(1, &out, 2), 0);
    EXPECT_EQ(out, small);
}

TEST_F(ObjectCommands, UpdateReusesTheOldBlocksOnlyAfterClearingTheEntry)
{
    StoreThreeBlockObject();
    for (uint32_t b = 4; b <= 184; ++b)
        MarkUsed(true, b); // all other private blocks taken
    Bytes data = Pattern(400, 5); // four blocks: none free but the old three
    EXPECT_EQ(KavixT_UpdateObject(1, 0, 1, data.data(), 400), KAVIX_ERR_OUTMEMORY);
    EXPECT_FALSE(AnyUpdate());

    token.files[0xA312][8 + 9 + 22] = 0x7F; // block 184 free again: with 1, 2 and 3 enough for 290 bytes
    data = Pattern(290, 6);
    const size_t from = service->Commands().size();
    ASSERT_EQ(KavixT_UpdateObject(1, 0, 1, data.data(), 290), 0);
    std::vector<std::string> writes;
    for (const std::string& head : CommandHeads(from))
        if (head.compare(0, 5, "00 D6") == 0 || head.compare(0, 5, "00 A4") == 0)
            writes.push_back(head);
    const std::vector<std::string> expected = {
        "00 A4 00 00 02 A3 12", "00 A4 00 00 02 A3 13",             // directory and chain read
        "00 A4 00 00 02 A3 12", "00 D6 00 00 30",                   // entry cleared, blocks freed
        "00 A4 00 00 02 A3 13", "00 D6 00 00 80", "00 D6 00 80 80", "00 D6 01 00 25", // blocks 1, 2, 3
        "00 A4 00 00 02 A3 12", "00 D6 00 00 30"};                  // the entry again
    EXPECT_EQ(writes, expected);
    Bytes out(290);
    ASSERT_EQ(Read(1, &out), 0);
    EXPECT_EQ(out, data);
}

// Follows every entry's chain in the token's files: each chain must be
// sound and as long as its length, no block may lie in two chains, and the
// bitmap must mark exactly the blocks of the chains.
::testing::AssertionResult StoreIsConsistent(const ScriptedToken& token)
{
    const Bytes& d = token.files.at(0xA312);
    const uint32_t size = (d[40] & 3) == 1 ? 256 : 128, split = d[40] >> 2;
    std::vector<bool> used[2] = {std::vector<bool>(256, false), std::vector<bool>(256, false)};
    for (uint32_t n = 1; n <= 46; ++n) {
        const unsigned char* e = &d[44 + 4 * (n - 1)];
        if (e[0] == 0)
            continue;
        const bool privateRange = e[0] & 1;
        const Bytes& file = token.files.at(privateRange ? 0xA313 : 0xA314);
        const uint32_t range = std::min<uint32_t>(255, 8 * (privateRange ? 32 - split : split));
        const uint32_t length = e[2] | e[3] << 8, count = (length + size - 2) / (size - 1);
        uint32_t block = e[1];
        for (uint32_t i = 0; i < count; ++i) {
            if (block < 1 || block > range || used[privateRange][block])
                return ::testing::AssertionFailure() << "entry " << n << " reaches block " << block;
            used[privateRange][block] = true;
            const uint32_t next = file[(block - 1) * size];
            if (i + 1 == count && next != 0)
                return ::testing::AssertionFailure() << "entry " << n << " runs on past its length";
            block = next;
        }
    }
    for (bool privateRange : {false, true}) {
        const uint32_t range = std::min<uint32_t>(255, 8 * (privateRange ? 32 - split : split));
        for (uint32_t block = 1; block <= range; ++block) {
            const uint32_t bit = (privateRange ? split * 8 : 0) + block - 1;
            const bool marked = d[8 + bit / 8] & (1u << (bit % 8));
            if (marked != used[privateRange][block])
                return ::testing::AssertionFailure()
                       << (privateRange ? "private" : "public") << " block " << block
                       << (marked ? " marked but in no chain" : " in a chain but free");
        }
    }
    return ::testing::AssertionSuccess();
}

// The service stops after each command of an update in turn: afterwards
// the store is consistent, the object is the old one or the new one (or,
// when only its own blocks could take the new one, gone), and the other
// objects are untouched.
TEST_F(ObjectCommands, UpdateCutOffAtAnyCommandLeavesAConsistentStore)
{
    struct Case {
        const char* what;
        uint32_t type;
        size_t length;
        bool onlyOldBlocksFit;
    };
    const Case cases[] = {
        {"same block count", 0, 290, false},
        {"more blocks", 0, 400, false},
        {"fewer blocks, to the public range", 2, 10, false},
        {"only the old blocks fit", 0, 290, true},
    };
    const Bytes other = Pattern(200, 77);
    auto prepare = [&](const Case& c) {
        token.files[0xA312] = Bytes(228, 0);
        UseLayout(9 << 2);
        token.files[0xA313] = Bytes(184 * 128, 0xEE);
        token.files[0xA314] = Bytes(72 * 128, 0xEE);
        Bytes old = StoreThreeBlockObject();
        // Entry 2: a private object in blocks 4 and 5, or in 4 to 184.
        const uint32_t last = c.onlyOldBlocksFit ? 184 : 5;
        Bytes big = Pattern((last - 3) * 127, 77);
        std::copy(other.begin(), other.end(), big.begin());
        SetEntry(2, 3, 4, uint16_t(big.size()));
        for (uint32_t b = 4; b <= last; ++b) {
            MarkUsed(true, b);
            PutBlock(0xA313, b, uint8_t(b == last ? 0 : b + 1),
                     Bytes(big.begin() + long((b - 4) * 127), big.begin() + long((b - 3) * 127)));
        }
        return old;
    };
    for (const Case& c : cases) {
        const Bytes fresh = Pattern(c.length, 9);
        prepare(c);
        const size_t before = service->Commands().size();
        ASSERT_EQ(KavixT_UpdateObject(1, c.type, 1, fresh.data(), uint32_t(c.length)), 0) << c.what;
        const int total = int(service->Commands().size() - before);
        for (int allowed = 0; allowed < total; ++allowed) {
            const Bytes old = prepare(c);
            commandsLeft = allowed;
            try {
                EXPECT_NE(KavixT_UpdateObject(1, c.type, 1, fresh.data(), uint32_t(c.length)), 0);
            } catch (const CVYRException&) {
            }
            commandsLeft = -1;
            const std::string where = std::string(c.what) + ", cut after " + std::to_string(allowed);
            EXPECT_TRUE(StoreIsConsistent(token)) << where;
            Bytes out(65535);
            uint32_t length = uint32_t(out.size());
            const int64_t result = KavixT_ReadObject(1, 0xFF, 1, out.data(), &length);
            out.resize(length);
            if (token.files[0xA312][44] == 0) {
                EXPECT_TRUE(c.onlyOldBlocksFit) << where << ": the object is gone";
            } else {
                ASSERT_EQ(result, 0) << where;
                EXPECT_TRUE(out == old || out == fresh) << where;
            }
            out.assign(other.size(), 0);
            length = uint32_t(out.size());
            ASSERT_EQ(KavixT_ReadObject(1, 0xFF, 2, nullptr, &length), 0) << where;
            out.resize(length);
            ASSERT_EQ(KavixT_ReadObject(1, 0xFF, 2, out.data(), &length), 0) << where;
            EXPECT_TRUE(std::equal(other.begin(), other.end(), out.begin())) << where;
        }
    }
}

TEST_F(ObjectCommands, UpdateThatDoesNotFitWritesNothing)
{
    Bytes data = StoreThreeBlockObject();
    const Bytes directory = token.files[0xA312];
    // 184 private blocks of 127 bytes: 23369 bytes at most.
    Bytes big = Pattern(184 * 127 + 1, 2);
    EXPECT_EQ(KavixT_UpdateObject(1, 0, 1, big.data(), uint32_t(big.size())), KAVIX_ERR_OUTMEMORY);
    EXPECT_FALSE(AnyUpdate());
    EXPECT_EQ(KavixT_UpdateObject(1, 0, 1, big.data(), 0), KAVIX_ERR_OUTMEMORY) << "length 0";
    EXPECT_FALSE(AnyUpdate());
    EXPECT_EQ(token.files[0xA312], directory);
    Bytes out(300);
    ASSERT_EQ(Read(1, &out), 0);
    EXPECT_EQ(out, data);

    EXPECT_EQ(KavixT_UpdateObject(1, 0, 2, big.data(), 10), KAVIX_ERR_INVAILDPARAM) << "free entry";
    EXPECT_THROW(KavixT_UpdateObject(1, 0, 47, big.data(), 10), CVYRException);
    EXPECT_FALSE(AnyUpdate());
}

TEST_F(ObjectCommands, LongBlocksUseExtendedLengths)
{
    UseLayout((9 << 2) | 1); // 256-byte blocks
    token.files[0xA314] = Bytes(72 * 256, 0xEE);
    SetEntry(1, 2, 1, 100);
    MarkUsed(false, 1);
    PutBlock(0xA314, 1, 0, Pattern(100, 0));
    Bytes data = Pattern(600, 4); // 255 + 255 + 90: three blocks, two new
    ASSERT_EQ(KavixT_UpdateObject(1, 0, 1, data.data(), 600), 0);
    std::vector<std::string> writes;
    for (const std::string& head : CommandHeads())
        if (head.compare(0, 5, "00 D6") == 0)
            writes.push_back(head);
    const std::vector<std::string> expected = {"00 D6 01 00 00 01 00", "00 D6 02 00 00 01 00", "00 D6 03 00 5B",
                                               "00 D6 00 00 30"}; // blocks 2, 3, 4, then the directory
    EXPECT_EQ(writes, expected);
    Bytes out(600);
    ASSERT_EQ(Read(1, &out, 2), 0);
    EXPECT_EQ(out, data);
    bool extendedRead = false;
    for (const std::string& head : CommandHeads())
        extendedRead |= head == "00 B0 01 00 00 01 00";
    EXPECT_TRUE(extendedRead) << "a 256-byte block is read with a three-byte Le";
}

// With all 46 entries taken a creation is answered before the login: no
// VERIFY (nor a request for the shared PIN) is spent on it.
TEST_F(ObjectCommands, FullDirectoryIsAnsweredBeforeTheLogin)
{
    for (uint32_t n = 1; n <= 46; ++n)
        SetEntry(n, 2, 0, 0);
    uint32_t number = 0;
    const Bytes data = Pattern(10, 1);
    EXPECT_EQ(KavixT_CreateObject(1, 2, &number, data.data(), 10, 0), KAVIX_ERR_OUTMEMORY);
    for (const Bytes& c : service->Commands()) {
        EXPECT_FALSE(c.size() > 1 && c[0] == 0x84 && c[1] == 0x20) << "a VERIFY";
        EXPECT_FALSE(c.size() > 2 && c[0] == 0x11 && c[1] == 0x11 && c[2] == 0x07) << "the shared PIN asked for";
        EXPECT_FALSE(c.size() > 1 && c[1] == 0xD6) << "a write";
    }
}

// Deleting key pairs needs the user's login first (the scripted service
// shares no PIN): no key is deleted and the directory stays as it was. The
// deletions themselves: KeyPairIntegrationTest.
TEST_F(ObjectCommands, KeyPairDeletionNeedsTheLoginFirst)
{
    StoreThreeBlockObject();
    const Bytes directory = token.files[0xA312];
    EXPECT_EQ(KavixT_DeleteObject(1, 0x10000, 1, 0x0001), KAVIX_ERR_FAILED);
    EXPECT_EQ(KavixT_DeleteObject(1, 0x10000, 0, 0x8000), KAVIX_ERR_FAILED);
    for (const std::string& head : CommandHeads())
        EXPECT_NE(head.compare(0, 5, "E0 44"), 0) << head;
    EXPECT_FALSE(AnyUpdate());
    EXPECT_EQ(token.files[0xA312], directory);
    EXPECT_THROW(KavixT_DeleteObject(1, 0, 47, 0), CVYRException);
}

} // namespace
