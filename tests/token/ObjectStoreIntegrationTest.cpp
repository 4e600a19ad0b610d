// The object store against the real device service and its virtual tokens:
// block chains and the directory as stored, the limits, updates that keep or
// move their blocks, persistence across a restart of the service, the
// records of ReadObjectEx, deletion, and processes creating objects at once.
#include "DeviceServiceProcess.h"
#include "ProcessesAtOnce.h"
#include "KavixSocketIns.h"
#include "KavixToken.h"
#include "VYRException.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bitset>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace Kavix;
using test::DeviceServiceProcess;
using Bytes = std::vector<unsigned char>;

namespace {

const std::string kUserPin = "60913520"; // the virtual token's factory PIN

// Memory sizes that give each layout of a new directory.
const std::vector<std::string> kSmallBlocks = {"public_memory=8192", "private_memory=8192"}; // 128 bytes, split 9
const std::vector<std::string> kLargeBlocks = {};                                            // 256 bytes, split 17
const std::vector<std::string> kFixedLayout = {"model_code=193V"};                           // 128 bytes, split 24

// Deterministic bytes that differ by seed, so each object can be recognized: seed 1 starts 31, 38,
// 45, and the i >> 8 term keeps bytes past the first 256 from repeating the first 256 exactly.
Bytes Pattern(size_t length, unsigned seed)
{
    Bytes data(length);
    for (size_t i = 0; i < length; ++i)
        data[i] = uint8_t(seed * 31 + i * 7 + (i >> 8));
    return data;
}

// Provision keeps the slot the service hands back and logs in to it with the factory PIN as PIN
// type 2; every helper below works on that slot.
struct ObjectStore : ::testing::Test {
    DeviceServiceProcess service;
    uint32_t slot = 0;

    void Provision(const std::vector<std::string>& settings)
    {
        slot = service.Provision(settings);
        ASSERT_EQ(KavixT_Login(slot, 2, reinterpret_cast<const unsigned char*>(kUserPin.data()),
                               uint32_t(kUserPin.size())),
                  0);
    }
    // Create returns the call's code and leaves failures to the caller; MustCreate marks a failure
    // but still returns the number, which stays 0 if the call never set it.
    int64_t Create(uint32_t type, const Bytes& data, uint32_t* number)
    {
        return KavixT_CreateObject(slot, type, number, data.data(), uint32_t(data.size()), 0);
    }
    uint32_t MustCreate(uint32_t type, const Bytes& data)
    {
        uint32_t number = 0;
        EXPECT_EQ(Create(type, data, &number), 0);
        return number;
    }
    // The first call with no buffer asks for the length, the second fills a buffer of that size,
    // and the result is cut to the length reported the second time.
    Bytes Read(uint32_t number, uint32_t filter = 0xFF)
    {
        uint32_t length = 0;
        EXPECT_EQ(KavixT_ReadObject(slot, filter, number, nullptr, &length), 0) << number;
        Bytes data(length);
        EXPECT_EQ(KavixT_ReadObject(slot, filter, number, data.data(), &length), 0) << number;
        data.resize(length);
        return data;
    }
    // The directory file is read through the ordinary object read under this number; a new token
    // gives 228 zero bytes.
    Bytes Directory() { return Read(187245); }
    // Bytes of a file on the token, read directly.
    Bytes File(uint16_t file, uint32_t offset, uint32_t length)
    {
        CKavixSocketIns channel;
        CSlotAutoConnectAndLock scope(channel, slot);
        Bytes out(length);
        EXPECT_EQ(channel.Kavix_ReadBin(file, offset, length, out.data()), 0);
        return out;
    }
    std::vector<uint32_t> List(uint32_t filter)
    {
        uint32_t count = 0;
        EXPECT_EQ(KavixT_GetObjectList(slot, filter, nullptr, &count), 0);
        std::vector<uint32_t> numbers(count);
        EXPECT_EQ(KavixT_GetObjectList(slot, filter, numbers.data(), &count), 0);
        numbers.resize(count);
        return numbers;
    }
};

// Directory entries start at offset 44, four bytes each, numbered from 1: entry 1 is bytes 44 to
// 47, entry 7 bytes 68 to 71. Each holds type, first block and a two-byte little-endian length: 03
// 01 2C 01 is type 3, block 1, 300 bytes.
Bytes Entry(const Bytes& directory, uint32_t n)
{
    const long at = 44 + 4 * long(n - 1);
    return Bytes(directory.begin() + at, directory.begin() + at + 4);
}

// With 128-byte blocks the first byte of each block links to the next and 0 ends the chain,
// leaving 127 data bytes: 300 bytes take 127 + 127 + 46, in blocks 1, 2 and 3.
TEST_F(ObjectStore, PrivateObjectInThreeChainedBlocks)
{
    Provision(kSmallBlocks);
    EXPECT_EQ(Directory(), Bytes(228, 0)) << "a new token's directory file is empty";
    const Bytes data = Pattern(300, 1);
    ASSERT_EQ(MustCreate(3, data), 1u);

    const Bytes directory = Directory();
    // Bitmaps start at byte 8, public first; with split 9 the private bitmap begins at byte 17,
    // where 0x07 marks blocks 1 to 3. Byte 40 holds the split shifted left by two.
    EXPECT_EQ(Bytes(directory.begin(), directory.begin() + 8), test::HexBytes("5D 4D 00 00 00 00 01 00"));
    EXPECT_EQ(directory[40], 9 << 2) << "128-byte blocks, split 9";
    EXPECT_EQ(directory[8 + 9], 0x07) << "private blocks 1 to 3";
    EXPECT_EQ(Entry(directory, 1), test::HexBytes("03 01 2C 01"));

    const Bytes blocks = File(0xA313, 0, 3 * 128);
    EXPECT_EQ(Bytes({blocks[0], blocks[128], blocks[256]}), test::HexBytes("02 03 00"));
    // The third block's data starts after its link byte at 256 and holds the last 46 bytes, from
    // offset 254 of the object.
    EXPECT_EQ(Bytes(blocks.begin() + 257, blocks.begin() + 257 + 46), Bytes(data.begin() + 254, data.end()));
    EXPECT_EQ(Read(1), data);
    // Filter 1 lists the type-3 object and filter 4 lists nothing.
    EXPECT_EQ(List(1), std::vector<uint32_t>{1});
    EXPECT_EQ(List(4), std::vector<uint32_t>{});
}

// 300 bytes in 256-byte blocks take 255 + 45, two bits 0x03 at byte 8 + 17; the fixed layout uses
// three 128-byte blocks at byte 8 + 24. The layout byte is (17 << 2) | 1 = 69 for the large blocks
// and 24 << 2 = 0x60 for the fixed layout.
TEST_F(ObjectStore, OtherLayouts)
{
    struct Case {
        const char* name;
        std::vector<std::string> settings;
        uint8_t magicHigh, layout, bitmapByte, bitmapBits;
    };
    // A 300-byte private object: two 256-byte blocks or three 128-byte ones.
    const Case cases[] = {{"256-byte blocks", kLargeBlocks, 0x4D, (17 << 2) | 1, 8 + 17, 0x03},
                          {"fixed layout", kFixedLayout, 0x4C, 0x60, 8 + 24, 0x07}};
    for (const Case& c : cases) {
        Provision(c.settings);
        const Bytes data = Pattern(300, 2);
        ASSERT_EQ(MustCreate(1, data), 1u) << c.name;
        const Bytes directory = Directory();
        EXPECT_EQ(directory[1], c.magicHigh) << c.name;
        EXPECT_EQ(directory[40], c.layout) << c.name;
        EXPECT_EQ(directory[c.bitmapByte], c.bitmapBits) << c.name;
        EXPECT_EQ(Read(1), data) << c.name;
    }
}

// Entries run from offset 44 to the 228-byte end of the directory, so 46 fit: 44 + 46 * 4 = 228. A
// zero-length object and a 47th are both refused with KAVIX_ERR_OUTMEMORY.
TEST_F(ObjectStore, LimitsOfEntriesAndLengths)
{
    Provision(kSmallBlocks);
    uint32_t number = 99;
    EXPECT_EQ(Create(2, Bytes{}, &number), KAVIX_ERR_OUTMEMORY);
    EXPECT_EQ(Directory(), Bytes(228, 0)) << "nothing written for length 0";

    for (uint32_t n = 1; n <= 46; ++n)
        ASSERT_EQ(MustCreate(2, Pattern(10, n)), n);
    EXPECT_EQ(Create(2, Pattern(10, 47), &number), KAVIX_ERR_OUTMEMORY);
    EXPECT_EQ(List(2).size(), 46u);
    // A list buffer for 10 of the 46 numbers is refused, told the needed count 46 and left all
    // zeros.
    std::vector<uint32_t> numbers(10, 0);
    uint32_t count = 10;
    EXPECT_EQ(KavixT_GetObjectList(slot, 2, numbers.data(), &count), KAVIX_ERR_OUTMEMORY);
    EXPECT_EQ(count, 46u);
    EXPECT_EQ(numbers, std::vector<uint32_t>(10, 0)) << "nothing written into a short list";
    EXPECT_EQ(Read(46), Pattern(10, 46));

    // A freed entry is found again, searching on from the hint.
    ASSERT_EQ(KavixT_DeleteObject(slot, 0, 7, 0), 0);
    EXPECT_EQ(MustCreate(2, Pattern(5, 7)), 7u);
}

// 200 bytes take two blocks of 127. The 250-byte update also needs two but goes to fresh blocks 4
// and 5 before 1 and 2 are freed: 0x1C is blocks 3 to 5.
TEST_F(ObjectStore, UpdateMovesToFreeBlocksAndFreesTheOldOnes)
{
    Provision(kSmallBlocks);
    const uint32_t object = MustCreate(3, Pattern(200, 1)); // private blocks 1, 2
    const uint32_t other = MustCreate(3, Pattern(10, 2));   // block 3
    ASSERT_EQ(Directory()[8 + 9], 0x07);

    const Bytes same = Pattern(250, 3);
    ASSERT_EQ(KavixT_UpdateObject(slot, 0, object, same.data(), 250), 0);
    EXPECT_EQ(Directory()[8 + 9], 0x1C) << "blocks 4 and 5 taken, 1 and 2 freed";
    EXPECT_EQ(Entry(Directory(), object), test::HexBytes("03 04 FA 00"));
    EXPECT_EQ(Read(object), same);

    const Bytes longer = Pattern(300, 4);
    // 300 bytes need three blocks: the lowest free, 1 and 2, then 6 past the other object's 3 and
    // the still-held 4 and 5. 0x27 is blocks 1, 2, 3 and 6, and block 2's link byte at offset 128
    // names 6.
    ASSERT_EQ(KavixT_UpdateObject(slot, 0, object, longer.data(), 300), 0);
    EXPECT_EQ(Directory()[8 + 9], 0x27) << "blocks 1, 2 and 6 taken, 4 and 5 freed";
    EXPECT_EQ(File(0xA313, 128, 1), Bytes{6});
    EXPECT_EQ(Read(object), longer);
    EXPECT_EQ(Read(other), Pattern(10, 2));

    const Bytes shorter = Pattern(20, 5);
    ASSERT_EQ(KavixT_UpdateObject(slot, 0, object, shorter.data(), 20), 0);
    // 20 bytes fit one block, taken as 4, the lowest free while 1, 2 and 6 are still held; those
    // are freed afterwards.
    EXPECT_EQ(Directory()[8 + 9], 0x0C) << "blocks 3 and 4";
    EXPECT_EQ(Read(object), shorter);
    // A zero length is refused and the object keeps its 20 bytes.
    EXPECT_EQ(KavixT_UpdateObject(slot, 0, object, shorter.data(), 0), KAVIX_ERR_OUTMEMORY);
    EXPECT_EQ(Read(object), shorter);
}

TEST_F(ObjectStore, UpdateThatDoesNotFitKeepsTheOldObject)
{
    // 158 * 127 bytes fill exactly 158 blocks and the 300-byte object 3 more; the refused update
    // must leave the directory byte for byte as it was.
    Provision(kSmallBlocks); // 184 private blocks
    MustCreate(1, Pattern(158 * 127, 1));
    const Bytes old = Pattern(300, 2);
    const uint32_t object = MustCreate(1, old); // 161 blocks used, 23 free
    const Bytes before = Directory();
    const Bytes big = Pattern(26 * 127 + 1, 3);  // 27 blocks: 23 free plus the old 3 are 26
    EXPECT_EQ(KavixT_UpdateObject(slot, 0, object, big.data(), uint32_t(big.size())), KAVIX_ERR_OUTMEMORY);
    EXPECT_EQ(Directory(), before);
    EXPECT_EQ(Read(object), old);

    const Bytes fits = Pattern(26 * 127, 4); // 26 blocks reuse the old three
    ASSERT_EQ(KavixT_UpdateObject(slot, 0, object, fits.data(), uint32_t(fits.size())), 0);
    EXPECT_EQ(Read(object), fits);
}

// After the service restarts, the directory and both objects read back unchanged, so they come
// from what the token stores.
TEST_F(ObjectStore, ObjectsSurviveARestart)
{
    Provision(kSmallBlocks);
    const Bytes a = Pattern(300, 1), b = Pattern(1000, 2);
    const uint32_t first = MustCreate(3, a);
    const uint32_t second = MustCreate(2, b);
    const Bytes directory = Directory();
    service.Restart();
    EXPECT_EQ(Directory(), directory);
    EXPECT_EQ(Read(first), a);
    EXPECT_EQ(Read(second), b);
}

TEST_F(ObjectStore, ReadObjectExRecords)
{
    Provision(kSmallBlocks);
    const Bytes privateData = Pattern(300, 1), publicData = Pattern(5, 2), otherData = Pattern(40, 3);
    const uint32_t privateObject = MustCreate(3, privateData);
    const uint32_t publicObject = MustCreate(2, publicData);
    // The type-8 object gives the wider filters a record that filter 2 leaves out.
    MustCreate(8, otherData);

    struct Record {
        uint16_t number, type;
        Bytes data;
    };
    // Each record is a two-byte number, two-byte type and four-byte length in host byte order,
    // then the data; the check on at demands the records cover the buffer exactly, with nothing
    // cut short or left over.
    auto parse = [](const Bytes& records) {
        std::vector<Record> out;
        size_t at = 0;
        while (at + 8 <= records.size()) {
            Record r;
            uint32_t length;
            std::memcpy(&r.number, &records[at], 2);
            std::memcpy(&r.type, &records[at + 2], 2);
            std::memcpy(&length, &records[at + 4], 4);
            if (at + 8 + length > records.size())
                break;
            r.data.assign(records.begin() + long(at + 8), records.begin() + long(at + 8 + length));
            out.push_back(r);
            at += 8 + length;
        }
        EXPECT_EQ(at, records.size());
        return out;
    };
    // The size is asked first with no buffer, then a buffer of that size is filled; a failure of
    // either call is returned as it is.
    auto readAll = [&](uint32_t slotArgument, uint32_t filter, Bytes* records) {
        uint32_t total = 0;
        int64_t result = KavixT_ReadObjectEx(slotArgument, filter, nullptr, &total);
        if (result != 0)
            return result;
        records->assign(total, 0);
        return KavixT_ReadObjectEx(slotArgument, filter, records->data(), &total);
    };

    Bytes records;
    ASSERT_EQ(readAll(slot, 2, &records), 0);
    // Filter 2 returns the private type-3 and public type-2 records but not type 8: 300 + 8 + 5 +
    // 8 = 321 bytes.
    EXPECT_EQ(records.size(), 300u + 8 + 5 + 8);
    std::vector<Record> parsed = parse(records);
    ASSERT_EQ(parsed.size(), 2u);
    EXPECT_EQ(parsed[0].number, privateObject);
    EXPECT_EQ(parsed[0].type, 3);
    EXPECT_EQ(parsed[0].data, privateData);
    EXPECT_EQ(parsed[1].number, publicObject);
    EXPECT_EQ(parsed[1].data, publicData);

    // Bit 0 logs in silently first; the slot bit 0x100000 skips that login
    // and is not part of the socket's name.
    for (uint32_t slotArgument : {slot, slot | 0x100000u}) {
        ASSERT_EQ(readAll(slotArgument, 1, &records), 0) << slotArgument;
        parsed = parse(records);
        ASSERT_EQ(parsed.size(), 1u);
        EXPECT_EQ(parsed[0].data, privateData);
    }

    // All three records need 300 + 5 + 40 bytes plus an 8-byte header each, 369; a 100-byte buffer
    // gets KAVIX_ERR_OUTMEMORY, that total, and no bytes written.
    uint32_t total = 100;
    Bytes small(100, 0x55);
    EXPECT_EQ(KavixT_ReadObjectEx(slot, 0xFF, small.data(), &total), KAVIX_ERR_OUTMEMORY);
    EXPECT_EQ(total, 300u + 5 + 40 + 3 * 8);
    EXPECT_EQ(small, Bytes(100, 0x55));

    // Without the shared PIN, reading private records is refused.
    ASSERT_EQ(KavixT_Logout(slot, 2), 0);
    EXPECT_NE(KavixT_ReadObjectEx(slot, 1, nullptr, &total), 0);
    EXPECT_EQ(KavixT_ReadObjectEx(slot, 2 | 8, nullptr, &total), 0) << "public records need no login";
    EXPECT_EQ(total, 300u + 5 + 40 + 3 * 8) << "type 3 matches filter 2 too";
}

TEST_F(ObjectStore, DeleteFreesTheObjectOnly)
{
    Provision(kSmallBlocks);
    const uint32_t a = MustCreate(3, Pattern(300, 1));
    const uint32_t b = MustCreate(2, Pattern(200, 2));

    // Key slots 1 and 2 hold no key: their deletions fail, which does not
    // change the outcome. (Deleting keys: KeyPairIntegrationTest.)
    ASSERT_EQ(KavixT_DeleteObject(slot, 0x10000, a, 0x0003), 0);
    // a's private blocks are all freed and its entry zeroed, while b, held in public blocks, stays
    // listed; reading a afterwards gives KAVIX_ERR_INVAILDDATA.
    Bytes directory = Directory();
    EXPECT_EQ(directory[8 + 9], 0x00);
    EXPECT_EQ(Entry(directory, a), Bytes(4, 0));
    EXPECT_EQ(List(0xFF), std::vector<uint32_t>{b});
    uint32_t length = 0;
    EXPECT_EQ(KavixT_ReadObject(slot, 0xFF, a, nullptr, &length), KAVIX_ERR_INVAILDDATA);

    ASSERT_EQ(KavixT_DeleteObject(slot, 0, 0, 0), 0) << "number 0 deletes no object";
    EXPECT_EQ(Directory(), directory);
    EXPECT_EQ(Read(b), Pattern(200, 2));
}

// A chain or entry damaged on the token makes that one object unreadable,
// hides none of the others, and can be deleted, which frees its blocks and
// only those.
TEST_F(ObjectStore, DamagedObjectsHideNothingAndCanBeDeleted)
{
    Provision(kSmallBlocks);                                      // 128-byte blocks, 184 private ones
    const uint32_t publicObject = MustCreate(2, Pattern(200, 2)); // public blocks 1, 2
    const uint32_t privateObject = MustCreate(3, Pattern(10, 3)); // private block 1
    struct Case {
        const char* what;
        uint16_t file;
        uint32_t offset; // in the victim's blocks 2, 3, 4, or (file A312) in its entry
        Bytes bytes;
    };
    // Private block n starts at (n - 1) * 128, so offset 128 is the link byte of the victim's
    // first block 2 and 384 that of its last block 4; entry offset 1 is the first block and
    // offsets 2 and 3 the length, here 0xEA60 = 60000.
    const Case cases[] = {
        {"link back to the first block", 0xA313, 128, {2}},
        {"link beyond the private range", 0xA313, 128, {200}},
        {"chain longer than the length", 0xA313, 384, {5}},
        {"first block outside the range", 0xA312, 1, {200}},
        {"length beyond the range", 0xA312, 2, {0x60, 0xEA}},
    };
    for (const Case& c : cases) {
        // Each round deletes the victim again, so the next victim gets blocks 2, 3 and 4 once
        // more, which the 0x0F check confirms.
        const uint32_t victim = MustCreate(3, Pattern(300, 1)); // private blocks 2, 3, 4
        ASSERT_EQ(Directory()[8 + 9], 0x0F) << c.what;
        {
            CKavixSocketIns channel;
            CSlotAutoConnectAndLock scope(channel, slot);
            // Entry bytes are addressed as in Entry(): 44 plus four per number before the victim,
            // plus the offset inside the entry.
            const uint32_t at = c.file == 0xA312 ? 44 + 4 * (victim - 1) + c.offset : c.offset;
            channel.Kavix_UpdateBin(c.file, at, uint32_t(c.bytes.size()), c.bytes.data());
        }
        Bytes out(65535);
        uint32_t length = uint32_t(out.size());
        EXPECT_EQ(KavixT_ReadObject(slot, 0xFF, victim, out.data(), &length), KAVIX_ERR_INVAILDDATA) << c.what;

        uint32_t total = 0;
        ASSERT_EQ(KavixT_ReadObjectEx(slot, 0xFF, nullptr, &total), 0) << c.what;
        Bytes records(total);
        ASSERT_EQ(KavixT_ReadObjectEx(slot, 0xFF, records.data(), &total), 0) << c.what;
        // Only the public 200-byte and private 10-byte records remain, each with its 8-byte
        // header, 226 bytes; records[0] and records[208] are where their numbers begin.
        ASSERT_EQ(total, 200u + 10 + 2 * 8) << c.what << ": the damaged record is left out";
        EXPECT_EQ(records[0], publicObject) << c.what;
        EXPECT_EQ(Bytes(records.begin() + 8, records.begin() + 208), Pattern(200, 2)) << c.what;
        EXPECT_EQ(records[208], privateObject) << c.what;

        ASSERT_EQ(KavixT_DeleteObject(slot, 0, victim, 0), 0) << c.what;
        const Bytes directory = Directory();
        EXPECT_EQ(Entry(directory, victim), Bytes(4, 0)) << c.what;
        // Only block 1, the private object's, stays set, whatever the damage did to the victim's
        // links or entry.
        EXPECT_EQ(directory[8 + 9], 0x01) << c.what << ": blocks 2 to 4 freed, 1 kept";
        EXPECT_EQ(directory[8], 0x03) << c.what << ": the public blocks kept";
        EXPECT_EQ(List(0xFF), (std::vector<uint32_t>{publicObject, privateObject})) << c.what;
        EXPECT_EQ(Read(privateObject), Pattern(10, 3)) << c.what;
    }
}

// Two processes create 20 objects each at the same moment, one private with type 3, the other
// public with type 2; a thrown error counts as a failure just like a returned one.
TEST_F(ObjectStore, ConcurrentCreatorsLoseNothing)
{
    Provision(kSmallBlocks);
    constexpr unsigned kPerProcess = 20;
    const std::vector<int> statuses = test::RunProcessesAtOnce(2, [&](unsigned process) {
        int failures = 0;
        for (unsigned i = 0; i < kPerProcess; ++i) {
            const uint32_t type = process == 0 ? 3 : 2;
            // Lengths 150 to 169 each need two 127-byte blocks, and seeds 0 to 19 and 100 to 119
            // keep the objects' bytes distinct.
            const Bytes data = Pattern(150 + i, 100 * process + i);
            uint32_t number = 0;
            int64_t result;
            try {
                result = KavixT_CreateObject(slot, type, &number, data.data(), uint32_t(data.size()), 0);
            } catch (const ZEL::CZelException& e) {
                result = e.GetCode();
            }
            failures += result != 0;
        }
        return failures;
    });
    EXPECT_EQ(statuses, (std::vector<int>{0, 0}));

    const std::vector<uint32_t> numbers = List(0xFF);
    ASSERT_EQ(numbers.size(), 2 * kPerProcess);
    std::vector<Bytes> expected;
    for (unsigned process = 0; process < 2; ++process)
        for (unsigned i = 0; i < kPerProcess; ++i)
            expected.push_back(Pattern(150 + i, 100 * process + i));
    // Each match is erased, so two objects holding the same bytes leave an expected pattern
    // unmatched and fail the check.
    for (uint32_t number : numbers) {
        const Bytes data = Read(number);
        auto found = std::find(expected.begin(), expected.end(), data);
        EXPECT_NE(found, expected.end()) << "object " << number << " holds someone else's bytes";
        if (found != expected.end())
            expected.erase(found);
    }
    EXPECT_TRUE(expected.empty());
    // Two blocks per object: the private blocks of one process, the public ones of the other.
    const Bytes directory = Directory();
    // Under split 9, bytes 8 to 16 are the public bitmap and 17 to 39 the private one; 20 objects
    // of two blocks set 40 bits in each.
    size_t publicBlocks = 0, privateBlocks = 0;
    for (size_t i = 0; i < 32; ++i)
        (i < 9 ? publicBlocks : privateBlocks) += std::bitset<8>(directory[8 + i]).count();
    EXPECT_EQ(publicBlocks, 2 * kPerProcess);
    EXPECT_EQ(privateBlocks, 2 * kPerProcess);
}

} // namespace
