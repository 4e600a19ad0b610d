// The state directory: atomic writes, profiles, the token's files and their
// round trip through the folder, and the event stream's numbering.
#include "AtomicFile.h"
#include "EventStream.h"
#include "RsaKey.h"
#include "StateStore.h"
#include "TempDir.h"
#include "TokenProfile.h"
#include "TokenState.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using devsvc::AtomicFile;
using devsvc::Bytes;

std::vector<std::string> Names(const std::string& folder)
{
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    while (dirent* entry = dir ? ::readdir(dir) : nullptr)
        if (entry->d_name[0] != '.')
            names.push_back(entry->d_name);
    if (dir)
        ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

TEST(AtomicFile, ReplacesWholeFilesAndLeavesNothingBehind)
{
    test::TempDir dir;
    struct Case {
        const char* before; // nullptr: no file
        std::string after;
    } cases[] = {
        {nullptr, "new"},
        {"old content", "replaced"},
        {"old", std::string(100000, 'x')},
        {"something", ""},
    };
    for (const Case& c : cases) {
        std::string path = dir.File("target");
        ::unlink(path.c_str());
        if (c.before)
            std::ofstream(path) << c.before;
        AtomicFile::Write(path, c.after);
        EXPECT_EQ(test::ReadFile(path), c.after);
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0600u);
        EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{"target"}) << "no temporary file is left";
    }
}

TEST(AtomicFile, FailuresKeepTheOldContent)
{
    test::TempDir dir;
    // A link at the target is replaced, its target is not written through.
    std::ofstream(dir.File("victim")) << "precious";
    ASSERT_EQ(::symlink(dir.File("victim").c_str(), dir.File("link").c_str()), 0);
    AtomicFile::Write(dir.File("link"), std::string("mine"));
    EXPECT_EQ(test::ReadFile(dir.File("victim")), "precious");
    EXPECT_EQ(test::ReadFile(dir.File("link")), "mine");

    // A folder in the way, or a missing folder: an error, nothing changed.
    ASSERT_EQ(::mkdir(dir.File("folder").c_str(), 0700), 0);
    EXPECT_THROW(AtomicFile::Write(dir.File("folder"), std::string("x")), std::runtime_error);
    EXPECT_THROW(AtomicFile::Write(dir.File("missing/file"), std::string("x")), std::runtime_error);
    EXPECT_EQ(Names(dir.Path()), (std::vector<std::string>{"folder", "link", "victim"}));

    EXPECT_FALSE(AtomicFile::Read(dir.File("folder")));
    ASSERT_EQ(::symlink(dir.File("victim").c_str(), dir.File("link2").c_str()), 0);
    EXPECT_FALSE(AtomicFile::Read(dir.File("link2"))) << "reads do not follow links";
}

TEST(TokenProfile, ParsesValidatesAndRefuses)
{
    devsvc::TokenProfile profile;
    profile.ParseText("# comment\n\nlabel = My token\nkey_slots=4\noption_flags = 0x0C\nhash_so_pin = yes\n"
                      "files = A310 A311 A312 A313 A314 5031\nsetting.0205 = 0102030405060708\n",
                      "test.profile");
    profile.Validate();
    EXPECT_EQ(profile.label, "My token");
    EXPECT_EQ(profile.keySlots, 4u);
    EXPECT_EQ(profile.optionFlags, 0x0C);
    EXPECT_TRUE(profile.hashSoPin);
    EXPECT_EQ(profile.files.count(0x5031), 1u);
    EXPECT_EQ(profile.files.count(0xA316), 0u);
    EXPECT_EQ(profile.settings.at(0x0205), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));

    struct Bad {
        const char* key;
        const char* value;
    } bad[] = {
        {"colour", "red"},  {"key_slots", "17"},  {"key_slots", "-1"},   {"present", "maybe"},
        {"files", "A31"},   {"setting.0000", "01"}, {"setting.0300", "0000"}, {"user_pin_tries", "16"},
        {"slot", "70000"},  {"public_memory", "12x"},
    };
    for (const Bad& b : bad) {
        devsvc::TokenProfile p;
        EXPECT_THROW(p.Set(b.key, b.value), std::invalid_argument) << b.key << "=" << b.value;
    }
    struct Invalid {
        const char* key;
        const char* value;
    } invalid[] = {
        {"label", "this label is much longer than thirty-two bytes"},
        {"model_code", "ABC"},
        {"key_slots", "0"},
        {"user_pin", ""},
        {"button", "sometimes"},
        {"files", "A310 A311 A312 A313"},
        {"public_memory", "100"},
    };
    for (const Invalid& i : invalid) {
        devsvc::TokenProfile p;
        p.Set(i.key, i.value);
        EXPECT_THROW(p.Validate(), std::invalid_argument) << i.key << "=" << i.value;
    }
    EXPECT_THROW(devsvc::TokenProfile().ParseText("label\n", "x"), std::invalid_argument);
}

TEST(TokenState, StoreLayoutMatchesTheDirectoryTheTokenCoreLaysOut)
{
    struct Case {
        const char* model;
        uint32_t publicMemory;
        uint32_t privateMemory;
        size_t blockSize;
        unsigned split;
    } cases[] = {
        {"V100", 30000, 20000, 256, 16}, // (30000 + 3072) >> 11
        {"V100", 8192, 8192, 128, 9},    // (8192 + 1536) >> 10
        {"V100", 32768, 32768, 256, 17},
        {"193V", 30000, 20000, 128, 24}, // the fixed layout
        {"V100", 70000, 1024, 256, 31},  // limited to the bitmap
    };
    for (const Case& c : cases) {
        auto layout = devsvc::TokenState::LayoutFor(c.model, c.publicMemory, c.privateMemory);
        EXPECT_EQ(layout.blockSize, c.blockSize) << c.publicMemory;
        EXPECT_EQ(layout.split, c.split) << c.publicMemory;
        EXPECT_EQ(layout.publicBlocks, std::min<size_t>(255, 8 * c.split));
        EXPECT_EQ(layout.privateBlocks, std::min<size_t>(255, 8 * (32 - c.split)));
    }
}

TEST(TokenState, RoundTripsThroughItsFolderAndHashesPins)
{
    test::TempDir dir;
    devsvc::StateStore store(dir.File("state"));
    devsvc::TokenProfile profile;
    profile.Set("hash_user_pin", "yes");
    profile.Set("user_pin", "12345678");
    profile.Set("button", "manual");
    auto key = devsvc::RsaKey::Generate(1024);
    devsvc::TokenState made = devsvc::TokenState::FromProfile(profile, 4, "SERIAL", key, 42);
    made.storedData = {9, 8, 7};
    store.Create(made);
    EXPECT_THROW(store.Create(made), std::runtime_error) << "a slot is made once";

    devsvc::TokenState loaded = store.Load(4);
    EXPECT_EQ(loaded.info, made.info);
    EXPECT_EQ(loaded.files, made.files);
    EXPECT_EQ(loaded.settings, made.settings);
    EXPECT_EQ(loaded.storedData, made.storedData);
    EXPECT_EQ(loaded.statusTime, 42u);
    EXPECT_EQ(loaded.button, devsvc::ButtonPolicy::Manual);
    EXPECT_EQ(loaded.userPin.value.size(), 16u) << "a hashed PIN is kept as its MD5 digest";
    EXPECT_EQ(loaded.soPin.value, (Bytes{'1', '2', '3', '4', '5', '6', '7', '8'}));
    EXPECT_EQ(loaded.keys.at(0x1B), key.PrivatePem());
    EXPECT_EQ(store.Slots(), std::vector<uint32_t>{4});

    // A half-made token folder (a crash during provisioning) is not a token.
    ASSERT_EQ(::mkdir((dir.File("state") + "/tokens/.new-5-abc").c_str(), 0700), 0);
    EXPECT_EQ(store.Slots(), std::vector<uint32_t>{4});
    store.CleanLeftovers();
    EXPECT_EQ(Names(dir.File("state") + "/tokens"), std::vector<std::string>{"4"});

    store.Remove(4);
    EXPECT_TRUE(store.Slots().empty());
    EXPECT_EQ(Names(dir.File("state") + "/tokens"), std::vector<std::string>{});
}

// Writes cut short by a crash leave "<name>.tmp-XXXXXX" files (copies of
// the private object store among them): the next lock removes them all,
// anywhere in the directory, and nothing else.
TEST(StateStore, TemporaryFilesOfACrashAreRemoved)
{
    test::TempDir dir;
    const std::string root = dir.File("state");
    devsvc::StateStore store(root);
    for (const char* folder : {"/tokens/4", "/tokens/4/files", "/tokens/4/keys"})
        ASSERT_EQ(::mkdir((root + folder).c_str(), 0700), 0);
    struct Case {
        const char* path;
        bool removed;
    };
    const Case cases[] = {
        {"/event-number.tmp-a1B2c3", true},
        {"/tokens/4/pins.conf.tmp-XyZ123", true},
        {"/tokens/4/files/A313.bin.tmp-000000", true},
        {"/tokens/4/keys/03.pem.tmp-qwerty", true},
        {"/tokens/4/files/A313.bin", false},
        {"/tokens/4/notes.tmp", false},
        {"/tokens/4/short.tmp-ab", false},
    };
    for (const Case& c : cases)
        std::ofstream(root + c.path) << "content";
    std::ofstream(dir.File("outside")) << "keep";
    ASSERT_EQ(::symlink(dir.File("outside").c_str(), (root + "/tokens/4/link.tmp-abcdef").c_str()), 0);
    store.CleanLeftovers();
    for (const Case& c : cases) {
        struct stat info {};
        EXPECT_EQ(::lstat((root + c.path).c_str(), &info) != 0, c.removed) << c.path;
    }
    struct stat info {};
    EXPECT_EQ(::stat(dir.File("outside").c_str(), &info), 0) << "a link's target is left alone";
}

TEST(EventStream, NumbersInOrderAndFindsTheNextAfterAnOffset)
{
    std::vector<uint32_t> kept;
    devsvc::EventStream events(10, [&](uint32_t n) { kept.push_back(n); });
    EXPECT_FALSE(events.Next(10, false));
    events.Raise(1, 3);
    events.Raise(2, 3);
    events.Raise(101, 4);
    EXPECT_EQ(kept, (std::vector<uint32_t>{11, 12, 13}));
    struct Case {
        uint32_t offset;
        uint32_t number; // 0: none
    } cases[] = {{0, 11}, {10, 11}, {11, 12}, {12, 13}, {13, 0}, {500, 0}};
    for (const Case& c : cases) {
        auto event = events.Next(c.offset, false);
        EXPECT_EQ(event ? event->at(8) : 0, c.number) << c.offset;
    }
    for (int i = 0; i < 300; ++i)
        events.Raise(1, 1);
    auto oldest = events.Next(0, false);
    ASSERT_TRUE(oldest);
    EXPECT_EQ(oldest->at(8) | oldest->at(9) << 8, 313 - 255) << "only the latest events are kept";
}

} // namespace
