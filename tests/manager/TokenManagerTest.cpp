// TokenManager against the real device service: tokens coming and going
// reach the receiver as events, display strings and key messages come from
// the device records, certificates are read through the PKCS#11 provider,
// and PIN verification goes to the (stand-in) PIN pad daemon.
#include "TokenManager.h"
#include "DeviceRecordFields.h"
#include "DeviceServiceProcess.h"
#include "KavixToken.h"
#include "P11Inter.h"
#include "SystemPaths.h"
#include "TokenContents.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <vector>

namespace {

using manager_test::kFactoryPin;

// Stands in for the window as TokenManager's receiver: it keeps the type of each custom event it
// gets, in arrival order, and the tests wait on and count these.
class EventRecorder : public QObject {
public:
    QList<int> types;

protected:
    // Qt routes events of user-defined types here, so device and certificate change events land in
    // types; clearing types between steps keeps each step's events apart.
    void customEvent(QEvent* event) override { types.append(int(event->type())); }
};

// Pumps the event queue in slices of up to 20 ms until done holds or ms runs out, then checks once
// more so a condition met in the last slice still counts; events posted to the receiver only
// arrive through this pumping.
bool WaitFor(const std::function<bool()>& done, int ms = 3000)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (done())
            return true;
    }
    return done();
}

class TokenManagerOnService : public ::testing::Test {
protected:
    // Runs after the service member is constructed. Sets MPHVX_PINPAD_DAEMON to the fixture daemon
    // in the application directory and rewrites its settings file with the factory PIN, undoing
    // any PIN a previous test left there.
    void SetUp() override
    {
        const std::string fixture = std::string(ZEL::Paths::kAppDir) + "pinpad-fixture-daemon";
        setenv("MPHVX_PINPAD_DAEMON", fixture.c_str(), 1);
        std::ofstream("/tmp/.pinpad-fixture") << "poll_ms=20\npin=" << kFactoryPin << "\n";
    }

    test::DeviceServiceProcess service;
};

TEST_F(TokenManagerOnService, TokensComingAndGoing)
{
    EventRecorder receiver;
    TokenManager manager(&receiver);
    int successes = 0;
    QObject::connect(&manager, &TokenManager::managerTokenInitSuccess, [&] { ++successes; });
    // Initialisation must succeed exactly once before any list is read; the connected lambda
    // counts the signal.
    manager.initTokenContext();
    ASSERT_EQ(successes, 1);

    // No token: nothing listed, every action on the empty selection finds no slot.
    EXPECT_EQ(manager.refreshTokenList(), 0);
    EXPECT_TRUE(manager.slotList().isEmpty());
    EXPECT_TRUE(manager.getTokenComboInfos().isEmpty());
    // Unknown combo text maps to -1; the same value is expected after a token leaves.
    EXPECT_EQ(manager.getKeySlotIDFromComboInfo(QString()), -1);
    EXPECT_TRUE(manager.getCertificateList(QString()).isEmpty());
    uint32_t err = 0;
    // With no slot to verify against, the call fails and still writes a nonzero error code.
    EXPECT_FALSE(manager.onVerifyKeyPassword(QString(), &err));
    EXPECT_NE(err, 0u);
    EXPECT_FALSE(manager.onChangeKeyName(-1));

    // Two tokens arrive: a label with trailing blanks, and one of 32 bytes without NUL.
    const uint32_t first = service.Provision({"label=Alpha   ", "serial=SN00000000000001"});
    // Exactly 32 characters, filling the label with no room for a terminator; the combo text must
    // still carry all 32, as checked below.
    const char fullLabel[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";
    const uint32_t second = service.Provision({std::string("label=") + fullLabel, "serial=SN00000000000002"});
    // Each arrival posts one change event, so two events mean both tokens were seen; the
    // one-second limit is part of what is tested.
    ASSERT_TRUE(WaitFor([&] { return receiver.types.count(TokenManager::kDeviceChangeEvent) >= 2; }, 1000))
        << "both arrivals within a second";
    EXPECT_EQ(manager.slotList().size(), 2);
    QStringList names = manager.getTokenComboInfos();
    ASSERT_EQ(names.size(), 2);
    // Combo text is "SN:<serial> LABEL:<label>"; the trailing blanks of "Alpha   " are gone,
    // giving "SN:SN00000000000001 LABEL:Alpha".
    EXPECT_TRUE(names.contains(QStringLiteral("SN:SN00000000000001 LABEL:Alpha")));
    EXPECT_TRUE(names.contains(QStringLiteral("SN:SN00000000000002 LABEL:") + QLatin1String(fullLabel)));
    // Combo text and slot id map both ways.
    EXPECT_EQ(manager.getKeySlotIDFromComboInfo(QStringLiteral("SN:SN00000000000001 LABEL:Alpha")), int(first));
    EXPECT_EQ(manager.getComboInfoFromID(int(second)),
              QStringLiteral("SN:SN00000000000002 LABEL:") + QLatin1String(fullLabel));

    // Name, serial, capacity and retry count come from the device record as display strings, the
    // capacity with its unit appended.
    const TokenManager::KeyMessage message =
        manager.getKeyMessageFromComboInfo(QStringLiteral("SN:SN00000000000001 LABEL:Alpha"));
    EXPECT_EQ(message.name, QStringLiteral("Alpha"));
    EXPECT_EQ(message.serial, QStringLiteral("SN00000000000001"));
    EXPECT_EQ(message.capacity, QStringLiteral("65536 (bytes)"));
    EXPECT_EQ(message.retryCount, QStringLiteral("6"));

    // The second one leaves, then comes back.
    receiver.types.clear();
    service.Unplug(second);
    // Only one event is awaited and the list is read right after, so the test expects the list to
    // be up to date once the event arrives.
    ASSERT_TRUE(WaitFor([&] { return receiver.types.contains(TokenManager::kDeviceChangeEvent); }, 1000));
    names = manager.getTokenComboInfos();
    EXPECT_EQ(names, QStringList{QStringLiteral("SN:SN00000000000001 LABEL:Alpha")});
    EXPECT_EQ(
        manager.getKeySlotIDFromComboInfo(QStringLiteral("SN:SN00000000000002 LABEL:") + QLatin1String(fullLabel)), -1);
    receiver.types.clear();
    // Plugging the same slot back in brings the count to two again.
    service.Plug(second);
    ASSERT_TRUE(WaitFor([&] { return receiver.types.contains(TokenManager::kDeviceChangeEvent); }, 1000));
    EXPECT_EQ(manager.getTokenComboInfos().size(), 2);
}

TEST_F(TokenManagerOnService, CertificatesOfAToken)
{
    const uint32_t slot = service.Provision({"label=Certs", "serial=SN00000000000003"});
    // The containers are written before the manager starts, so the first refresh sees them.
    manager_test::PutContainers(slot);

    EventRecorder receiver;
    TokenManager manager(&receiver);
    manager.initTokenContext();
    manager.refreshTokenList();
    const QStringList names = manager.getTokenComboInfos();
    ASSERT_EQ(names.size(), 1);
    const QList<CertificateItem*> items = manager.getCertificateList(names[0]);
    // Three items: two certificates and the pair without one, which getIsExist reports as false
    // and the filter below drops.
    ASSERT_EQ(items.size(), 3);
    QStringList shown;
    for (const CertificateItem* item : items) {
        if (item->getIsExist())
            shown << item->getContainerName() + QLatin1Char('/') + item->getSubject() + QLatin1Char('/') +
                         item->getIssuer() + QLatin1Char('/') + item->getSignatureAlgorithm();
    }
    shown.sort();
    EXPECT_EQ(shown, (QStringList{QStringLiteral("rsa-box/RSA Holder/Test Bank CA/SHA256"),
                                  QStringLiteral("sm2-box/SM2 Holder/Test Bank CA/SM2 Signing with SM3")}));
    // The existing count takes combo text, the missing count a slot id: 2 and 1 for the three
    // items above.
    EXPECT_EQ(manager.getExistCertCount(names[0]), 2);
    EXPECT_EQ(manager.getNoExistCertCount(int(slot)), 1);
    // Lookup is by container name; an unknown name gives a null pointer.
    ASSERT_NE(manager.getCertInfoFromCertName(QStringLiteral("rsa-box")), nullptr);
    EXPECT_EQ(manager.getCertInfoFromCertName(QStringLiteral("none")), nullptr);

    // The list is rebuilt, not appended to.
    EXPECT_EQ(manager.getCertificateList(names[0]).size(), 3);

    // A token pulled out: the list comes back empty, nothing crashes.
    service.Unplug(slot);
    // No refresh happens after the unplug; reading a token that is gone returns an empty list.
    EXPECT_TRUE(manager.getCertificateList(names[0]).isEmpty());
}

using manager_test::WriteWithPkcs11Tool;
using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

TEST_F(TokenManagerOnService, CertificatesWrittenByOtherToolsAreListed)
{
    // Skips instead of failing when pkcs11-tool is absent, unlike the window test, which asserts
    // on it.
    if (std::system("command -v pkcs11-tool >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "pkcs11-tool missing";
    const uint32_t slot = service.Provision({"label=Tools", "serial=SN00000000000004"});
    // The bank's containers next to certificates of other tools; the
    // containers' certificates are certificate objects too and show once.
    manager_test::PutContainers(slot);
    struct Written {
        KeyPtr key;
        const EVP_MD* digest;
        const char* holder;
    };
    // Four keys of different algorithms, sizes and digests, each written as a bare certificate
    // labelled with its holder; the keys stay alive so the bare token below can reuse the first.
    Written written[] = {
        {KeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048)), &EVP_PKEY_free), EVP_sha256(), "RSA2048 Holder"},
        {KeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"), &EVP_PKEY_free), EVP_sm3(), "SM2 Tool Holder"},
        {KeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(1024)), &EVP_PKEY_free), EVP_sha1(), "RSA1024 Holder"},
        {KeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), &EVP_PKEY_free), EVP_sha256(), "ECDSA Holder"},
    };
    for (const Written& w : written)
        ASSERT_TRUE(WriteWithPkcs11Tool(slot, manager_test::SelfSigned(w.key.get(), w.holder, "Tool CA", w.digest),
                                        w.holder))
            << w.holder;

    EventRecorder receiver;
    TokenManager manager(&receiver);
    manager.initTokenContext();
    manager.refreshTokenList();
    const QString name = manager.getTokenComboInfos().value(0);
    QStringList shown;
    for (const CertificateItem* item : manager.getCertificateList(name)) {
        if (item->getIsExist())
            shown << item->getSubject() + QLatin1Char('/') + item->getIssuer() + QLatin1Char('/') +
                         item->getKeyType() + QLatin1Char('/') + item->getUsage() + QLatin1Char('/') +
                         item->getSignatureAlgorithm() + QLatin1Char('/') + item->getStartTime().left(4);
    }
    shown.sort();
    // Six rows, not eight: the two container certificates appear once even though they are
    // certificate objects too. Only container certificates have a usage; tool-written ones leave
    // it empty, and the key type follows the certificate's key, such as ECC-256 for the P-256 key.
    EXPECT_EQ(shown, (QStringList{
                         QStringLiteral("ECDSA Holder/Tool CA/ECC-256//SHA256/2024"),
                         QStringLiteral("RSA Holder/Test Bank CA/RSA-1024/签名证书/SHA256/2024"),
                         QStringLiteral("RSA1024 Holder/Tool CA/RSA-1024//SHA1/2024"),
                         QStringLiteral("RSA2048 Holder/Tool CA/RSA-2048//SHA256/2024"),
                         QStringLiteral("SM2 Holder/Test Bank CA/SM2/加密证书/SM2 Signing with SM3/2024"),
                         QStringLiteral("SM2 Tool Holder/Tool CA/SM2//SM2 Signing with SM3/2024"),
                     }));

    // A token with no container at all still lists its certificates.
    const uint32_t bare = service.Provision({"label=Bare", "serial=SN00000000000005"});
    ASSERT_TRUE(WriteWithPkcs11Tool(
        bare, manager_test::SelfSigned(written[0].key.get(), "Only Holder", "Tool CA", EVP_sha256()), "only"));
    manager.refreshTokenList();
    QString bareName;
    for (const QString& text : manager.getTokenComboInfos())
        bareName = text.contains(QLatin1String("Bare")) ? text : bareName;
    const QList<CertificateItem*> items = manager.getCertificateList(bareName);
    ASSERT_EQ(items.size(), 1);
    // A certificate outside any container is marked standalone and is still counted as existing.
    EXPECT_TRUE(items[0]->isStandalone());
    EXPECT_EQ(items[0]->getSubject(), QStringLiteral("Only Holder"));
    EXPECT_EQ(manager.getExistCertCount(bareName), 1);
}

// Another process changes the token's certificates without any event: the
// manager notices by the token's status time within 2 s, and an unchanged
// token is not reported (so never read again).
TEST_F(TokenManagerOnService, ChangesByAnotherProcessAreNoticed)
{
    if (std::system("command -v pkcs11-tool >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "pkcs11-tool missing";
    const uint32_t slot = service.Provision({"label=Watched", "serial=SN00000000000006"});
    EventRecorder receiver;
    TokenManager manager(&receiver);
    manager.initTokenContext();
    manager.refreshTokenList();
    const QString name = manager.getTokenComboInfos().value(0);
    EXPECT_TRUE(manager.getCertificateList(name).isEmpty());

    // Quiet token: no change reported.
    WaitFor([] { return false; }, 1500);
    EXPECT_EQ(receiver.types.count(TokenManager::kCertificateChangeEvent), 0);

    KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048)), &EVP_PKEY_free);
    QElapsedTimer timer;
    timer.start();
    ASSERT_TRUE(WriteWithPkcs11Tool(slot, manager_test::SelfSigned(key.get(), "Elsewhere", "Tool CA", EVP_sha256()),
                                    "elsewhere"));
    // Timed after pkcs11-tool exits, so the printed delay excludes the tool's own run time.
    const qint64 written = timer.elapsed();
    ASSERT_TRUE(WaitFor([&] { return receiver.types.contains(TokenManager::kCertificateChangeEvent); }, 2000))
        << "noticed " << timer.elapsed() - written << " ms after the write";
    std::printf("change noticed %lld ms after the write\n", static_cast<long long>(timer.elapsed() - written));
    // The manager records which slot changed, for the receiver to query after the event.
    EXPECT_EQ(manager.getCertChangeSlotID(), int(slot));
    const QList<CertificateItem*> items = manager.getCertificateList(name);
    ASSERT_EQ(items.size(), 1);
    EXPECT_EQ(items[0]->getSubject(), QStringLiteral("Elsewhere"));

    // A second change is noticed the same way (the provider refuses to
    // destroy certificate objects, so the other process adds one more).
    receiver.types.clear();
    ASSERT_TRUE(WriteWithPkcs11Tool(slot, manager_test::SelfSigned(key.get(), "Second", "Tool CA", EVP_sha256()),
                                    "second"));
    ASSERT_TRUE(WaitFor([&] { return receiver.types.contains(TokenManager::kCertificateChangeEvent); }, 2000));
    EXPECT_EQ(manager.getCertificateList(name).size(), 2);
}

TEST_F(TokenManagerOnService, VerifyReplacesTheFactoryPinFirst)
{
    // No serial is given; the token is found by taking the first combo text.
    const uint32_t slot = service.Provision({"label=Pins"});
    EventRecorder receiver;
    TokenManager manager(&receiver);
    manager.initTokenContext();
    manager.refreshTokenList();
    const QString name = manager.getTokenComboInfos().value(0);
    ASSERT_FALSE(name.isEmpty());

    // The factory PIN is still set: the PIN pad is first asked to replace it,
    // which the stand-in daemon refuses, and the verification never runs.
    uint32_t err = 0;
    EXPECT_FALSE(manager.onVerifyKeyPassword(name, &err));
    // This specific code tells the refusal apart from the wrong PIN below, which only has to be
    // nonzero.
    EXPECT_EQ(err, 0xE011FFFFu);

    // With a PIN of the user's own the verification goes to the daemon.
    const char newPin[] = "Kx7mQ2pw";
    // The PIN is changed directly through the token library, old and new PIN both 8 bytes; 0 is
    // success.
    ASSERT_EQ(KavixT_ChangePin(slot, 2, reinterpret_cast<const unsigned char*>(kFactoryPin), 8,
                               reinterpret_cast<const unsigned char*>(newPin), 8),
              0);
    std::ofstream("/tmp/.pinpad-fixture") << "poll_ms=20\npin=" << newPin << "\n";
    EXPECT_TRUE(manager.onVerifyKeyPassword(name, &err)) << std::hex << err;
    std::ofstream("/tmp/.pinpad-fixture") << "poll_ms=20\npin=Wrong123\n";
    EXPECT_FALSE(manager.onVerifyKeyPassword(name, &err));
    EXPECT_NE(err, 0u);
    std::ofstream("/tmp/.pinpad-fixture") << "poll_ms=20\nbusy=1\n";
    EXPECT_FALSE(manager.onVerifyKeyPassword(name, &err));
    // busy=1 makes the daemon report busy, which must come back as its own code.
    EXPECT_EQ(err, 0xE011F004u);
}

} // namespace

int main(int argc, char** argv)
{
    // The application object must exist for the whole run: WaitFor pumps its event queue, and the
    // receiver's events are delivered through it.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
