// The key slots against the real daemon: generation, import, export of the
// public half, signing (given hashes and on-token hashing with the button),
// verification, encryption, decryption, random bytes and the SM4 engine. The
// token's answers are checked with OpenSSL on the host's side.
#include "DeviceServiceProcess.h"
#include "KeyClient.h"
#include "PinClient.h"
#include "ServiceBytes.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sys/stat.h>

namespace {

using namespace test;

// Runs key-pair commands against a token provisioned in a running DeviceServiceProcess and checks
// every answer byte for byte, or with OpenSSL on the host. Free helpers build the command bytes
// for generation, export of the public half, two-step hash signing and chunked message sending.
// They return the raw reply, status included, so tests can compare refusals; only the RSA and SM2
// export helpers throw when the export fails. Each test gets a fresh service and token from the
// KeyPairs fixture, whose SetUp provisions with the settings field, so a subclass must fill
// settings in its constructor. kPin is the user PIN that LoggedIn verifies.
const ByteString kPin = Ascii("60913520");
// The bare success reply, with no data. Comparing a whole reply to it fails if the token returns
// any data with 90 00.
const ByteString kOk = HexBytes("90 00");
// DigestInfo head of SM3 (OID 1.2.156.10197.1.401).
const ByteString kSm3DigestInfo = HexBytes("30 30 30 0C 06 08 2A 81 1C CF 55 01 83 11 05 00 04 20");

// Returns the whole reply. The size byte picks the key: in these tests 0x10 gives 1024-bit RSA,
// 0x20 gives 2048-bit RSA, 0x84 gives an SM2 pair whose exported point is 65 bytes, and 0x30 is
// refused with 6A 80.
ByteString Generate(DeviceServiceProcess::Channel& channel, unsigned char kid, unsigned char size)
{
    // kid rides in P2 after P1 03. The two data bytes are 01 and then size.
    return channel.Exchange(HexBytes("E0 46 03") + ByteString{kid, 0x02, 0x01, size});
}

// P1 01 asks for the modulus or the curve point and P1 02 for the RSA exponent. The reply ends in
// its two status bytes, which DataOf strips.
ByteString Export(DeviceServiceProcess::Channel& channel, unsigned char p, unsigned char kid)
{
    return channel.Exchange(HexBytes("E0 B4") + ByteString{p, kid, 0x02, 0x20, 0x00});
}

// Needs two exports, the modulus and then the exponent. Either failing becomes an exception, so
// gtest reports an uncaught throw in the calling test rather than a failed expectation.
PublicKey RsaPublic(DeviceServiceProcess::Channel& channel, unsigned char kid)
{
    ByteString n = Export(channel, 0x01, kid), e = Export(channel, 0x02, kid);
    if (StatusOf(n) != 0x9000 || StatusOf(e) != 0x9000)
        throw std::runtime_error("cannot export key " + std::to_string(kid));
    return MakePublicKey(DataOf(n), DataOf(e));
}

// Only P1 01 is exported because a curve key answers 6A 81 for the exponent request.
PublicKey Sm2Public(DeviceServiceProcess::Channel& channel, unsigned char kid)
{
    ByteString point = Export(channel, 0x01, kid);
    if (StatusOf(point) != 0x9000)
        throw std::runtime_error("cannot export key " + std::to_string(kid));
    return MakeSm2PublicKey(DataOf(point));
}

// E0 22 41 B6 Lc kid A 00 hash, then E0 2A 9E 9A 00.
ByteString SignHash(DeviceServiceProcess::Channel& channel, unsigned char kid, unsigned char a, const ByteString& hash)
{
    // The set-up carries kid, the form byte a, a zero and the hash; WithData supplies the length
    // byte. The form byte varies: 0x20|code makes the token add a DigestInfo, 0x06 is the SM2
    // form, and 0x00 and 0x02 pad the bytes unchanged.
    ByteString setUp = channel.Exchange(WithData(HexBytes("E0 22 41 B6"), ByteString{kid, a, 0x00} + hash));
    // A refused set-up is handed back as is, so callers can compare its status (for instance 69 82
    // without PIN) instead of a second reply.
    if (setUp != kOk)
        return setUp;
    return channel.Exchange(HexBytes("E0 2A 9E 9A 00"));
}

// Sends a message in chunks of 256 bytes as the token core does; the answer to the last chunk.
ByteString SendMessage(DeviceServiceProcess::Channel& channel, unsigned char kid, unsigned char a,
                       const ByteString& message)
{
    // Unlike SignHash, the set-up carries no data, since the message follows in later commands.
    ByteString setUp = channel.Exchange(HexBytes("E0 22 41 E6 03") + ByteString{kid, a, 0x00});
    if (setUp != kOk)
        return setUp;
    // The token must answer exactly 01 00 with 90 00. 0x0100 is 256, the chunk size used below,
    // and any other answer ends the exchange and is returned.
    ByteString size = channel.Exchange(HexBytes("E0 C2 00 00 00"));
    if (size != HexBytes("01 00 90 00"))
        return size;
    const size_t chunk = 256;
    size_t pos = 0;
    for (;;) {
        // An empty message still sends one chunk: n is 0, and pos 0 equals size 0, so the chunk is
        // both first and last.
        size_t n = std::min(chunk, message.size() - pos);
        bool first = pos == 0, last = pos + n == message.size();
        // Sets the P2 flags: 03 marks a single chunk, 01 the first, 02 the last and 00 a middle
        // one. For 700 bytes that gives 01, 00, 02 with lengths 256, 256 and 188.
        unsigned char p2 = first && last ? 0x03 : first ? 0x01 : last ? 0x02 : 0x00;
        ByteString data(message.begin() + long(pos), message.begin() + long(pos + n));
        // The length is sent in extended form: a 00 and then two big-endian bytes. For 188 bytes
        // that is 00 00 BC.
        ByteString head = HexBytes("E0 C2 00") + ByteString{p2, 0x00, static_cast<unsigned char>(n >> 8),
                                                          static_cast<unsigned char>(n)};
        ByteString reply = channel.Exchange(head + data);
        pos += n;
        // Stops early on any reply other than 90 00, so a refusal or a pending 90 01 on the last
        // chunk reaches the caller.
        if (last || reply != kOk)
            return reply;
    }
}

class KeyPairs : public ::testing::Test {
protected:
    // Provisions a new token in this test's own service. settings is read here, after
    // construction, which is why KeyPairsWithButton sets it in its constructor.
    void SetUp() override { slot = service.Provision(settings); }

    // A connection on which the user PIN was verified.
    std::unique_ptr<DeviceServiceProcess::Channel> LoggedIn()
    {
        // Each Channel is a separate connection to the token in slot. The PIN verified on it holds
        // for other connections too, as the PIN test shows.
        auto channel = std::make_unique<DeviceServiceProcess::Channel>(slot);
        PublicKey tokenKey = ReadTokenKey(*channel);
        // EXPECT is used because a gtest ASSERT cannot return from a function that returns a
        // value. A failed VERIFY logs the failure and the test goes on with an unverified channel.
        EXPECT_EQ(VerifyPin(*channel, tokenKey, kPin), kOk);
        return channel;
    }

    // Extra provisioning options. Empty in KeyPairs and set by KeyPairsWithButton.
    std::vector<std::string> settings;
    DeviceServiceProcess service;
    // The token's identifier as returned by Provision. Channels, button control, unplugging and
    // the key directory path all use it.
    uint32_t slot = 0;
};

TEST_F(KeyPairs, RsaSignaturesOfEveryHashCodeVerifyWithOpenSsl)
{
    auto channel = LoggedIn();
    ASSERT_EQ(Generate(*channel, 1, 0x10), kOk);
    ASSERT_EQ(Generate(*channel, 2, 0x20), kOk);
    const ByteString message = Ascii("pay 100.00 to account 6222 0000 1111");
    struct Case {
        unsigned char code;
        const char* md;
    } cases[] = {{0, "SHA1"}, {1, "MD5"}, {2, "SHA256"}, {3, "SHA384"}, {4, "SHA512"}};
    for (unsigned char kid : {1, 2}) {
        // The 0x10 and 0x20 sizes are checked here to give 1024- and 2048-bit moduli.
        PublicKey key = RsaPublic(*channel, kid);
        EXPECT_EQ(EVP_PKEY_get_bits(key.get()), kid == 1 ? 1024 : 2048);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.md) + " key " + std::to_string(kid));
            ByteString digest = Digest(c.md, message);
            // The token adds the DigestInfo (0x20 plus the hash code).
            ByteString reply = SignHash(*channel, kid, 0x20 | c.code, digest);
            ASSERT_EQ(StatusOf(reply), 0x9000) << HexText(reply);
            // An RSA signature is as long as the modulus: 128 bytes for 1024 bits, 256 for 2048.
            EXPECT_EQ(DataOf(reply).size(), kid == 1 ? 128u : 256u);
            EXPECT_TRUE(RsaVerifiesDigest(key, c.md, digest, DataOf(reply)));
            // A hash of the wrong length for its code is refused.
            EXPECT_EQ(SignHash(*channel, kid, 0x20 | c.code, digest + ByteString{0x00}), HexBytes("67 00"));
        }
        // Without 0x20 the bytes are padded as given (the caller wrapped them).
        ByteString wrapped = HexBytes("30 31 30 0D 06 09 60 86 48 01 65 03 04 02 01 05 00 04 20") +
                             Digest("SHA256", message);
        // The wrapped input already holds a SHA-256 DigestInfo, so the result must verify as an
        // ordinary SHA-256 signature.
        ByteString reply = SignHash(*channel, kid, 0x02, wrapped);
        ASSERT_EQ(StatusOf(reply), 0x9000);
        EXPECT_TRUE(RsaVerifiesDigest(key, "SHA256", Digest("SHA256", message), DataOf(reply)));
        ByteString raw = Ascii("any bytes at all");
        reply = SignHash(*channel, kid, 0x00, raw);
        ASSERT_EQ(StatusOf(reply), 0x9000);
        // RsaRecover strips the padding from the public operation, so getting raw back shows that
        // form 00 pads arbitrary bytes. The refusal that follows uses 118 and 246 bytes, one more
        // than 128 − 11 = 117 and 256 − 11 = 245.
        EXPECT_EQ(RsaRecover(key, DataOf(reply)), raw);
        // Longer than the key size less 11 bytes: no room for the padding.
        EXPECT_EQ(SignHash(*channel, kid, 0x00, ByteString(kid == 1 ? 118 : 246, 0x41)), HexBytes("67 00"));
    }
}

TEST_F(KeyPairs, OpenSslCommandLineVerifiesATokenSignature)
{
    auto channel = LoggedIn();
    ASSERT_EQ(Generate(*channel, 3, 0x20), kOk);
    PublicKey key = RsaPublic(*channel, 3);
    const ByteString message = Ascii("statement of account, December");
    // 0x22 is the SHA-256 form with the DigestInfo added by the token, so the command-line tool
    // can verify it against the message file.
    ByteString reply = SignHash(*channel, 3, 0x22, Digest("SHA256", message));
    ASSERT_EQ(StatusOf(reply), 0x9000);

    TempDir dir;
    std::string keyPath = dir.Path() + "/key.pem", sigPath = dir.Path() + "/sig.bin", msgPath = dir.Path() + "/msg";
    {
        // The inner block closes the BIO before the openssl process reads the file, so the PEM is
        // fully written.
        std::unique_ptr<BIO, void (*)(BIO*)> bio(BIO_new_file(keyPath.c_str(), "w"), BIO_free_all);
        ASSERT_TRUE(bio && PEM_write_bio_PUBKEY(bio.get(), key.get()) == 1);
    }
    ByteString signature = DataOf(reply);
    // Each temporary ofstream is flushed and closed at the end of its statement, before the
    // command runs.
    std::ofstream(sigPath, std::ios::binary).write(reinterpret_cast<const char*>(signature.data()), long(signature.size()));
    std::ofstream(msgPath, std::ios::binary).write(reinterpret_cast<const char*>(message.data()), long(message.size()));
    // This needs an openssl binary on the PATH. 2>&1 folds error text into out, so a failure shows
    // the tool's message.
    std::string command = "openssl dgst -sha256 -verify " + keyPath + " -signature " + sigPath + " " + msgPath + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[256] = {};
    std::string out;
    while (std::fgets(line, sizeof line, pipe))
        out += line;
    // pclose gives the command's exit status, and 0 means the tool succeeded.
    EXPECT_EQ(::pclose(pipe), 0) << out;
    EXPECT_EQ(out, "Verified OK\n");
}

TEST_F(KeyPairs, Sm2SignsDigestsAndMessagesAsOpenSslChecksThem)
{
    auto channel = LoggedIn();
    ASSERT_EQ(Generate(*channel, 4, 0x84), kOk);
    ByteString point = Export(*channel, 0x01, 4);
    ASSERT_EQ(StatusOf(point), 0x9000);
    // The 65 bytes of the point plus the two status bytes.
    ASSERT_EQ(point.size(), 65u + 2);
    EXPECT_EQ(point[0], 0x04);
    // The second export form exists only for RSA keys.
    EXPECT_EQ(Export(*channel, 0x02, 4), HexBytes("6A 81")) << "a curve key has no exponent";
    PublicKey key = MakeSm2PublicKey(DataOf(point));

    // A digest given by the host is signed as it is (the host computed Z).
    ByteString digest = Digest("SM3", Ascii("the host's own e value"));
    ByteString reply = SignHash(*channel, 4, 0x06, digest);
    ASSERT_EQ(StatusOf(reply), 0x9000);
    // An SM2 signature here is always 64 bytes, whatever the digest.
    ASSERT_EQ(DataOf(reply).size(), 64u);
    EXPECT_TRUE(Sm2VerifiesDigest(key, digest, DataOf(reply)));
    EXPECT_EQ(SignHash(*channel, 4, 0x22, digest), HexBytes("6A 80")) << "a curve key signs with A = 06 only";

    // With on-token hashing the token computes Z with the default user ID.
    ByteString message = RandomBytes(300);
    // On-token hashing takes the message in chunks with the SM2 form byte 06. The signature is
    // fetched separately with P1 EE, unlike SignHash's 9E.
    ASSERT_EQ(SendMessage(*channel, 4, 0x06, message), kOk);
    reply = channel->Exchange(HexBytes("E0 2A EE 9A 00"));
    ASSERT_EQ(StatusOf(reply), 0x9000);
    EXPECT_TRUE(Sm2VerifiesMessage(key, message, DataOf(reply)));
    // A different user ID fails, which shows that the token used the default one when computing Z.
    EXPECT_FALSE(Sm2VerifiesMessage(key, message, DataOf(reply), "another user id!"));
    // The result is consumed by the first fetch, so a second fetch answers 69 85.
    EXPECT_EQ(channel->Exchange(HexBytes("E0 2A EE 9A 00")), HexBytes("69 85")) << "fetched once";
}

// The service keeps each key parsed; a key that is deleted and generated
// anew in the same slot, or a token pulled and plugged back, signs with the
// key the slot holds now.
TEST_F(KeyPairs, SignaturesFollowTheKeyTheSlotHoldsNow)
{
    const ByteString digest = Digest("SM3", Ascii("a digest signed again and again"));
    auto channel = LoggedIn();
    ASSERT_EQ(Generate(*channel, 3, 0x84), kOk);
    const PublicKey firstKey = Sm2Public(*channel, 3);
    ByteString reply = SignHash(*channel, 3, 0x06, digest);
    ASSERT_EQ(StatusOf(reply), 0x9000);
    EXPECT_TRUE(Sm2VerifiesDigest(firstKey, digest, DataOf(reply)));

    // Deletion puts kid 03 in P2. This fixture has no button setting, so it completes at once.
    ASSERT_EQ(channel->Exchange(HexBytes("E0 44 00 03 00")), kOk);
    // An empty slot answers 6A 88, the same as an unknown slot.
    EXPECT_EQ(SignHash(*channel, 3, 0x06, digest), HexBytes("6A 88")) << "the deleted key no longer signs";
    ASSERT_EQ(Generate(*channel, 3, 0x84), kOk);
    const PublicKey secondKey = Sm2Public(*channel, 3);
    reply = SignHash(*channel, 3, 0x06, digest);
    ASSERT_EQ(StatusOf(reply), 0x9000);
    EXPECT_TRUE(Sm2VerifiesDigest(secondKey, digest, DataOf(reply)));
    // The fresh pair must differ from the first, so a signature that still verified with firstKey
    // would show the service used the deleted key.
    EXPECT_FALSE(Sm2VerifiesDigest(firstKey, digest, DataOf(reply)));

    // The connection is dropped before unplugging. A new LoggedIn is needed afterwards because
    // unplugging forgets the PIN.
    channel.reset();
    service.Unplug(slot);
    service.Plug(slot);
    channel = LoggedIn();
    reply = SignHash(*channel, 3, 0x06, digest);
    ASSERT_EQ(StatusOf(reply), 0x9000);
    EXPECT_TRUE(Sm2VerifiesDigest(secondKey, digest, DataOf(reply))) << "after plugging back";
}

TEST_F(KeyPairs, MessageSigningDigestsOnTheTokenForRsa)
{
    auto channel = LoggedIn();
    ASSERT_EQ(Generate(*channel, 1, 0x10), kOk);
    PublicKey key = RsaPublic(*channel, 1);
    // 256 bytes go as one chunk; 512 as 256 (first) and 256 (last); 700 as 256, 256, 188.
    for (size_t size : {10u, 256u, 512u, 700u}) {
        for (const char* md : {"SHA1", "SHA256", "SM3"}) {
            SCOPED_TRACE(std::to_string(size) + " " + md);
            // The form byte picks the on-token hash: 0x20 for SHA1, 0x22 for SHA256 and 0x26 for
            // SM3, each with the DigestInfo added.
            unsigned char a = std::string(md) == "SM3" ? 0x26 : std::string(md) == "SHA1" ? 0x20 : 0x22;
            ByteString message = RandomBytes(size);
            ASSERT_EQ(SendMessage(*channel, 1, a, message), kOk);
            ByteString reply = channel->Exchange(HexBytes("E0 2A EE 9A 00"));
            ASSERT_EQ(StatusOf(reply), 0x9000);
            ByteString digest = Digest(md, message);
            if (std::string(md) == "SM3") // OpenSSL's RSA checks know no SM3; compare the DigestInfo
                EXPECT_EQ(RsaRecover(key, DataOf(reply)), kSm3DigestInfo + digest);
            else
                EXPECT_TRUE(RsaVerifiesDigest(key, md, digest, DataOf(reply)));
        }
    }
    // A with 0x20 clear: the token pads the bare digest.
    ByteString message = Ascii("wrapped by the caller");
    // With 0x02 the token still hashes with SHA-256 (code 2), but it pads the digest without a
    // DigestInfo, so the recovered block is the bare 32-byte digest.
    ASSERT_EQ(SendMessage(*channel, 1, 0x02, message), kOk);
    ByteString reply = channel->Exchange(HexBytes("E0 2A EE 9A 00"));
    EXPECT_EQ(RsaRecover(key, DataOf(reply)), Digest("SHA256", message));
    // A middle chunk without a first one, and a chunk over the size.
    ASSERT_EQ(channel->Exchange(HexBytes("E0 22 41 E6 03 01 22 00")), kOk);
    // A middle chunk (P2 00) with no first chunk and no size query before it answers 69 85.
    EXPECT_EQ(channel->Exchange(HexBytes("E0 C2 00 00 00 00 01 41")), HexBytes("69 85"));
    // A single chunk (P2 03) with extended length 00 01 01, i.e. 257 bytes, exceeds the 256-byte
    // chunk and answers 67 00.
    EXPECT_EQ(channel->Exchange(HexBytes("E0 C2 00 03 00 01 01") + ByteString(257, 0x41)), HexBytes("67 00"));
}

class KeyPairsWithButton : public KeyPairs {
protected:
    // These must be set in the constructor, because the fixture's SetUp reads settings when it
    // provisions the token.
    KeyPairsWithButton() { settings = {"button_on_sign_message=yes", "button_on_delete_key=yes"}; }
};

TEST_F(KeyPairsWithButton, LastChunkWaitsForTheButton)
{
    auto channel = LoggedIn();
    ASSERT_EQ(Generate(*channel, 2, 0x10), kOk);
    PublicKey key = RsaPublic(*channel, 2);
    ByteString message = RandomBytes(400);

    service.SetButton(slot, "cancel");
    // With the button setting, the last chunk answers 90 01 instead of 90 00 while the token waits
    // for the button.
    EXPECT_EQ(SendMessage(*channel, 2, 0x22, message), HexBytes("90 01"));
    EXPECT_EQ(channel->Exchange(HexBytes("E0 2A EE 9A 00")), HexBytes("69 85")) << "still waiting";
    // FD 00 00 00 00 polls the pending confirmation. After a cancel it answers 90 0C and no
    // signature is left to fetch.
    EXPECT_EQ(channel->Exchange(HexBytes("FD 00 00 00 00")), HexBytes("90 0C"));
    EXPECT_EQ(channel->Exchange(HexBytes("E0 2A EE 9A 00")), HexBytes("69 85")) << "no signature after C";

    service.SetButton(slot, "manual");
    EXPECT_EQ(SendMessage(*channel, 2, 0x22, message), HexBytes("90 01"));
    // In manual mode the poll keeps answering 90 01 until Press is called.
    EXPECT_EQ(channel->Exchange(HexBytes("FD 00 00 00 00")), HexBytes("90 01"));
    service.Press(slot, "ok");
    EXPECT_EQ(channel->Exchange(HexBytes("FD 00 00 00 00")), kOk);
    ByteString reply = channel->Exchange(HexBytes("E0 2A EE 9A 00"));
    ASSERT_EQ(StatusOf(reply), 0x9000);
    EXPECT_TRUE(RsaVerifiesDigest(key, "SHA256", Digest("SHA256", message), DataOf(reply)));
}

TEST_F(KeyPairs, DisplaySigningAlwaysWaitsForTheButtonAndNeedsNoPin)
{
    // Generation needs a verified PIN here. The LoggedIn channel is a temporary that is destroyed
    // at the end of this statement.
    ASSERT_EQ(Generate(*LoggedIn(), 3, 0x10), kOk);
    DeviceServiceProcess::Channel channel(slot); // the confirmation on the token stands for the PIN
    PublicKey key = RsaPublic(channel, 3);
    ByteString transaction = Ascii("transfer 5000.00 CNY to 6222 0000 1111 2222");
    // One set-up command carries kid 03, form 02 and the text itself. No chunks follow, and this
    // fixture has no button setting, yet the token still waits.
    ByteString command = WithData(HexBytes("E0 22 41 E6"), HexBytes("03 02 00") + transaction);

    service.SetButton(slot, "cancel");
    EXPECT_EQ(channel.Exchange(command), HexBytes("90 01"));
    EXPECT_EQ(channel.Exchange(HexBytes("FD 00 00 00 00")), HexBytes("90 0C"));
    EXPECT_EQ(channel.Exchange(HexBytes("E0 2A EE 9A 00")), HexBytes("69 85"));

    service.SetButton(slot, "confirm");
    EXPECT_EQ(channel.Exchange(command), HexBytes("90 01"));
    EXPECT_EQ(channel.Exchange(HexBytes("FD 00 00 00 00")), kOk);
    ByteString reply = channel.Exchange(HexBytes("E0 2A EE 9A 00"));
    ASSERT_EQ(StatusOf(reply), 0x9000);
    EXPECT_TRUE(RsaVerifiesDigest(key, "SHA256", Digest("SHA256", transaction), DataOf(reply)));
    // Form 05 is refused with 6A 80, and an empty slot (kid 04, next line) answers 6A 88.
    EXPECT_EQ(channel.Exchange(WithData(HexBytes("E0 22 41 E6"), HexBytes("03 05 00") + transaction)), HexBytes("6A 80"));
    EXPECT_EQ(channel.Exchange(WithData(HexBytes("E0 22 41 E6"), HexBytes("04 02 00") + transaction)), HexBytes("6A 88"));
}

TEST_F(KeyPairsWithButton, DeletingAKeyWaitsForTheButton)
{
    auto channel = LoggedIn();
    ASSERT_EQ(Generate(*channel, 5, 0x10), kOk);
    service.SetButton(slot, "cancel");
    // The delete answers 90 01 and waits. After a cancel the key stays exportable.
    EXPECT_EQ(channel->Exchange(HexBytes("E0 44 00 05 00")), HexBytes("90 01"));
    EXPECT_EQ(channel->Exchange(HexBytes("FD 00 00 00 00")), HexBytes("90 0C"));
    EXPECT_EQ(StatusOf(Export(*channel, 0x01, 5)), 0x9000) << "kept after C";
    service.SetButton(slot, "confirm");
    EXPECT_EQ(channel->Exchange(HexBytes("E0 44 00 05 00")), HexBytes("90 01"));
    EXPECT_EQ(channel->Exchange(HexBytes("FD 00 00 00 00")), kOk);
    EXPECT_EQ(Export(*channel, 0x01, 5), HexBytes("6A 88"));
    // The slot's key lives in a file named by the two-digit kid under the token's directory, and a
    // confirmed delete removes it.
    EXPECT_FALSE(std::ifstream(service.StateDir() + "/tokens/" + std::to_string(slot) + "/keys/05.pem").good());
    EXPECT_EQ(Generate(*channel, 5, 0x10), kOk) << "the slot is free again";
}

TEST_F(KeyPairs, PrivateKeyCommandsNeedTheUserPinVerifiedOnTheToken)
{
    // Generating needs no PIN; using the private half does.
    DeviceServiceProcess::Channel other(slot);
    ASSERT_EQ(Generate(other, 1, 0x10), kOk);
    ASSERT_EQ(Generate(other, 2, 0x84), kOk);
    auto refused = [&](DeviceServiceProcess::Channel& channel) {
        // Each call uses an existing slot and a valid form, so 69 82 can come only from the
        // missing PIN.
        EXPECT_EQ(SignHash(channel, 1, 0x22, ByteString(32, 0x11)), HexBytes("69 82"));
        EXPECT_EQ(SignHash(channel, 2, 0x06, ByteString(32, 0x11)), HexBytes("69 82"));
        EXPECT_EQ(SendMessage(channel, 1, 0x22, Ascii("message")), HexBytes("69 82"));
        // The decryption set-up is accepted without a PIN. Only the following decrypt command is
        // refused.
        ASSERT_EQ(channel.Exchange(HexBytes("E0 22 41 B8 03 01 00 00")), kOk);
        EXPECT_EQ(channel.Exchange(HexBytes("E0 2A 80 86 00 00 80") + ByteString(128, 0x01)), HexBytes("69 82"));
        EXPECT_EQ(channel.Exchange(HexBytes("E0 44 00 01 00")), HexBytes("69 82"));
    };
    {
        SCOPED_TRACE("nothing verified yet");
        refused(other);
    }
    // Public-key operations need no PIN.
    EXPECT_EQ(StatusOf(Export(other, 0x01, 1)), 0x9000);
    // Encryption with the public half is set up with 81 B8 and done with 86 80, and neither needs
    // the PIN.
    ASSERT_EQ(other.Exchange(HexBytes("E0 22 81 B8 03 01 00 00")), kOk);
    EXPECT_EQ(StatusOf(other.Exchange(HexBytes("E0 2A 86 80 05 00 41 42 43 44"))), 0x9000);

    // The PIN verified on one connection serves every connection of the
    // token, also one opened before, and one opened after.
    auto loggedIn = LoggedIn();
    // other was opened before the PIN was verified on loggedIn, yet it now signs.
    EXPECT_EQ(StatusOf(SignHash(other, 1, 0x22, ByteString(32, 0x11))), 0x9000);
    DeviceServiceProcess::Channel later(slot);
    EXPECT_EQ(StatusOf(SignHash(later, 2, 0x06, ByteString(32, 0x11))), 0x9000);

    // A wrong VERIFY on any connection drops it for all.
    PublicKey tokenKey = ReadTokenKey(later);
    // A wrong PIN answers 63 C5, and refused(*loggedIn) then shows that the connection on which
    // the right PIN was given is logged out too.
    EXPECT_EQ(StatusOf(VerifyPin(later, tokenKey, Ascii("00000000"))), 0x63C5);
    {
        SCOPED_TRACE("after a wrong VERIFY");
        refused(*loggedIn);
    }

    // Unplugging and a restart of the service forget it too.
    loggedIn = LoggedIn();
    service.Unplug(slot);
    service.Plug(slot);
    DeviceServiceProcess::Channel replugged(slot);
    EXPECT_EQ(SignHash(replugged, 1, 0x22, ByteString(32, 0x11)), HexBytes("69 82")) << "after unplugging";
    loggedIn = LoggedIn();
    service.Restart();
    DeviceServiceProcess::Channel restarted(slot);
    EXPECT_EQ(SignHash(restarted, 1, 0x22, ByteString(32, 0x11)), HexBytes("69 82")) << "after a restart";
}

TEST_F(KeyPairs, SlotsAreTakenOnceAndSurviveARestart)
{
    auto channel = LoggedIn();
    // StatusTime must rise with a successful generation and stay the same after a refused one and
    // after a restart.
    uint64_t before = StatusTime(slot);
    ASSERT_EQ(Generate(*channel, 1, 0x10), kOk);
    // The same generation written out in full, with P1 01 instead of Generate's 03: an SM2 pair in
    // slot 2.
    ASSERT_EQ(channel->Exchange(HexBytes("E0 46 01 02 02 01 84")), kOk);
    uint64_t afterGeneration = StatusTime(slot);
    EXPECT_GT(afterGeneration, before);
    // A taken slot answers 64 01, whatever the size asked for.
    EXPECT_EQ(Generate(*channel, 1, 0x20), HexBytes("64 01"));
    EXPECT_EQ(Generate(*channel, 2, 0x10), HexBytes("64 01"));
    EXPECT_EQ(StatusTime(slot), afterGeneration) << "a refused generation changes nothing";
    // kid 17 lies beyond the token's slots and answers 6A 88, the empty-slot answer.
    EXPECT_EQ(Generate(*channel, 17, 0x10), HexBytes("6A 88"));
    EXPECT_EQ(Generate(*channel, 3, 0x30), HexBytes("6A 80"));

    // The three bytes compared below start at offset 5 of the reply. At this point slot 1 holds
    // RSA, slot 2 holds SM2 and slot 3 is empty.
    ByteString types = channel->Exchange(HexBytes("F0 F8 00 00 0A DF 20 00 00 00 00 20 00 00 00"));
    ASSERT_EQ(StatusOf(types), 0x9000);
    EXPECT_EQ(ByteString(types.begin() + 5, types.begin() + 8), HexBytes("01 03 00"));

    PublicKey rsa = RsaPublic(*channel, 1);
    ByteString point = DataOf(Export(*channel, 0x01, 2));
    std::string keys = service.StateDir() + "/tokens/" + std::to_string(slot) + "/keys/";
    for (const char* name : {"01.pem", "02.pem"}) {
        struct stat st {};
        // Each generated key is a file that only its owner can read and write (mode 0600).
        ASSERT_EQ(::stat((keys + name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }

    // The restart drops the PIN, so the channel is released and LoggedIn verifies it again.
    channel.reset();
    service.Restart();
    channel = LoggedIn();
    // Both keys come back from their files: the SM2 point matches, and the RSA key signs for the
    // public key exported before the restart.
    EXPECT_EQ(DataOf(Export(*channel, 0x01, 2)), point);
    ByteString digest = Digest("SHA256", Ascii("after the restart"));
    ByteString reply = SignHash(*channel, 1, 0x22, digest);
    ASSERT_EQ(StatusOf(reply), 0x9000);
    EXPECT_TRUE(RsaVerifiesDigest(rsa, "SHA256", digest, DataOf(reply)));
    EXPECT_EQ(StatusTime(slot), afterGeneration);

    // The number of slots is A310 byte 8.
    uint32_t small = service.Provision({"key_slots=4"});
    DeviceServiceProcess::Channel four(small);
    EXPECT_EQ(Generate(four, 4, 0x10), kOk);
    EXPECT_EQ(Generate(four, 5, 0x10), HexBytes("6A 88"));
    // Export of an out-of-range kid answers 6A 88 too.
    EXPECT_EQ(Export(four, 0x01, 5), HexBytes("6A 88"));
}

TEST_F(KeyPairs, ExtendedGenerationAnswersTheRequestSignedWithTheNewKey)
{
    auto channel = LoggedIn();
    ByteString request = Ascii("certificate request body");
    // P1 C0 with kid 06 in P2. The reply's data is the new key's signature over SHA256 of the
    // request, checked against the key exported afterwards.
    ByteString reply = channel->Exchange(WithData(HexBytes("E0 46 C0 06"), HexBytes("00 10 82") + request));
    ASSERT_EQ(StatusOf(reply), 0x9000);
    EXPECT_TRUE(RsaVerifiesDigest(RsaPublic(*channel, 6), "SHA256", Digest("SHA256", request), DataOf(reply)));

    // P1 40 with kid 07. The request is signed by SM2 with on-token hashing, so it verifies as a
    // message with the default user ID.
    reply = channel->Exchange(WithData(HexBytes("E0 46 40 07"), HexBytes("00 84 06") + request));
    ASSERT_EQ(StatusOf(reply), 0x9000);
    EXPECT_TRUE(Sm2VerifiesMessage(Sm2Public(*channel, 7), request, DataOf(reply)));

    // The extended length 00 00 03 covers only the three key bytes. With no request the reply is
    // bare 90 00, and the second identical command finds slot 08 taken.
    EXPECT_EQ(channel->Exchange(HexBytes("E0 46 40 08 00 00 03 00 20 82")), kOk) << "no request, no answer";
    EXPECT_EQ(channel->Exchange(HexBytes("E0 46 40 08 00 00 03 00 20 82")), HexBytes("64 01"));
}

TEST_F(KeyPairs, VerificationAnswers9000OrRestoresTheBlock)
{
    auto channel = LoggedIn();
    ASSERT_EQ(Generate(*channel, 1, 0x10), kOk);
    ASSERT_EQ(Generate(*channel, 2, 0x84), kOk);
    ByteString digest = Digest("SHA256", Ascii("to be verified"));
    ByteString signature = DataOf(SignHash(*channel, 1, 0x22, digest));
    ASSERT_EQ(signature.size(), 128u);

    auto verify = [&](unsigned char kid, const ByteString& hash, const ByteString& sig) {
        // Verification is three commands: a set-up with 81 B6 for kid, the hash with 90 20, and
        // then the signature with 00 A8, whose reply is the result.
        EXPECT_EQ(channel->Exchange(HexBytes("E0 22 81 B6 03") + ByteString{kid, 0x00, 0x00}), kOk);
        EXPECT_EQ(channel->Exchange(WithData(HexBytes("E0 2A 90 20"), hash)), kOk);
        return channel->Exchange(WithData(HexBytes("E0 2A 00 A8"), sig));
    };
    EXPECT_EQ(verify(1, digest, signature), kOk);
    ByteString other = digest;
    other[0] ^= 1;
    // Changing one bit of the hash makes verification answer 6A 80.
    EXPECT_EQ(verify(1, other, signature), HexBytes("6A 80"));
    // The template of 35 zero bytes asks for the block restored from the signature.
    ByteString restored = verify(1, ByteString(35, 0x00), signature);
    // 93 02 comes with the 128-byte block the signature restores.
    ASSERT_EQ(StatusOf(restored), 0x9302);
    ByteString block = DataOf(restored);
    ASSERT_EQ(block.size(), 128u);
    EXPECT_EQ(ByteString(block.begin(), block.begin() + 2), HexBytes("00 01"));
    // std::find takes the first zero after the two leading bytes as the separator. Everything
    // after it must be the SHA-256 DigestInfo followed by the digest.
    auto zero = std::find(block.begin() + 2, block.end(), 0x00);
    ASSERT_NE(zero, block.end());
    EXPECT_EQ(ByteString(zero + 1, block.end()),
              HexBytes("30 31 30 0D 06 09 60 86 48 01 65 03 04 02 01 05 00 04 20") + digest);

    ByteString sm2Digest = Digest("SM3", Ascii("curve"));
    ByteString sm2Signature = DataOf(SignHash(*channel, 2, 0x06, sm2Digest));
    EXPECT_EQ(verify(2, sm2Digest, sm2Signature), kOk);
    // Changing one bit of the 64-byte SM2 signature also answers 6A 80.
    sm2Signature[10] ^= 1;
    EXPECT_EQ(verify(2, sm2Digest, sm2Signature), HexBytes("6A 80"));
}

TEST_F(KeyPairs, DecryptsWhatTheHostEncrypted)
{
    auto channel = LoggedIn();
    ASSERT_EQ(Generate(*channel, 1, 0x10), kOk);
    ASSERT_EQ(Generate(*channel, 2, 0x20), kOk);
    ASSERT_EQ(Generate(*channel, 3, 0x84), kOk);
    ByteString secret = Ascii("session key 0123456789abcdef");

    for (unsigned char kid : {1, 2}) {
        SCOPED_TRACE(int(kid));
        ByteString cipher = Encrypt(RsaPublic(*channel, kid), secret);
        ASSERT_EQ(channel->Exchange(HexBytes("E0 22 41 B8 03") + ByteString{kid, 0x00, 0x00}), kOk);
        // Decryption returns the plain text followed by 90 00.
        EXPECT_EQ(channel->Exchange(WithData(HexBytes("E0 2A 80 86"), cipher)), secret + kOk);
        // The token's own encryption decrypts too; the plain text goes after a 00.
        ASSERT_EQ(channel->Exchange(HexBytes("E0 22 81 B8 03") + ByteString{kid, 0x00, 0x00}), kOk);
        // Encrypting with the token's public half gives a block as long as the modulus, 128 or 256
        // bytes.
        ByteString own = channel->Exchange(WithData(HexBytes("E0 2A 86 80"), ByteString{0x00} + secret));
        ASSERT_EQ(StatusOf(own), 0x9000);
        EXPECT_EQ(DataOf(own).size(), kid == 1 ? 128u : 256u);
        ASSERT_EQ(channel->Exchange(HexBytes("E0 22 41 B8 03") + ByteString{kid, 0x00, 0x00}), kOk);
        EXPECT_EQ(channel->Exchange(WithData(HexBytes("E0 2A 80 86"), DataOf(own))), secret + kOk);
        cipher[5] ^= 1;
        // No new set-up precedes this decrypt. The one from just above is still in force, so a
        // damaged block answers 6A 80 rather than 69 85.
        EXPECT_EQ(channel->Exchange(WithData(HexBytes("E0 2A 80 86"), cipher)), HexBytes("6A 80"));
    }

    // SM2: C1 (04 X Y) || C2 || C3, with 2-byte lengths.
    ByteString big = RandomBytes(400);
    ByteString cipher = Sm2Encrypt(Sm2Public(*channel, 3), big);
    ASSERT_EQ(channel->Exchange(HexBytes("E0 22 41 B8 03 03 00 00")), kOk);
    // The extended length 00 01 F1 is 497 = 65 + 400 + 32, the size of Sm2Encrypt's output for 400
    // bytes.
    EXPECT_EQ(channel->Exchange(HexBytes("E0 2A 80 86 00 01 F1") + cipher), big + kOk);
    ASSERT_EQ(channel->Exchange(HexBytes("E0 22 81 B8 03 03 00 00")), kOk);
    // 00 01 91 is 401, the leading 00 plus the 400 bytes. The result is 65 + 400 + 32 = 497 bytes
    // long.
    ByteString own = channel->Exchange(HexBytes("E0 2A 86 80 00 01 91 00") + big);
    ASSERT_EQ(StatusOf(own), 0x9000);
    EXPECT_EQ(DataOf(own).size(), 65u + 400 + 32);
    ASSERT_EQ(channel->Exchange(HexBytes("E0 22 41 B8 03 03 00 00")), kOk);
    EXPECT_EQ(channel->Exchange(WithData(HexBytes("E0 2A 80 86"), DataOf(own))), big + kOk);
    cipher.back() ^= 1; // C3 no longer matches
    EXPECT_EQ(channel->Exchange(WithData(HexBytes("E0 2A 80 86"), cipher)), HexBytes("6A 80"));
}

TEST_F(KeyPairs, ImportedKeysSignForTheirOwner)
{
    auto channel = LoggedIn();
    // An RSA pair by its primes (e = 65537), made here.
    std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> gen(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr),
                                                               EVP_PKEY_CTX_free);
    EVP_PKEY* raw = nullptr;
    ASSERT_TRUE(gen && EVP_PKEY_keygen_init(gen.get()) == 1 &&
                EVP_PKEY_CTX_set_rsa_keygen_bits(gen.get(), 1024) == 1 && EVP_PKEY_generate(gen.get(), &raw) == 1);
    PublicKey rsa(raw, EVP_PKEY_free);
    // Reads one key parameter as big-endian bytes. With size given, BN_bn2binpad pads on the left
    // with zeros to that width, so a short SM2 scalar still fills 32 bytes.
    auto number = [](EVP_PKEY* key, const char* name, int size = 0) {
        BIGNUM* bn = nullptr;
        EVP_PKEY_get_bn_param(key, name, &bn);
        ByteString out(size ? size_t(size) : size_t(BN_num_bytes(bn)));
        BN_bn2binpad(bn, out.data(), int(out.size()));
        BN_free(bn);
        return out;
    };
    // Puts a two-byte big-endian length in front of b; a 64-byte prime becomes 00 40 followed by
    // the prime.
    auto part = [](const ByteString& b) {
        return ByteString{static_cast<unsigned char>(b.size() >> 8), static_cast<unsigned char>(b.size())} + b;
    };
    ByteString p = number(raw, OSSL_PKEY_PARAM_RSA_FACTOR1), q = number(raw, OSSL_PKEY_PARAM_RSA_FACTOR2);
    ByteString body = HexBytes("00 00") + part(p) + part(q);
    // P1 81 with kid 09 imports by the primes. A second import into the same slot answers 64 01,
    // and the same prime given twice (kid 0A) answers 6A 80.
    EXPECT_EQ(channel->Exchange(WithData(HexBytes("E0 49 81 09"), body)), kOk);
    EXPECT_EQ(channel->Exchange(WithData(HexBytes("E0 49 81 09"), body)), HexBytes("64 01"));
    EXPECT_EQ(channel->Exchange(WithData(HexBytes("E0 49 81 0A"), HexBytes("00 00") + part(p) + part(p))),
              HexBytes("6A 80"));
    ByteString digest = Digest("SHA1", Ascii("imported"));
    ByteString reply = SignHash(*channel, 9, 0x20, digest);
    ASSERT_EQ(StatusOf(reply), 0x9000);
    EXPECT_TRUE(RsaVerifiesDigest(rsa, "SHA1", digest, DataOf(reply)));
    // The modulus exported from slot 9 must equal OpenSSL's n, so the token rebuilt n as p·q.
    EXPECT_EQ(DataOf(Export(*channel, 0x01, 9)), number(raw, OSSL_PKEY_PARAM_RSA_N));

    // An SM2 pair: X, Y, d in three parts, and d alone in the TLV form.
    for (int form = 0; form < 2; ++form) {
        SCOPED_TRACE(form);
        std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> sm2gen(
            EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr), EVP_PKEY_CTX_free);
        EVP_PKEY* sm2raw = nullptr;
        ASSERT_TRUE(sm2gen && EVP_PKEY_keygen_init(sm2gen.get()) == 1 && EVP_PKEY_generate(sm2gen.get(), &sm2raw) == 1);
        PublicKey sm2(sm2raw, EVP_PKEY_free);
        // Padded to 32 bytes so the fixed TLV length 00 20 in form 1 stays right.
        ByteString d = number(sm2raw, OSSL_PKEY_PARAM_PRIV_KEY, 32);
        ByteString point(65);
        size_t length = 0;
        ASSERT_EQ(EVP_PKEY_get_octet_string_param(sm2raw, OSSL_PKEY_PARAM_PUB_KEY, point.data(), 65, &length), 1);
        unsigned char kid = static_cast<unsigned char>(11 + form);
        // Form 0 sends X (point bytes 1–32), Y (bytes 33–64) and d, each with a length prefix.
        // Form 1 sends only d as tag 04, length 00 20, and the extended length 00 00 25 = 37 is
        // the five header bytes plus 32.
        ByteString command =
            form == 0 ? WithData(HexBytes("E0 49 01") + ByteString{kid},
                                 HexBytes("00 00") + part(ByteString(point.begin() + 1, point.begin() + 33)) +
                                     part(ByteString(point.begin() + 33, point.end())) + part(d))
                      : HexBytes("E0 48 00 00 00 00 25") + ByteString{kid, 0x84, 0x04, 0x00, 0x20} + d;
        ASSERT_EQ(channel->Exchange(command), kOk);
        // In both forms the token must hold the same 65-byte point OpenSSL gives, so in form 1 it
        // derived the point from d.
        EXPECT_EQ(DataOf(Export(*channel, 0x01, kid)), point);
        ByteString e = Digest("SM3", Ascii("imported curve key"));
        reply = SignHash(*channel, kid, 0x06, e);
        ASSERT_EQ(StatusOf(reply), 0x9000);
        EXPECT_TRUE(Sm2VerifiesDigest(sm2, e, DataOf(reply)));
    }
    // A point that is not the private key's.
    ByteString d(32, 0x00);
    d[31] = 0x07;
    ByteString wrongPoint = HexBytes("04") + ByteString(64, 0x01);
    // 00 00 69 = 105 = 5 + 65 + 3 + 32: the point under tag 01 with length 00 41, then d under tag
    // 04. The point does not belong to d = 7, so the import answers 6A 80.
    EXPECT_EQ(channel->Exchange(HexBytes("E0 48 00 00 00 00 69") + ByteString{13, 0x84, 0x01, 0x00, 0x41} + wrongPoint +
                                HexBytes("04 00 20") + d),
              HexBytes("6A 80"));
}

// The answers of the wrapped import (E0 48 02), the re-wrapping (E0 22 41 E8,
// E0 2A C6 C0 00) and the RSA TLV import that the token core's own tests do
// not reach; the device signature keeps working on the shared instructions.
TEST_F(KeyPairs, WrappedAndTlvImportRefusals)
{
    DeviceServiceProcess::Channel plain(slot);
    ASSERT_EQ(Generate(plain, 1, 0x84), kOk);
    ASSERT_EQ(Generate(plain, 2, 0x10), kOk);
    ByteString wrapped = Sm2Encrypt(Sm2Public(plain, 1), RandomBytes(32));
    // The wrapped data is 65 + 32 + 32 = 129 bytes, so its length plus the unwrapping kid byte
    // (130) still fits the one-byte Lc. Slot 01's SM2 pair unwraps and the result goes to slot 05
    // in P2.
    ByteString import = HexBytes("E0 48 02 05") + ByteString{static_cast<unsigned char>(wrapped.size() + 1), 0x01} +
                        wrapped;
    // On plain, which never verified a PIN, both the unwrapping import and the re-wrap compute are
    // refused with 69 82, though the re-wrap set-up itself is accepted.
    EXPECT_EQ(plain.Exchange(import), HexBytes("69 82")) << "unwrapping uses a private key";
    ASSERT_EQ(plain.Exchange(HexBytes("E0 22 41 E8 03 02 20 00")), kOk);
    EXPECT_EQ(plain.Exchange(WithData(HexBytes("E0 2A C6 C0"), HexBytes("00 01") + wrapped)), HexBytes("69 82"));

    auto channel = LoggedIn();
    struct Case {
        const char* what;
        ByteString command;
        ByteString answer;
    };
    const ByteString d = RandomBytes(32);
    auto tlv = [](unsigned char kid, unsigned char a, const ByteString& tlvs) {
        return WithData(HexBytes("E0 48 00 00"), ByteString{kid, a} + tlvs);
    };
    const Case cases[] = {
        {"unwrapping key slot empty", HexBytes("E0 48 02 05") + ByteString{static_cast<unsigned char>(wrapped.size() + 1), 0x09} + wrapped,
         HexBytes("6A 88")},
        {"data that does not unwrap", HexBytes("E0 48 02 05 05 01 01 02 03 04"), HexBytes("6A 80")},
        {"unwrapped with the wrong pair", HexBytes("E0 48 02 05") + ByteString{static_cast<unsigned char>(wrapped.size() + 1), 0x02} + wrapped,
         HexBytes("6A 80")},
        {"target slot taken", HexBytes("E0 48 02 02") + ByteString{static_cast<unsigned char>(wrapped.size() + 1), 0x01} + wrapped,
         HexBytes("64 01")},
        {"re-wrap for an empty slot", HexBytes("E0 22 41 E8 03 09 20 00"), HexBytes("6A 88")},
        {"re-wrap set-up of another form", HexBytes("E0 22 41 E8 03 02 21 00"), HexBytes("6A 80")},
        {"re-wrap without its set-up: a device signature of mode 00",
         WithData(HexBytes("E0 2A C6 C0"), HexBytes("00 01") + wrapped), HexBytes("6A 80")},
        {"TLV of an unknown kind", tlv(6, 0x30, HexBytes("04 00 20") + d), HexBytes("6A 81")},
        {"RSA TLV without q", tlv(6, 0x10, HexBytes("02 00 03 01 00 01 04 00 02 AA BB")), HexBytes("6A 80")},
        {"RSA TLV with a tag twice", tlv(6, 0x10, HexBytes("02 00 01 03 02 00 01 03")), HexBytes("6A 80")},
        {"SM2 TLV with an RSA tag", tlv(6, 0x84, HexBytes("02 00 01 03 04 00 20") + d), HexBytes("6A 80")},
    };
    // The cases run in order on the logged-in channel. None of them fills slot 05 or 06, so the
    // import after the loop can still succeed.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(channel->Exchange(c.command), c.answer);
    }

    // The right pair unwraps d alone; a re-wrap answers data for the chosen pair.
    ASSERT_EQ(channel->Exchange(import), kOk);
    ASSERT_EQ(channel->Exchange(HexBytes("E0 22 41 E8 03 02 20 00")), kOk);
    ByteString rewrapped = channel->Exchange(WithData(HexBytes("E0 2A C6 C0"), HexBytes("00 01") + wrapped));
    ASSERT_EQ(StatusOf(rewrapped), 0x9000);
    // Re-wrapping for RSA slot 02 gives a block of its 128-byte modulus, which the next decrypt on
    // that slot opens.
    EXPECT_EQ(DataOf(rewrapped).size(), 128u);
    ASSERT_EQ(channel->Exchange(HexBytes("E0 22 41 B8 03 02 00 00")), kOk);
    EXPECT_EQ(channel->Exchange(WithData(HexBytes("E0 2A 80 86"), DataOf(rewrapped))), RandomBytes(32) + kOk);

    // The device signature still answers on the same instructions.
    ASSERT_EQ(channel->Exchange(HexBytes("E0 22 41 E8 03 1C 20 00")), kOk);
    ByteString signature = channel->Exchange(WithData(HexBytes("E0 2A C6 C0"), HexBytes("02 00 22") + Ascii("data")));
    EXPECT_EQ(StatusOf(signature), 0x9000);
    EXPECT_EQ(DataOf(signature).size(), 128u);
}

TEST_F(KeyPairs, RandomBytesAreFreshEachTime)
{
    DeviceServiceProcess::Channel channel(slot);
    std::set<ByteString> seen;
    for (int i = 0; i < 20; ++i) {
        // Asks for 8 bytes without any PIN. The reply is 8 data bytes plus status, 10 in all.
        ByteString reply = channel.Exchange(HexBytes("00 84 00 00 08"));
        ASSERT_EQ(StatusOf(reply), 0x9000);
        ASSERT_EQ(reply.size(), 10u);
        seen.insert(DataOf(reply));
    }
    // A set keeps only distinct values, so 20 entries means no two answers repeated.
    EXPECT_EQ(seen.size(), 20u);
}

TEST_F(KeyPairs, SymmetricEngineIsSm4)
{
    DeviceServiceProcess::Channel channel(slot);
    ByteString key = HexBytes("01 23 45 67 89 AB CD EF FE DC BA 98 76 54 32 10");
    ByteString iv = RandomBytes(16);
    ByteString data = RandomBytes(80); // two 32-byte blocks, then 16... sent as 32 (P1 2), 48 (P1 3)
    // The published SM4 example: key and plain text 0123...3210.
    ASSERT_EQ(channel.Exchange(HexBytes("00 8A 01 03 20") + key + ByteString(16, 0)), kOk);
    EXPECT_EQ(channel.Exchange(HexBytes("00 8A 03 03 10") + key),
              HexBytes("68 1E DF 34 D2 06 96 5E 86 B3 E9 4F 53 6E 42 46 90 00"));

    struct Case {
        unsigned char a;
        bool cbc, encrypt;
    } cases[] = {{0x03, false, true}, {0x13, false, false}, {0x83, true, true}, {0x93, true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.a));
        // CBC set-ups add the 16-byte IV after the zeros, which raises Lc from 0x20 to 0x30.
        ByteString setUp = c.cbc ? HexBytes("00 8A 01") + ByteString{c.a, 0x30} + key + ByteString(16, 0) + iv
                                 : HexBytes("00 8A 01") + ByteString{c.a, 0x20} + key + ByteString(16, 0);
        ASSERT_EQ(channel.Exchange(setUp), kOk);
        for (int round = 0; round < 2; ++round) { // the chain starts over after the final block
            ByteString first = channel.Exchange(HexBytes("00 8A 02") + ByteString{c.a, 0x20} +
                                                ByteString(data.begin(), data.begin() + 32));
            ByteString last = channel.Exchange(HexBytes("00 8A 03") + ByteString{c.a, 0x30} +
                                               ByteString(data.begin() + 32, data.end()));
            ASSERT_EQ(StatusOf(first), 0x9000);
            ASSERT_EQ(StatusOf(last), 0x9000);
            // The two outputs joined must equal the host's SM4 over all 80 bytes.
            EXPECT_EQ(DataOf(first) + DataOf(last), Sm4(c.cbc, c.encrypt, key, iv, data));
        }
    }
    // A final block of 17 bytes is not a multiple of 16 and answers 67 00. A 16-byte middle block
    // is refused the same way, though the 32-byte one above is taken.
    EXPECT_EQ(channel.Exchange(HexBytes("00 8A 03 03 11") + ByteString(17, 0)), HexBytes("67 00"));
    EXPECT_EQ(channel.Exchange(HexBytes("00 8A 02 03 10") + ByteString(16, 0)), HexBytes("67 00"));
    DeviceServiceProcess::Channel fresh(slot);
    // The key set up on channel does not carry over to fresh, a new connection, which answers 69
    // 85.
    EXPECT_EQ(fresh.Exchange(HexBytes("00 8A 03 03 10") + ByteString(16, 0)), HexBytes("69 85")) << "no key set up";
}

} // namespace
