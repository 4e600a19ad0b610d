// SM2 exports: published examples, and the openssl program as the other
// side for signatures and cipher texts.
#include "OsslSm2.h"
#include "Sm2Key.h"

#include "GmTestTools.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using gmtest::Bytes;
using gmtest::Openssl;
using gmtest::ReadBytes;
using gmtest::WriteBytes;
using test::ByteString;
using test::HexBytes;

// Published SM2 signature example on the recommended curve (GM/T 0003) with
// the default user ID; a correct Z is needed for it to verify.
struct KnownSignature {
    const char* what;
    const char* d;
    const char* x;
    const char* y;
    const char* message;
    const char* r;
    const char* s;
};

const KnownSignature kKnownSignatures[] = {
    {"GM/T 0003 example, \"message digest\"",
     "3945208F 7B2144B1 3F36E38A C6D39F95 88939369 2860B51A 42FB81EF 4DF7C5B8",
     "09F9DF31 1E5421A1 50DD7D16 1E4BC5C6 72179FAD 1833FC07 6BB08FF3 56F35020",
     "CCEA490C E26775A5 2DC6EA71 8CC1AA60 0AED05FB F35E084A 6632F607 2DA9AD13",
     "6D657373 61676520 64696765 7374",
     "F5A03B06 48D2C463 0EEAC513 E1BB81A1 5944DA38 27D5B741 43AC7EAC EEE720B3",
     "B1B6AA29 DF212FD8 763182BC 0D421CA1 BB9038FD 1F7F42D4 840B69C4 85BBC1AA"},
};

TEST(Sm2Verify, PublishedExamplesWithTheDefaultUserId)
{
    for (const KnownSignature& k : kKnownSignatures) {
        SCOPED_TRACE(k.what);
        const ByteString x = HexBytes(k.x), y = HexBytes(k.y), m = HexBytes(k.message);
        ByteString rs = HexBytes(k.r);
        const ByteString s = HexBytes(k.s);
        rs.insert(rs.end(), s.begin(), s.end());
        EXPECT_EQ(Ossl_SM2_Verify(x.data(), y.data(), m.data(), unsigned(m.size()), rs.data(), 64, nullptr, 1), 1);
        EXPECT_EQ(Ossl_SM2_Verify(x.data(), y.data(), m.data(), unsigned(m.size()), rs.data(), 64,
                                  "1234567812345678", 1),
                  1);
        ByteString changed = m;
        changed[0] ^= 1;
        EXPECT_EQ(Ossl_SM2_Verify(x.data(), y.data(), changed.data(), unsigned(changed.size()), rs.data(), 64,
                                  nullptr, 1),
                  0);
        EXPECT_EQ(Ossl_SM2_Verify(x.data(), y.data(), m.data(), unsigned(m.size()), rs.data(), 64, "12345678123456",
                                  1),
                  0);
        EXPECT_EQ(Ossl_SM2_Verify(x.data(), y.data(), m.data(), unsigned(m.size()), rs.data(), 64, nullptr, 0), 0)
            << "mode 0 takes the message as e";

        // the example's private key signs SM3(Z || M) so that the same check passes
        ByteString point{0x04};
        point.insert(point.end(), x.begin(), x.end());
        point.insert(point.end(), y.begin(), y.end());
        const ByteString d = HexBytes(k.d);
        unsigned char e[32];
        ASSERT_TRUE(Kavix::Gm::ComputeE(point.data(), reinterpret_cast<const unsigned char*>("1234567812345678"), 16,
                                        m.data(), m.size(), e));
        unsigned char ours[64];
        unsigned int length = 0;
        ASSERT_EQ(Ossl_SM2_Sign(point.data(), 65, d.data(), unsigned(d.size()), e, 32, ours, &length), 1);
        EXPECT_EQ(Ossl_SM2_Verify(x.data(), y.data(), m.data(), unsigned(m.size()), ours, 64, nullptr, 1), 1);
        EXPECT_NE(std::memcmp(ours, rs.data(), 64), 0) << "a fresh k each time";
    }
}

// A key pair made by openssl, shared by the cases below.
class Sm2WithOpenssl : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(Openssl(dir, "genpkey -algorithm SM2 -out key.pem"));
        ASSERT_TRUE(Openssl(dir, "pkey -in key.pem -pubout -out pub.pem"));
        pair = gmtest::ReadSm2Pair(dir.File("key.pem"));
        ASSERT_EQ(pair.point.size(), 65u);
    }
    const unsigned char* X() const { return pair.point.data() + 1; }
    const unsigned char* Y() const { return pair.point.data() + 33; }

    ByteString E(const ByteString& message, const std::string& id) const
    {
        ByteString e(32);
        EXPECT_TRUE(Kavix::Gm::ComputeE(pair.point.data(), reinterpret_cast<const unsigned char*>(id.data()),
                                        id.size(), message.data(), message.size(), e.data()));
        return e;
    }
    ByteString Sign(const ByteString& digest) const
    {
        ByteString rs(64);
        unsigned int length = 0;
        EXPECT_EQ(Ossl_SM2_Sign(pair.point.data(), 65, pair.d.data(), unsigned(pair.d.size()), digest.data(),
                                unsigned(digest.size()), rs.data(), &length),
                  1);
        EXPECT_EQ(length, 64u);
        return rs;
    }
    ByteString Der(const ByteString& rs) const
    {
        ByteString der(72);
        unsigned int length = unsigned(der.size());
        EXPECT_EQ(Ossl_ConvertFormat_SM2(rs.data(), 64, der.data(), &length), 1);
        der.resize(length);
        return der;
    }

    test::TempDir dir;
    gmtest::Sm2Pair pair;
};

TEST_F(Sm2WithOpenssl, OurSignatureVerifiesWithOpensslForTheSameUserId)
{
    const ByteString message = Bytes("pay 100.00 to account 6222 0000 1111");
    WriteBytes(dir.File("msg"), message);
    for (const std::string id : {"1234567812345678", "ALICE123@YAHOO.COM"}) {
        SCOPED_TRACE(id);
        WriteBytes(dir.File("sig.der"), Der(Sign(E(message, id))));
        EXPECT_TRUE(Openssl(dir, "pkeyutl -verify -rawin -in msg -pubin -inkey pub.pem -digest sm3 -pkeyopt distid:" +
                                     id + " -sigfile sig.der"));
        EXPECT_FALSE(Openssl(dir, "pkeyutl -verify -rawin -in msg -pubin -inkey pub.pem -digest sm3 -pkeyopt "
                                  "distid:someone-else -sigfile sig.der"));
    }
}

TEST_F(Sm2WithOpenssl, OpensslSignatureVerifiesWithTheIdsRealLength)
{
    const ByteString message = Bytes("transfer order 42");
    WriteBytes(dir.File("msg"), message);
    for (const std::string id : {"1234567812345678", "ALICE123@YAHOO.COM", "id"}) {
        SCOPED_TRACE(id);
        ASSERT_TRUE(Openssl(dir, "pkeyutl -sign -rawin -in msg -inkey key.pem -digest sm3 -pkeyopt distid:" + id +
                                     " -out sig.der"));
        const ByteString der = ReadBytes(dir.File("sig.der"));
        unsigned char rs[64];
        ASSERT_TRUE(Kavix::Gm::SignatureFromDer(der.data(), der.size(), rs));
        EXPECT_EQ(Ossl_SM2_Verify(X(), Y(), message.data(), unsigned(message.size()), rs, 64, id.c_str(), 1), 1);
        const int withDefault =
            Ossl_SM2_Verify(X(), Y(), message.data(), unsigned(message.size()), rs, 64, nullptr, 1);
        EXPECT_EQ(withDefault, id == "1234567812345678" ? 1 : 0);
    }
}

TEST_F(Sm2WithOpenssl, ModeOneAlsoAcceptsTheDataAsDigest)
{
    const ByteString message = Bytes("abc");
    const ByteString e = E(message, "1234567812345678");
    const ByteString rs = Sign(e);
    EXPECT_EQ(Ossl_SM2_Verify(X(), Y(), message.data(), 3, rs.data(), 64, nullptr, 1), 1);
    EXPECT_EQ(Ossl_SM2_Verify(X(), Y(), e.data(), 32, rs.data(), 64, nullptr, 1), 1);
    EXPECT_EQ(Ossl_SM2_Verify(X(), Y(), e.data(), 32, rs.data(), 64, nullptr, 0), 1);
    EXPECT_EQ(Ossl_SM2_Verify(X(), Y(), message.data(), 3, rs.data(), 64, nullptr, 0), 0);
    EXPECT_EQ(Ossl_SM2_Verify(X(), Y(), e.data(), 32, rs.data(), 63, nullptr, 1), 0) << "short signature";

    // a digest shorter than 32 bytes is the same number left-padded
    const ByteString shortDigest = HexBytes("0102030405060708090A0B0C0D0E0F1011121314");
    const ByteString rs2 = Sign(shortDigest);
    ByteString padded(12, 0);
    padded.insert(padded.end(), shortDigest.begin(), shortDigest.end());
    EXPECT_EQ(Ossl_SM2_Verify(X(), Y(), shortDigest.data(), 20, rs2.data(), 64, nullptr, 0), 1);
    EXPECT_EQ(Ossl_SM2_Verify(X(), Y(), padded.data(), 32, rs2.data(), 64, nullptr, 0), 1);
}

TEST_F(Sm2WithOpenssl, SigningRefusesBadArguments)
{
    const ByteString e(32, 0x5A);
    const ByteString tooLong(33, 0x5A);
    ByteString rs(64);
    unsigned int length = 0;
    const ByteString n = HexBytes("FFFFFFFE FFFFFFFF FFFFFFFF FFFFFFFF 7203DF6B 21C6052B 53BBF409 39D54123");
    ByteString nMinus1 = n;
    nMinus1.back() -= 1;
    ByteString badPoint = pair.point;
    badPoint[64] ^= 1;
    struct Case {
        const char* what;
        ByteString point, d, digest;
    };
    const Case cases[] = {
        {"digest longer than 32 bytes", pair.point, pair.d, tooLong},
        {"empty digest", pair.point, pair.d, {}},
        {"private value 0", pair.point, ByteString(32, 0), e},
        {"private value n - 1", pair.point, nMinus1, e},
        {"private value n", pair.point, n, e},
        {"point not on the curve", badPoint, pair.d, e},
        {"point without its 0x04", ByteString(pair.point.begin(), pair.point.end() - 1), pair.d, e},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Ossl_SM2_Sign(c.point.data(), unsigned(c.point.size()), c.d.data(), unsigned(c.d.size()),
                                c.digest.data(), unsigned(c.digest.size()), rs.data(), &length),
                  0)
            << c.what;
    EXPECT_EQ(Ossl_SM2_Sign(pair.point.data(), 65, pair.d.data(), 32, e.data(), 32, nullptr, &length), 0);
    // X || Y without the leading 0x04 is accepted
    EXPECT_EQ(Ossl_SM2_Sign(pair.point.data() + 1, 64, pair.d.data(), 32, e.data(), 32, rs.data(), &length), 1);
}

TEST_F(Sm2WithOpenssl, CipherTextDecryptsWithOpenssl)
{
    for (size_t n : {size_t(1), size_t(16), size_t(100)}) {
        SCOPED_TRACE(n);
        ByteString message(n);
        for (size_t i = 0; i < n; ++i)
            message[i] = static_cast<unsigned char>(i * 7 + 1);
        unsigned int length = 12345;
        EXPECT_EQ(Ossl_SM2Public_crypt(X(), Y(), message.data(), unsigned(n), nullptr, &length), int(97 + n));
        EXPECT_EQ(length, 97 + n);

        // exactly 97 + n bytes of room, and a guard byte behind them
        ByteString out(97 + n + 1, 0xEE);
        length = 0;
        ASSERT_EQ(Ossl_SM2Public_crypt(X(), Y(), message.data(), unsigned(n), out.data(), &length), int(97 + n));
        EXPECT_EQ(length, 97 + n);
        EXPECT_EQ(out[0], 0x04);
        EXPECT_EQ(out.back(), 0xEE);
        out.pop_back();

        ByteString der;
        ASSERT_TRUE(Kavix::Gm::CipherToDer(out.data(), out.size(), der));
        WriteBytes(dir.File("ct.der"), der);
        ASSERT_TRUE(Openssl(dir, "pkeyutl -decrypt -inkey key.pem -in ct.der -out plain"));
        EXPECT_EQ(ReadBytes(dir.File("plain")), message);
    }
}

TEST_F(Sm2WithOpenssl, EncryptionRefusesBadArguments)
{
    const ByteString message(16, 1);
    ByteString out(200);
    unsigned int length = 7;
    ByteString badY(Y(), Y() + 32);
    badY[31] ^= 1;
    EXPECT_EQ(Ossl_SM2Public_crypt(X(), badY.data(), message.data(), 16, out.data(), &length), -1);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(Ossl_SM2Public_crypt(X(), Y(), message.data(), 0, out.data(), &length), -1);
    EXPECT_EQ(Ossl_SM2Public_crypt(X(), Y(), nullptr, 16, out.data(), &length), -1);
    EXPECT_EQ(Ossl_SM2Public_crypt(X(), Y(), message.data(), 16, out.data(), nullptr), -1);
}

TEST_F(Sm2WithOpenssl, ZAcceptsBothPointFormsAndRefusesOthers)
{
    const auto* id = reinterpret_cast<const unsigned char*>("1234567812345678");
    ByteString z65(32), z64(32);
    unsigned int length = 0;
    ASSERT_EQ(Ossl_Z_SM3(pair.point.data(), 65, id, 16, z65.data(), &length), 1);
    ASSERT_EQ(Ossl_Z_SM3(pair.point.data() + 1, 64, id, 16, z64.data(), &length), 1);
    EXPECT_EQ(z65, z64);
    ByteString offCurve = pair.point;
    offCurve[40] ^= 0x80;
    EXPECT_EQ(Ossl_Z_SM3(offCurve.data(), 65, id, 16, z65.data(), &length), 0);
    EXPECT_EQ(Ossl_Z_SM3(pair.point.data(), 33, id, 16, z65.data(), &length), 0);
    EXPECT_EQ(Ossl_Z_SM3(pair.point.data(), 65, nullptr, 16, z65.data(), &length), 0);
    EXPECT_EQ(Ossl_Z_SM3(pair.point.data(), 65, id, 16, nullptr, &length), 0);
}

TEST(Sm2ConvertFormat, IntegerLengthsFollowTheLeadingBytes)
{
    struct Case {
        const char* what;
        unsigned char rFirst, rSecond;
        unsigned int derLength; // with an s of 32 bytes, high bit clear
    };
    const Case cases[] = {
        {"full-length r, high bit clear", 0x12, 0x34, 2 + 34 + 34},
        {"r with a leading zero byte", 0x00, 0x34, 2 + 33 + 34},
        {"r with the high bit set", 0x92, 0x34, 2 + 35 + 34},
    };
    for (const Case& c : cases) {
        unsigned char rs[64];
        std::memset(rs, 0x21, sizeof(rs));
        rs[0] = c.rFirst;
        rs[1] = c.rSecond;
        unsigned char der[80];
        unsigned int length = sizeof(der);
        ASSERT_EQ(Ossl_ConvertFormat_SM2(rs, 64, der, &length), 1) << c.what;
        EXPECT_EQ(length, c.derLength) << c.what;
        unsigned char back[64];
        ASSERT_TRUE(Kavix::Gm::SignatureFromDer(der, length, back)) << c.what;
        EXPECT_EQ(std::memcmp(back, rs, 64), 0) << c.what;
    }
}

TEST(Sm2ConvertFormat, TreatsTheLengthAsCapacity)
{
    unsigned char rs[64];
    std::memset(rs, 0xC3, sizeof(rs)); // both high bits set: 72 bytes
    unsigned int length = 0;
    EXPECT_EQ(Ossl_ConvertFormat_SM2(rs, 64, nullptr, &length), 1);
    EXPECT_EQ(length, 72u);

    unsigned char out[72];
    std::memset(out, 0xEE, sizeof(out));
    length = 71;
    EXPECT_EQ(Ossl_ConvertFormat_SM2(rs, 64, out, &length), 0);
    EXPECT_EQ(length, 72u);
    for (unsigned char b : out)
        ASSERT_EQ(b, 0xEE) << "nothing written";

    length = 72;
    EXPECT_EQ(Ossl_ConvertFormat_SM2(rs, 64, out, &length), 1);
    EXPECT_EQ(out[0], 0x30);
    EXPECT_EQ(Ossl_ConvertFormat_SM2(nullptr, 64, out, &length), 0);

    // The length argument is not used: r || s are always 64 bytes.
    const ByteString expected(out, out + 72);
    for (unsigned int given : {0u, 63u, 65u, 0xFFFFFFFFu}) {
        std::memset(out, 0xEE, sizeof(out));
        length = 72;
        EXPECT_EQ(Ossl_ConvertFormat_SM2(rs, given, out, &length), 1) << given;
        EXPECT_EQ(length, 72u) << given;
        EXPECT_EQ(ByteString(out, out + 72), expected) << given;
    }
}

} // namespace
