// The token object interface where no token is needed: every entry point's
// argument checks and the guard's codes and log lines, the mechanism table,
// digests and Base64 against OpenSSL, and verification with a key on the
// host. Isolated: the guard's lines go to the private /tmp's token log.
#include "P11TestSupport.h"

#include "KavixToken.h"
#include "OsslHelpers.h"
#include "P11TokenGuard.h"
#include "SystemPaths.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>

using namespace p11test;

namespace {

// One row of the table test: a label printed on failure, a closure that makes one interface call,
// and the code that call must return.
struct Case {
    const char* what;
    // The closures capture the test's locals by reference, so the shared buffers, counts and
    // handles stay alive. A case can also set one of them, as the write case does with handle,
    // before it makes its call.
    std::function<CK_RV()> call;
    CK_RV expected;
};

TEST(P11TokenGuard, ArgumentsAndUnknownHandlesGiveTheirCodes)
{
    CK_ULONG count = 0, size = 0;
    CK_SLOT_INFO slotInfo{};
    CK_MECHANISM_INFO mechanismInfo{};
    CK_OBJECT_HANDLE handle = 0;
    CK_BYTE byte = 0;
    unsigned char buffer[64] = {};
    CK_MECHANISM sha256Rsa{CKM_SHA256_RSA_PKCS, nullptr, 0};
    CK_ATTRIBUTE label{CKA_LABEL, buffer, 4};
    // The only attribute is the class CKO_HW_FEATURE. Creating such an object must fail with its
    // own code even when a handle pointer is given.
    const Template hardwareFeature = Template().ULong(CKA_CLASS, CKO_HW_FEATURE);
    std::vector<CK_ATTRIBUTE> feature = hardwareFeature.Get();
    // The top bit is set, like the session handles the cache hands out, and no object here has
    // this value. Every call on it must report kHandleInvalid.
    const CK_OBJECT_HANDLE unknown = 0x80007777;
    // A well-formed public blob with a 128-byte modulus of 0xC1 bytes and the exponent 65537 in
    // big-endian form. Each of the two copies below spoils one field, so each blob check is
    // reached on its own.
    const Bytes blob = PublicBlob(Bytes(128, 0xC1), Bytes{1, 0, 1});
    Bytes badMagic = blob;
    badMagic[3] = 'x';
    Bytes longModulus = blob;
    // The claimed length no longer fits the blob's modulus section, so the length check must
    // reject it before any bytes are read.
    longModulus[5] = 0x02; // 513 bytes claimed

    // The cases run in this order against shared locals. A case that passes a valid pointer and
    // still expects kInvalidParam shows that a different argument is the one being checked.
    const Case cases[] = {
        {"slot list without count", [&] { return P11_TOKEN_GetSlotList(CK_TRUE, nullptr, nullptr); }, kInvalidParam},
        {"slot info without record", [&] { return P11_TOKEN_GetSlotInfo(1, nullptr); }, kInvalidParam},
        {"slot id beyond 32 bits", [&] { return P11_TOKEN_GetSlotInfo(CK_SLOT_ID(1) << 32, &slotInfo); }, kInvalidParam},
        {"token info without device record", [&] { return P11_TOKEN_GetTokenInfo(1, nullptr, nullptr); },
         kInvalidParam},
        {"mechanism list without count", [&] { return P11_TOKEN_GetMechanismList(0, nullptr, nullptr); },
         kInvalidParam},
        {"mechanism info without record", [&] { return P11_TOKEN_GetMechanismInfo(0, CKM_MD5, nullptr); },
         kInvalidParam},
        {"unknown mechanism", [&] { return P11_TOKEN_GetMechanismInfo(0, CKM_SHA224, &mechanismInfo); },
         kMechanismInvalid},
        {"init token without record", [&] { return P11_TOKEN_InitToken(1, nullptr); }, kInvalidParam},
        {"init PIN without PIN", [&] { return P11_TOKEN_InitPIN(1, nullptr, 8, nullptr, 8); }, kInvalidParam},
        {"set PIN without old PIN", [&] { return P11_TOKEN_SetPIN(1, CKU_USER, nullptr, 8, buffer, 8); },
         kInvalidParam},
        {"login without PIN", [&] { return P11_TOKEN_Login(1, CKU_USER, nullptr, 8); }, kInvalidParam},
        {"attribute of unknown handle", [&] { return P11_TOKEN_GetAttribute(unknown, &label, 1); }, kHandleInvalid},
        {"attributes without template", [&] { return P11_TOKEN_GetAttribute(unknown, nullptr, 1); }, kInvalidParam},
        {"set attribute of unknown handle", [&] { return P11_TOKEN_SetAttribute(unknown, &label, 1); },
         kHandleInvalid},
        {"create without handle", [&] { return P11_TOKEN_CreateObjcet(1, 0, feature.data(), 1, nullptr); },
         kInvalidParam},
        {"create of a hardware feature", [&] { return P11_TOKEN_CreateObjcet(1, 0, feature.data(), 1, &handle); },
         0xE0110059},
        {"read without length", [&] { return P11_TOKEN_ReadObjcet(1, 2, 1, buffer, nullptr); }, kInvalidParam},
        {"token object without index", [&] { return P11_TOKEN_CreateTokenObjcet(1, 2, nullptr, buffer, 4, 0); },
         kInvalidParam},
        {"write without handle", [&] { return P11_TOKEN_WriteTokenObjectAndSetIndex(1, nullptr); }, kInvalidParam},
        {"write of unknown handle",
         [&] {
             // WriteTokenObjectAndSetIndex takes the handle by pointer, so the unknown value is
             // stored in the shared handle just before the call.
             handle = unknown;
             return P11_TOKEN_WriteTokenObjectAndSetIndex(1, &handle);
         },
         kHandleInvalid},
        {"delete of unknown handle", [&] { return P11_TOKEN_DeleteObject(unknown); }, kHandleInvalid},
        {"size without output", [&] { return P11_TOKEN_GetObjectSize(unknown, nullptr); }, kInvalidParam},
        {"size of unknown handle", [&] { return P11_TOKEN_GetObjectSize(unknown, &size); }, kHandleInvalid},
        {"find without count", [&] { return P11_TOKEN_FindObjects(&handle, 1, nullptr); }, kInvalidParam},
        {"find without handles", [&] { return P11_TOKEN_FindObjects(nullptr, 4, &count); }, kInvalidParam},
        {"digest start without handle", [&] { return P11_TOKEN_DigestInit(0, nullptr, CKM_SHA256); }, kInvalidParam},
        {"digest of SHA-224", [&] {
             // A real output pointer is given, so the only fault is the mechanism. SHA-224 is
             // absent from the mechanism table, as the GetMechanismInfo case above also shows.
             void* digest = nullptr;
             return P11_TOKEN_DigestInit(0, &digest, CKM_SHA224);
         },
         CKR_MECHANISM_INVALID},
        {"digest without handle", [&] { return P11_TOKEN_Digest(0, nullptr, buffer, 4, buffer, &count); },
         kInvalidParam},
        {"digest update without handle", [&] { return P11_TOKEN_DigestUpdate(0, nullptr, buffer, 4); },
         kInvalidParam},
        {"sign without mechanism", [&] { return P11_TOKEN_Sign(unknown, nullptr, buffer, 4, buffer, &count); },
         kInvalidParam},
        {"sign without length", [&] { return P11_TOKEN_Sign(unknown, &sha256Rsa, buffer, 4, buffer, nullptr); },
         kInvalidParam},
        {"sign with unknown handle", [&] { return P11_TOKEN_Sign(unknown, &sha256Rsa, buffer, 32, nullptr, &count); },
         kHandleInvalid},
        {"verify without mechanism",
         [&] { return P11_TOKEN_Verify(0, 0, blob.data(), nullptr, buffer, 4, buffer, 4); }, kInvalidParam},
        {"verify with the vendor RSA mechanism",
         [&] {
             // This vendor mechanism is in the mechanism list at index 10, yet Verify refuses it
             // with kMechanismInvalid, as it does the plain digest mechanism below.
             CK_MECHANISM vendor{0x80130000UL, nullptr, 0};
             return P11_TOKEN_Verify(0, 0, blob.data(), &vendor, buffer, 4, buffer, 4);
         },
         kMechanismInvalid},
        {"verify with a digest mechanism",
         [&] {
             CK_MECHANISM sha256{CKM_SHA256, nullptr, 0};
             return P11_TOKEN_Verify(0, 0, blob.data(), &sha256, buffer, 4, buffer, 4);
         },
         kMechanismInvalid},
        {"verify without signature",
         [&] { return P11_TOKEN_Verify(0, 0, blob.data(), &sha256Rsa, nullptr, 4, buffer, 32); }, kInvalidParam},
        {"software verify without blob",
         [&] { return P11_TOKEN_Verify(0, 0, nullptr, &sha256Rsa, buffer, 4, buffer, 32); }, kNotSupported},
        {"blob without its magic",
         [&] { return P11_TOKEN_Verify(0, 0, badMagic.data(), &sha256Rsa, buffer, 4, buffer, 32); }, kInvalidParam},
        {"blob claiming a modulus beyond its section",
         [&] { return P11_TOKEN_Verify(0, 0, longModulus.data(), &sha256Rsa, buffer, 4, buffer, 32); },
         kInvalidParam},
        {"recover without length", [&] { return P11_TOKEN_VerifyRecover(0, 0, blob.data(), buffer, 4, buffer, nullptr); },
         kInvalidParam},
        {"software recover without blob",
         [&] { return P11_TOKEN_VerifyRecover(0, 0, nullptr, buffer, 4, buffer, &count); }, kNotSupported},
        {"random without buffer", [&] { return P11_TOKEN_GenerateRandom(1, nullptr, 0, nullptr, 8); }, kInvalidParam},
        {"no random bytes asked for", [&] { return P11_TOKEN_SeedRandom(1, buffer, 4, nullptr, 0); }, 0},
        {"key pair without key number",
         [&] { return P11_TOKEN_GeneratePairKey(1, 2048, nullptr, 0, nullptr, buffer, &count); }, kInvalidParam},
        {"key pair without public length",
         [&] { return P11_TOKEN_GeneratePairKey(1, 2048, nullptr, 0, &byte, buffer, nullptr); }, kInvalidParam},
        {"export without length", [&] { return P11_TOKEN_ExportPairKey(1, 1, 0x20000, buffer, nullptr); },
         kInvalidParam},
        {"import without key number", [&] { return P11_TOKEN_ImportPlainKey(1, nullptr, buffer, 4); }, kInvalidParam},
        {"import without blob", [&] { return P11_TOKEN_ImportCipherKey(1, &count, 0x10010, nullptr, 4); },
         kInvalidParam},
        {"append without record", [&] { return P11_TOKEN_AppendEvent(nullptr); }, kInvalidParam},
        {"wait without record", [&] { return P11_TOKEN_WaitEvent(1, 0, nullptr); }, kInvalidParam},
        {"Base64 without length", [&] { return P11_TOKEN_Base64Encode(buffer, 4, buffer, nullptr); }, kInvalidParam},
        {"Base64 of missing input", [&] { return P11_TOKEN_Base64Decode(nullptr, 4, buffer, &count); },
         kInvalidParam},
        {"decrypt update", [&] { return P11_TOKEN_DecryptUpdate(nullptr, buffer, 4, buffer, &count); }, kNotSupported},
        {"decrypt final", [&] { return P11_TOKEN_DecryptFinal(nullptr, buffer, &count); }, kNotSupported},
        {"bank signature", [&] { return P11_TOKEN_Sign_KESL(); }, kNotSupported},
        {"encrypt start", [&] { return P11_TOKEN_EncryptInit(nullptr, nullptr, 0); }, 0},
    };
    // count is reset to 8 before each call, so every case starts from the same output length
    // whatever earlier cases wrote into it.
    for (const Case& c : cases) {
        count = 8;
        EXPECT_EQ(c.call(), c.expected) << c.what;
    }
}

TEST(P11TokenGuard, FailuresBecomeCodesAndErrorLines)
{
    // No device service runs: the token core cannot connect and says so
    // through its exception, which must come back as a failure code.
    CK_ULONG count = 0;
    // The failure code is kept so the exact log line for it can be built further down.
    const CK_RV noService = P11_TOKEN_GetSlotList(CK_TRUE, nullptr, &count);
    EXPECT_NE(noService, 0u);
    EXPECT_NE(P11_TOKEN_ContextInit(), 0u);
    CK_ULONG index = 0;
    // Index and data pointers are both given, so the argument checks pass and the failure comes
    // from the unreachable service.
    EXPECT_NE(P11_TOKEN_CreateTokenObjcet(1, 2, &index, reinterpret_cast<CK_BYTE_PTR>(const_cast<char*>("x")), 1, 0),
              0u);
    // An unknown handle fails the same way without a device. Its log line below shows that
    // kHandleInvalid is written as E0110052.
    EXPECT_EQ(P11_TOKEN_DeleteObject(0x80001234), kHandleInvalid);

    // The log is read only after all four calls, so each expected line must already be in the file
    // by then.
    const std::string log = test::ReadFile(ZEL::Paths::kTokenLog);
    char line[64];
    // The line format is the name, " Error=", the code as eight upper-case hex digits, and a line
    // feed. For example, 0xE0110052 gives "P11_TOKEN_DeleteObject Error=E0110052". The 64-byte
    // buffer holds the longest name used here with room to spare.
    std::snprintf(line, sizeof(line), "P11_TOKEN_GetSlotList Error=%08X\n", unsigned(noService));
    EXPECT_NE(log.find(line), std::string::npos) << line;
    EXPECT_NE(log.find("P11_TOKEN_ContextInit Error="), std::string::npos);
    // The token object writer logs under the creator's name.
    EXPECT_NE(log.find("P11_TOKEN_CreateObjcet Error="), std::string::npos);
    EXPECT_NE(log.find("P11_TOKEN_DeleteObject Error=E0110052\n"), std::string::npos);
    EXPECT_NE(log.find("[P11_Token("), std::string::npos) << "source name of the guard's lines";
}

// A guarded function as the interface writes them, whose body throws what
// the token core never should.
CK_RV GuardedThrower(const std::function<void()>& thrower)
{
    // The guard runs the block under the given name. A block that returns normally yields its
    // code, and anything it throws is turned into a code by the guard.
    P11_TOKEN_GUARD("P11_TOKEN_GuardProbe", {
        thrower();
        return 0;
    });
}

TEST(P11TokenGuard, UnexpectedExceptionsStopAtTheGuard)
{
    struct Thrown {
        const char* what;
        std::function<void()> thrower;
        CK_RV expected;
    };
    // A standard exception and a thrown int both give 0xE011FFFF. Only bad_alloc gets a code of
    // its own.
    const Thrown cases[] = {
        {"standard exception", [] { throw std::runtime_error("broken"); }, 0xE011FFFF},
        {"out of memory", [] { throw std::bad_alloc(); }, 0xE0110058},
        {"anything else", [] { throw 42; }, 0xE011FFFF},
    };
    for (const Thrown& c : cases)
        EXPECT_EQ(GuardedThrower(c.thrower), c.expected) << c.what;

    // A function that logs its failures under a neighbour's name still
    // writes the unknown failure under its own.
    EXPECT_EQ(Kavix::P11Guard("P11_TOKEN_Neighbour", "P11_TOKEN_Itself", Kavix::P11_GUARD_QUIET, __LINE__,
                              []() -> int64_t { throw std::runtime_error("broken"); }),
              0xE011FFFFu);

    const std::string log = test::ReadFile(ZEL::Paths::kTokenLog);
    // Each search resumes one character past the last match, so every "Error!!!" line for the
    // probe is counted once.
    size_t lines = 0;
    for (size_t at = log.find("P11_TOKEN_GuardProbe Error!!!\n"); at != std::string::npos;
         at = log.find("P11_TOKEN_GuardProbe Error!!!\n", at + 1))
        ++lines;
    // The count is 3 because each of the three throwing cases left exactly one line.
    EXPECT_EQ(lines, 3u) << "one line per unexpected exception";
    // Unexpected exceptions write only the "Error!!!" line. They never produce an "Error=" line
    // with a code.
    EXPECT_EQ(log.find("P11_TOKEN_GuardProbe Error="), std::string::npos) << "no code line for them";
    EXPECT_NE(log.find("P11_TOKEN_Itself Error!!!\n"), std::string::npos);
    EXPECT_EQ(log.find("P11_TOKEN_Neighbour"), std::string::npos);
}

TEST(P11TokenMechanisms, ListAndInformation)
{
    CK_ULONG count = 0;
    // Slot 0 and no device: the mechanism table comes from the library itself.
    ASSERT_EQ(P11_TOKEN_GetMechanismList(0, nullptr, &count), 0u);
    EXPECT_EQ(count, 35u);

    // The list is pre-filled with 0xAAAA, so any write into a list that is too short would show.
    std::vector<CK_MECHANISM_TYPE> list(35, 0xAAAA);
    count = 34;
    // One entry short gives kOutMemory, not the kBufferTooSmall that the digest and Base64 calls
    // use. The needed count 35 is still written back.
    EXPECT_EQ(P11_TOKEN_GetMechanismList(0, list.data(), &count), kOutMemory);
    EXPECT_EQ(count, 35u);
    EXPECT_EQ(list[0], 0xAAAAu) << "nothing written into a short list";

    count = 35;
    ASSERT_EQ(P11_TOKEN_GetMechanismList(0, list.data(), &count), 0u);
    // The order of the table is fixed. The last entry, 0x80000003, is the mechanism the digest
    // test checks against SM3.
    EXPECT_EQ(list.front(), CKM_EC_KEY_PAIR_GEN);
    EXPECT_EQ(list[10], 0x80130000u);
    EXPECT_EQ(list.back(), 0x80000003u);

    struct Expected {
        CK_MECHANISM_TYPE type;
        CK_ULONG min, max;
        CK_FLAGS flags;
    };
    // The flags are the standard PKCS#11 bits. For example, 0x2801 is CKF_HW | CKF_SIGN |
    // CKF_VERIFY, 0x10001 is CKF_HW | CKF_GENERATE_KEY_PAIR, and 0x400 is CKF_DIGEST. Digest
    // mechanisms report key sizes of 0 and 0.
    const Expected expected[] = {
        {0x80000001UL, 256, 512, 0x2B00},   {CKM_RSA_PKCS_KEY_PAIR_GEN, 1024, 2048, 0x10001},
        {CKM_SHA256_RSA_PKCS, 1024, 2048, 0x2801}, {CKM_DES3_KEY_GEN, 192, 192, 0x8000},
        {0x80120001UL, 16, 16, 0x300},      {CKM_SHA512, 0, 0, 0x400},
    };
    for (const Expected& e : expected) {
        CK_MECHANISM_INFO info{};
        ASSERT_EQ(P11_TOKEN_GetMechanismInfo(0, e.type, &info), 0u) << std::hex << e.type;
        EXPECT_EQ(info.ulMinKeySize, e.min);
        EXPECT_EQ(info.ulMaxKeySize, e.max);
        EXPECT_EQ(info.flags, e.flags);
    }
    // The record starts with known values, so the checks below show that a refused mechanism
    // leaves it unwritten.
    CK_MECHANISM_INFO untouched{1, 2, 3};
    EXPECT_EQ(P11_TOKEN_GetMechanismInfo(0, CKM_AES_CBC, &untouched), kMechanismInvalid);
    EXPECT_EQ(untouched.ulMinKeySize, 1u);
    EXPECT_EQ(untouched.flags, 3u);
}

TEST(P11TokenDigest, MatchesOpensslWholeAndInParts)
{
    struct DigestCase {
        CK_MECHANISM_TYPE mechanism;
        const EVP_MD* md;
    };
    const DigestCase cases[] = {
        {CKM_MD5, EVP_md5()},       {CKM_SHA_1, EVP_sha1()},     {CKM_SHA256, EVP_sha256()},
        {CKM_SHA384, EVP_sha384()}, {CKM_SHA512, EVP_sha512()}, {0x80000003UL, EVP_sm3()},
    };
    const Bytes message = Message(1000);
    for (const DigestCase& c : cases) {
        SCOPED_TRACE(EVP_MD_get0_name(c.md));
        // The expected value is computed by OpenSSL over the same 1000-byte message.
        const Bytes expected = Digest(c.md, message);

        void* digest = nullptr;
        ASSERT_EQ(P11_TOKEN_DigestInit(0, &digest, c.mechanism), 0u);
        // 64 bytes fit the largest digest, SHA-512. length carries the room in and the digest
        // length out.
        Bytes out(64);
        CK_ULONG length = out.size();
        ASSERT_EQ(P11_TOKEN_Digest(0, digest, const_cast<CK_BYTE_PTR>(message.data()), message.size(), out.data(),
                                   &length),
                  0u);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + long(length)), expected);

        ASSERT_EQ(P11_TOKEN_DigestInit(0, &digest, c.mechanism), 0u);
        // The split is 333 then 667, which together make the full 1000 bytes. 333 is a multiple of
        // neither 64 nor 128, so the first part ends inside a hash block.
        ASSERT_EQ(P11_TOKEN_DigestUpdate(0, digest, const_cast<CK_BYTE_PTR>(message.data()), 333), 0u);
        ASSERT_EQ(P11_TOKEN_DigestUpdate(0, digest, const_cast<CK_BYTE_PTR>(message.data()) + 333, 667), 0u);
        length = out.size();
        ASSERT_EQ(P11_TOKEN_DigestFinal(0, digest, out.data(), &length), 0u);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + long(length)), expected);
    }

    // Too little room: nothing written past it, the needed length, and the
    // handle is gone (ASan would report it otherwise).
    void* digest = nullptr;
    ASSERT_EQ(P11_TOKEN_DigestInit(0, &digest, CKM_SHA512), 0u);
    Bytes small(20, 0xEE);
    CK_ULONG length = small.size();
    // 20 bytes of room for a 64-byte SHA-512 digest.
    EXPECT_EQ(P11_TOKEN_DigestFinal(0, digest, small.data(), &length), kBufferTooSmall);
    EXPECT_EQ(length, 64u);
    EXPECT_EQ(small, Bytes(20, 0xEE));
}

TEST(P11TokenBase64, EncodesInLinesAndRefusesWhatDoesNotFit)
{
    const Bytes data = Message(100);
    CK_ULONG length = 0;
    // A null output asks for the length only. 48 bytes give 64 characters, which is one full line.
    ASSERT_EQ(P11_TOKEN_Base64Encode(const_cast<CK_BYTE_PTR>(data.data()), 48, nullptr, &length), 0u);
    EXPECT_EQ(length, 65u) << "one full line and its line feed";

    Bytes text(200, 0);
    // Room for 20 characters, while 100 bytes need 136 (34 groups of 4). Those form lines of 64,
    // 64 and 8 characters, each ending in a line feed: 136 + 3 = 139.
    length = 20;
    EXPECT_EQ(P11_TOKEN_Base64Encode(const_cast<CK_BYTE_PTR>(data.data()), 100, text.data(), &length),
              kBufferTooSmall);
    EXPECT_EQ(length, 139u); // 136 characters in three lines
    // Nothing was written: the first byte is still the 0 it started with.
    EXPECT_EQ(text[0], 0);

    length = text.size();
    ASSERT_EQ(P11_TOKEN_Base64Encode(const_cast<CK_BYTE_PTR>(data.data()), 100, text.data(), &length), 0u);
    text.resize(length);
    // Every full line ends in a line feed at index 64, and the last, shorter line ends in one too.
    EXPECT_EQ(text[64], '\n');
    EXPECT_EQ(text.back(), '\n');

    Bytes back(100, 0);
    // 136 characters are 34 groups, or 102 bytes, less 2 for the "==" padding: 100. The decoder
    // reports exactly 100, not the 102 upper bound.
    CK_ULONG backLength = 99;
    EXPECT_EQ(P11_TOKEN_Base64Decode(text.data(), text.size(), back.data(), &backLength), kBufferTooSmall);
    EXPECT_EQ(backLength, 100u);
    backLength = back.size();
    ASSERT_EQ(P11_TOKEN_Base64Decode(text.data(), text.size(), back.data(), &backLength), 0u);
    EXPECT_EQ(backLength, 100u);
    EXPECT_EQ(back, data);

    // '*' is outside the Base64 alphabet, so decoding fails with kDataInvalid and not with a
    // length error.
    Bytes broken = Text("QUJD*A==");
    backLength = back.size();
    EXPECT_EQ(P11_TOKEN_Base64Decode(broken.data(), broken.size(), back.data(), &backLength), kDataInvalid);
}

TEST(P11TokenVerify, SoftwareKeyAcceptsOnlyTheMatchingBlock)
{
    HostRsaKey key;
    // The blob is passed with slot 0 and key number 0, and the tests expect this to be a software
    // verification on the host.
    const Bytes blob = key.Blob();
    const Bytes message = Message(500);
    struct HashCase {
        CK_MECHANISM_TYPE mechanism;
        const EVP_MD* md;
    };
    const HashCase cases[] = {
        {CKM_MD5_RSA_PKCS, EVP_md5()},       {CKM_SHA1_RSA_PKCS, EVP_sha1()},
        {CKM_SHA256_RSA_PKCS, EVP_sha256()}, {CKM_SHA384_RSA_PKCS, EVP_sha384()},
        {CKM_SHA512_RSA_PKCS, EVP_sha512()},
    };
    for (const HashCase& c : cases) {
        SCOPED_TRACE(EVP_MD_get0_name(c.md));
        CK_MECHANISM mechanism{c.mechanism, nullptr, 0};
        // Each hash mechanism is given the digest itself as its data argument, never the message.
        Bytes digest = Digest(c.md, message);
        Bytes signature = key.Sign(digest, c.md);
        // The length check confirms that the host key is 2048 bits (a 256-byte modulus).
        ASSERT_EQ(signature.size(), 256u);
        EXPECT_EQ(P11_TOKEN_Verify(0, 0, blob.data(), &mechanism, signature.data(), signature.size(), digest.data(),
                                   digest.size()),
                  0u);
        // Flipping one bit keeps the length, so the rejection comes from comparing the block and
        // not from a length check.
        digest[3] ^= 1; // same length, other bytes
        EXPECT_EQ(P11_TOKEN_Verify(0, 0, blob.data(), &mechanism, signature.data(), signature.size(), digest.data(),
                                   digest.size()),
                  kSignatureInvalid);
    }

    // CKM_RSA_PKCS: the block is the data itself.
    CK_MECHANISM raw{CKM_RSA_PKCS, nullptr, 0};
    Bytes data = Message(40);
    // With no hash named, the signature covers the 40 data bytes themselves.
    const Bytes signature = key.Sign(data, nullptr);
    EXPECT_EQ(P11_TOKEN_Verify(0, 0, blob.data(), &raw, const_cast<CK_BYTE_PTR>(signature.data()), signature.size(),
                               data.data(), data.size()),
              0u);
    // Data one byte short must give kSignatureInvalid, not a length or argument error.
    EXPECT_EQ(P11_TOKEN_Verify(0, 0, blob.data(), &raw, const_cast<CK_BYTE_PTR>(signature.data()), signature.size(),
                               data.data(), 39),
              kSignatureInvalid);

    // Verify-recover: a size query, too little room, then the data.
    CK_ULONG length = 0;
    // A null output is a size query. It returns 0 with the 40 recovered bytes' length.
    ASSERT_EQ(P11_TOKEN_VerifyRecover(0, 0, blob.data(), const_cast<CK_BYTE_PTR>(signature.data()), signature.size(),
                                      nullptr, &length),
              0u);
    EXPECT_EQ(length, 40u);
    Bytes out(64, 0xEE);
    // Room for only 10 of the 40 bytes.
    length = 10;
    EXPECT_EQ(P11_TOKEN_VerifyRecover(0, 0, blob.data(), const_cast<CK_BYTE_PTR>(signature.data()), signature.size(),
                                      out.data(), &length),
              kBufferTooSmall);
    EXPECT_EQ(length, 40u);
    EXPECT_EQ(out[0], 0xEE);
    length = out.size();
    ASSERT_EQ(P11_TOKEN_VerifyRecover(0, 0, blob.data(), const_cast<CK_BYTE_PTR>(signature.data()), signature.size(),
                                      out.data(), &length),
              0u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + long(length)), data);

    // A signature of another key opens to no PKCS#1 block.
    HostRsaKey other;
    const Bytes foreign = other.Sign(data, nullptr);
    // The room is reset to the full 64 bytes, so this failure comes from the foreign signature and
    // not from too little space.
    length = out.size();
    EXPECT_EQ(P11_TOKEN_VerifyRecover(0, 0, blob.data(), const_cast<CK_BYTE_PTR>(foreign.data()), foreign.size(),
                                      out.data(), &length),
              kSignatureInvalid);
}

TEST(P11TokenObjects, AttributesOfACachedObjectReportThroughTheTemplate)
{
    // A public RSA key with a 5-byte label and a 128-byte modulus, built only in the cache, so
    // slot 1 needs no device.
    const Template key = Template()
                             .ULong(CKA_CLASS, CKO_PUBLIC_KEY)
                             .ULong(CKA_KEY_TYPE, CKK_RSA)
                             .Raw(CKA_LABEL, Text("label"))
                             .Raw(CKA_MODULUS, Message(128));
    std::vector<CK_ATTRIBUTE> attributes = key.Get();
    CK_OBJECT_HANDLE handle = 0;
    // The test expects a session handle with the top bit set.
    ASSERT_EQ(P11_TOKEN_CreateObjcet(1, 9, attributes.data(), attributes.size(), &handle), 0u);
    EXPECT_NE(handle & 0x80000000u, 0u) << "a session object";

    // An absent type and a short buffer show in the lengths only.
    unsigned char small[3] = {0xEE, 0xEE, 0xEE};
    // CKA_VALUE_LEN is absent from the object, and the buffer holds only 3 of the label's 5 bytes.
    CK_ATTRIBUTE query[2] = {{CKA_VALUE_LEN, nullptr, 0}, {CKA_LABEL, small, sizeof(small)}};
    // The call as a whole still returns 0. Each problem shows only in that attribute's length.
    EXPECT_EQ(P11_TOKEN_GetAttribute(handle, query, 2), 0u);
    EXPECT_EQ(query[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(query[1].ulValueLen, 5u);
    EXPECT_EQ(small[0], 0xEE);

    // The 14-byte label replaces the 5-byte one, so the stored value must grow.
    CK_ATTRIBUTE longer{CKA_LABEL, const_cast<char*>("a longer label"), 14};
    ASSERT_EQ(P11_TOKEN_SetAttribute(handle, &longer, 1), 0u);
    EXPECT_EQ(Attribute(handle, CKA_LABEL), Text("a longer label"));
    // Only the attribute type is used for removal. The value is left null and empty.
    CK_ATTRIBUTE modulus{CKA_MODULUS, nullptr, 0};
    CK_ULONG before = 0, after = 0;
    ASSERT_EQ(P11_TOKEN_GetObjectSize(handle, &before), 0u);
    ASSERT_EQ(P11_TOKEN_RemoveAttribute(handle, &modulus, 1), 0u);
    ASSERT_EQ(P11_TOKEN_GetObjectSize(handle, &after), 0u);
    // Removing the 128-byte modulus shrinks the object by its value plus 16 bytes that the size
    // counts for the attribute itself: 144.
    EXPECT_EQ(before - after, 128u + 16u);
    EXPECT_TRUE(Attribute(handle, CKA_MODULUS).empty());

    // A key made on the host has no key pair on the token to sign with.
    CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
    CK_ULONG length = 0;
    unsigned char digest[32] = {};
    // The sign fails with kNotSupported even as a size query with a null output, because no key
    // number ties the object to a key pair.
    EXPECT_EQ(P11_TOKEN_Sign(handle, &mechanism, digest, sizeof(digest), nullptr, &length), kNotSupported);

    // Cleaning slot 1's cache drops the object, so its handle is no longer known.
    ASSERT_EQ(P11_TOKEN_CleanCache(1, 3), 0u);
    EXPECT_EQ(P11_TOKEN_GetObjectSize(handle, &after), kHandleInvalid);
}

} // namespace
