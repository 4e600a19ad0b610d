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

class EventRecorder : public QObject {
public:
    QList<int> types;

protected:
    void customEvent(QEvent* event) override { types.append(int(event->type())); }
};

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
    manager.initTokenContext();
    ASSERT_EQ(successes, 1);

    // No token: nothing listed, every action on the empty selection finds no slot.
    EXPECT_EQ(manager.refreshTokenList(), 0);
    EXPECT_TRUE(manager.slotList().isEmpty());
    EXPECT_TRUE(manager.getTokenComboInfos().isEmpty());
    EXPECT_EQ(manager.getKeySlotIDFromComboInfo(QString()), -1);
    EXPECT_TRUE(manager.getCertificateList(QString()).isEmpty());
    uint32_t err = 0;
    EXPECT_FALSE(manager.onVerifyKeyPassword(QString(), &err));
    EXPECT_NE(err, 0u);
    EXPECT_FALSE(manager.onChangeKeyName(-1));

    // Two tokens arrive: a label with trailing blanks, and one of 32 bytes without NUL.
    const uint32_t first = service.Provision({"label=Alpha   ", "serial=SN00000000000001"});
    const char fullLabel[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";
    const uint32_t second = service.Provision({std::string("label=") + fullLabel, "serial=SN00000000000002"});
    ASSERT_TRUE(WaitFor([&] { return receiver.types.count(TokenManager::kDeviceChangeEvent) >= 2; }, 1000))
        << "both arrivals within a second";
    EXPECT_EQ(manager.slotList().size(), 2);
    QStringList names = manager.getTokenComboInfos();
    ASSERT_EQ(names.size(), 2);
    EXPECT_TRUE(names.contains(QStringLiteral("SN:SN00000000000001 LABEL:Alpha")));
    EXPECT_TRUE(names.contains(QStringLiteral("SN:SN00000000000002 LABEL:") + QLatin1String(fullLabel)));
    EXPECT_EQ(manager.getKeySlotIDFromComboInfo(QStringLiteral("SN:SN00000000000001 LABEL:Alpha")), int(first));
    EXPECT_EQ(manager.getComboInfoFromID(int(second)),
              QStringLiteral("SN:SN00000000000002 LABEL:") + QLatin1String(fullLabel));

    const TokenManager::KeyMessage message =
        manager.getKeyMessageFromComboInfo(QStringLiteral("SN:SN00000000000001 LABEL:Alpha"));
    EXPECT_EQ(message.name, QStringLiteral("Alpha"));
    EXPECT_EQ(message.serial, QStringLiteral("SN00000000000001"));
    EXPECT_EQ(message.capacity, QStringLiteral("65536 (bytes)"));
    EXPECT_EQ(message.retryCount, QStringLiteral("6"));

    // The second one leaves, then comes back.
    receiver.types.clear();
    service.Unplug(second);
    ASSERT_TRUE(WaitFor([&] { return receiver.types.contains(TokenManager::kDeviceChangeEvent); }, 1000));
    names = manager.getTokenComboInfos();
    EXPECT_EQ(names, QStringList{QStringLiteral("SN:SN00000000000001 LABEL:Alpha")});
    EXPECT_EQ(
        manager.getKeySlotIDFromComboInfo(QStringLiteral("SN:SN00000000000002 LABEL:") + QLatin1String(fullLabel)), -1);
    receiver.types.clear();
    service.Plug(second);
    ASSERT_TRUE(WaitFor([&] { return receiver.types.contains(TokenManager::kDeviceChangeEvent); }, 1000));
    EXPECT_EQ(manager.getTokenComboInfos().size(), 2);
}

TEST_F(TokenManagerOnService, CertificatesOfAToken)
{
    const uint32_t slot = service.Provision({"label=Certs", "serial=SN00000000000003"});
    manager_test::PutContainers(slot);

    EventRecorder receiver;
    TokenManager manager(&receiver);
    manager.initTokenContext();
    manager.refreshTokenList();
    const QStringList names = manager.getTokenComboInfos();
    ASSERT_EQ(names.size(), 1);
    const QList<CertificateItem*> items = manager.getCertificateList(names[0]);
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
    EXPECT_EQ(manager.getExistCertCount(names[0]), 2);
    EXPECT_EQ(manager.getNoExistCertCount(int(slot)), 1);
    ASSERT_NE(manager.getCertInfoFromCertName(QStringLiteral("rsa-box")), nullptr);
    EXPECT_EQ(manager.getCertInfoFromCertName(QStringLiteral("none")), nullptr);

    // The list is rebuilt, not appended to.
    EXPECT_EQ(manager.getCertificateList(names[0]).size(), 3);

    // A token pulled out: the list comes back empty, nothing crashes.
    service.Unplug(slot);
    EXPECT_TRUE(manager.getCertificateList(names[0]).isEmpty());
}

TEST_F(TokenManagerOnService, VerifyReplacesTheFactoryPinFirst)
{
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
    EXPECT_EQ(err, 0xE011FFFFu);

    // With a PIN of the user's own the verification goes to the daemon.
    const char newPin[] = "Kx7mQ2pw";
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
    EXPECT_EQ(err, 0xE011F004u);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
