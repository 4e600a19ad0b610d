// The manager's window on a real X server (a private Xvfb with openbox):
// the token and its certificates are listed, the information and
// certificate dialogs show their details, a second token plugged in and
// pulled out updates the token box within a second, a token pulled out
// under an open dialog closes it, and the single-instance rule. Writes PNG
// screenshots of the window and both dialogs into $MPHVX_SCREENSHOTS.
#include "CertificateInfoDialog.h"
#include "DeviceServiceProcess.h"
#include "MainWidget.h"
#include "SingleInstance.h"
#include "TokenContents.h"
#include "ViewKeyMessageDlg.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QScreen>
#include <QTest>
#include <QTextCodec>
#include <QTimer>
#include <QTreeWidget>

#include <cstdlib>
#include <functional>

namespace {

bool WaitFor(const std::function<bool()>& done, int ms = 3000)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        if (done())
            return true;
        QTest::qWait(10);
    }
    return done();
}

// The window as the user sees it, frame included, from the screen.
void Screenshot(QWidget* window, const char* name)
{
    const char* dir = std::getenv("MPHVX_SCREENSHOTS");
    if (!dir)
        return;
    QDir().mkpath(QString::fromLocal8Bit(dir));
    QTest::qWait(300); // let the window manager draw the frame
    const QRect frame = window->frameGeometry();
    const QPixmap shot =
        QGuiApplication::primaryScreen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height());
    EXPECT_TRUE(shot.save(QString::fromLocal8Bit(dir) + QLatin1Char('/') + QLatin1String(name), "PNG")) << name;
}

// Once the window's dialog of this type is up: runs check(dialog), then closes it.
template <typename Dialog> void WhenDialogOpens(MainWidget& window, std::function<void(Dialog*)> check)
{
    auto* poll = new QTimer(&window);
    poll->setInterval(20);
    QObject::connect(poll, &QTimer::timeout, [&window, poll, check] {
        auto* dialog = qobject_cast<Dialog*>(window.openDialog());
        if (!dialog || !dialog->isVisible())
            return;
        poll->stop();
        poll->deleteLater();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(dialog));
        check(dialog);
        dialog->accept();
    });
    poll->start();
}

class ManagerWindow : public ::testing::Test {
protected:
    test::DeviceServiceProcess service;
};

TEST_F(ManagerWindow, ListsTokensCertificatesAndDialogs)
{
    // Token labels are GB18030 on the token.
    const QByteArray label = QTextCodec::codecForName("GB18030")->fromUnicode(QString::fromUtf8("工资卡 Token"));
    const uint32_t slot = service.Provision({"label=" + label.toStdString(), "serial=VT01234567890123"});
    manager_test::PutContainers(slot, "张三 (RSA)", "张三 (SM2)", "Orvane Bank Root CA");
    // A certificate the browser's tools wrote, outside any container, with a
    // holder name too long for its column.
    ASSERT_TRUE(manager_test::Pkcs11ToolPresent()) << "pkcs11-tool is needed";
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> clientKey(
        EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048)), &EVP_PKEY_free);
    ASSERT_TRUE(manager_test::WriteWithPkcs11Tool(
        slot,
        manager_test::SelfSigned(clientKey.get(), "张三 Online Banking Client Certificate 6222 0000 1234",
                                 "Orvane Online CA", EVP_sha256()),
        "Bank key"));

    MainWidget window;
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    const Ui_MainWidget& ui = window.form();
    const QString token = QStringLiteral("SN:VT01234567890123 LABEL:") + QString::fromUtf8("工资卡 Token");
    ASSERT_EQ(ui.keyComboBox->count(), 1);
    EXPECT_EQ(ui.keyComboBox->currentText(), token);
    EXPECT_TRUE(ui.verifyButton->isEnabled());
    EXPECT_FALSE(ui.viewCertButton->isEnabled());
    EXPECT_TRUE(ui.delCertButton->isHidden());
    EXPECT_TRUE(ui.cleanButton->isHidden());
    EXPECT_TRUE(ui.languageComboBox->isHidden());

    // Three present certificates; the key pair without one has no row.
    QTableWidget* table = ui.certificateTableWidget;
    ASSERT_EQ(table->rowCount(), 3);
    QStringList rows;
    for (int row = 0; row < table->rowCount(); ++row)
        rows << table->item(row, 0)->text() + QLatin1Char('|') + table->item(row, 1)->text() + QLatin1Char('|') +
                    table->item(row, 2)->text().left(4) + QLatin1Char('|') + table->item(row, 3)->text().left(4);
    rows.sort();
    EXPECT_EQ(rows, (QStringList{QString::fromUtf8("张三 (RSA)|Orvane Bank Root CA|2024|2034"),
                                 QString::fromUtf8("张三 (SM2)|Orvane Bank Root CA|2024|2034"),
                                 QString::fromUtf8("张三 Online Banking Client Certificate 6222 0000 "
                                                   "1234|Orvane Online CA|2024|2034")}));
    EXPECT_TRUE(table->isColumnHidden(6));
    // The usage tells the two pairs apart; the key type is shown beside it.
    QStringList kinds;
    for (int row = 0; row < table->rowCount(); ++row)
        kinds << table->item(row, 4)->text() + QLatin1Char('|') + table->item(row, 5)->text();
    kinds.sort();
    EXPECT_EQ(kinds, (QStringList{QStringLiteral("|RSA-2048"), QString::fromUtf8("加密证书|SM2"),
                                  QString::fromUtf8("签名证书|RSA-1024")}));
    // The long holder is cut short in its column; every column stays in view.
    EXPECT_LE(table->columnWidth(0), 150);
    EXPECT_LE(table->columnViewportPosition(5) + table->columnWidth(5), table->viewport()->width());
    table->selectRow(0);
    EXPECT_TRUE(ui.viewCertButton->isEnabled()) << "a selected certificate can be viewed";
    Screenshot(&window, "manager-main.png");

    // The information dialog.
    bool infoSeen = false;
    WhenDialogOpens<ViewKeyMessageDlg>(window, [&](ViewKeyMessageDlg* dialog) {
        infoSeen = true;
        EXPECT_EQ(dialog->findChild<QLabel*>(QStringLiteral("nameValue"))->text(), QString::fromUtf8("工资卡 Token"));
        EXPECT_EQ(dialog->findChild<QLabel*>(QStringLiteral("serialValue"))->text(),
                  QStringLiteral("VT01234567890123"));
        EXPECT_EQ(dialog->findChild<QLabel*>(QStringLiteral("capacityValue"))->text(), QStringLiteral("65536 (bytes)"));
        EXPECT_EQ(dialog->findChild<QLabel*>(QStringLiteral("retryValue"))->text(), QStringLiteral("6"));
        Screenshot(dialog, "manager-information.png");
    });
    QTest::mouseClick(ui.infoButton, Qt::LeftButton);
    EXPECT_TRUE(infoSeen);
    EXPECT_EQ(window.openDialog(), nullptr);

    // Selecting a certificate enables "view"; the certificate dialog shows its details.
    const QRect cell = table->visualRect(table->model()->index(0, 0));
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, cell.center());
    EXPECT_TRUE(ui.viewCertButton->isEnabled());
    QStringList fields;
    WhenDialogOpens<CertificateInfoDialog>(window, [&](CertificateInfoDialog* dialog) {
        QTreeWidget* tree = dialog->tree();
        for (int i = 0; i < tree->topLevelItemCount(); ++i)
            fields << tree->topLevelItem(i)->text(0) + QLatin1Char('=') + tree->topLevelItem(i)->text(1);
        Screenshot(dialog, "manager-certificate.png");
    });
    QTest::mouseClick(ui.viewCertButton, Qt::LeftButton);
    ASSERT_EQ(fields.size(), 6);
    EXPECT_TRUE(fields[0].startsWith(QString::fromUtf8("持有者=张三 (")));
    EXPECT_EQ(fields[1], QString::fromUtf8("颁发者=Orvane Bank Root CA"));
    EXPECT_TRUE(fields[2].startsWith(QString::fromUtf8("起始时间=2024-01-0")));
    EXPECT_TRUE(fields[4] == QString::fromUtf8("签名算法=SHA256") ||
                fields[4] == QString::fromUtf8("签名算法=SM2 Signing with SM3"))
        << fields[4].toStdString();
    EXPECT_EQ(fields[5], QString::fromUtf8("序列号=1234"));
}

TEST_F(ManagerWindow, SecondTokenComesAndGoesWithinASecond)
{
    const uint32_t first = service.Provision({"label=First", "serial=VT00000000000001"});
    MainWidget window;
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QComboBox* box = window.form().keyComboBox;
    ASSERT_EQ(box->count(), 1);

    QElapsedTimer timer;
    timer.start();
    const uint32_t second = service.Provision({"label=Second", "serial=VT00000000000002"});
    ASSERT_TRUE(WaitFor([&] { return box->count() == 2; }, 1000)) << "plugged: " << timer.elapsed() << " ms";
    std::printf("second token listed after %lld ms\n", static_cast<long long>(timer.elapsed()));
    EXPECT_EQ(box->currentText(), QStringLiteral("SN:VT00000000000001 LABEL:First")) << "the selection stays";

    timer.restart();
    service.Unplug(second);
    ASSERT_TRUE(WaitFor([&] { return box->count() == 1; }, 1000)) << "unplugged: " << timer.elapsed() << " ms";
    std::printf("second token gone after %lld ms\n", static_cast<long long>(timer.elapsed()));

    // The selected token pulled out under its open information dialog: the dialog closes.
    bool closedByEvent = false;
    QTimer::singleShot(0, [&] {
        QTimer* poll = new QTimer(&window);
        poll->setInterval(20);
        QObject::connect(poll, &QTimer::timeout, [&, poll] {
            if (window.openDialog() && window.openDialog()->isVisible()) {
                poll->stop();
                service.Unplug(first);
            }
        });
        poll->start();
    });
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [&] {
        if (window.openDialog())
            window.openDialog()->reject(); // not closed by the event: fail below
    });
    guard.start(3000);
    timer.restart();
    QTest::mouseClick(window.form().infoButton, Qt::LeftButton);
    closedByEvent = guard.isActive();
    EXPECT_TRUE(closedByEvent) << "the dialog stayed open";
    EXPECT_TRUE(window.form().statusLabel->text().contains(QString::fromUtf8("拔出")))
        << "the window says why the dialog closed";
    EXPECT_EQ(box->count(), 0);
    EXPECT_FALSE(window.form().verifyButton->isEnabled());
    EXPECT_EQ(window.form().certificateTableWidget->rowCount(), 0);
}

// The service started after the manager: the window says what it waits for,
// finds the service by itself and lists the token within 2 s; the same after
// the service is restarted under the open window.
TEST(ManagerWithoutService, FindsTheServiceStartedLateAndAfterARestart)
{
    test::DeviceServiceProcess service;
    service.Provision({"label=Late", "serial=VT00000000000009"});
    service.Stop();

    MainWidget window;
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    const Ui_MainWidget& ui = window.form();
    EXPECT_EQ(ui.keyComboBox->count(), 0);
    EXPECT_TRUE(ui.statusLabel->isVisible());
    EXPECT_TRUE(ui.statusLabel->text().startsWith(QString::fromUtf8("Token环境初始化失败")));
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr) << "no box in a corner of the screen";
    Screenshot(&window, "manager-waiting-for-service.png");

    QTest::qWait(3000);
    QElapsedTimer timer;
    timer.start();
    service.Start();
    ASSERT_TRUE(WaitFor([&] { return ui.keyComboBox->count() == 1; }, 2000))
        << "listed " << timer.elapsed() << " ms after the start";
    std::printf("token listed %lld ms after the service started\n", static_cast<long long>(timer.elapsed()));
    EXPECT_EQ(ui.keyComboBox->currentText(), QStringLiteral("SN:VT00000000000009 LABEL:Late"));
    EXPECT_FALSE(ui.statusLabel->isVisible());

    service.Stop();
    ASSERT_TRUE(WaitFor([&] { return ui.keyComboBox->count() == 0; }, 2000)) << "the service went away";
    EXPECT_TRUE(ui.statusLabel->isVisible());
    timer.restart();
    service.Start();
    ASSERT_TRUE(WaitFor([&] { return ui.keyComboBox->count() == 1; }, 2000))
        << "listed " << timer.elapsed() << " ms after the restart";
    std::printf("token listed %lld ms after the service restarted\n", static_cast<long long>(timer.elapsed()));
    EXPECT_FALSE(ui.statusLabel->isVisible());
}

TEST(ManagerSingleInstance, LockCarriesTheUserAndIsHeldOnce)
{
    EXPECT_TRUE(SingleInstance::LockPath().endsWith(QStringLiteral("/KeyManager_MPHVX_") + QString::number(getuid())));
    SingleInstance first;
    ASSERT_TRUE(first.tryLock());
    SingleInstance second;
    EXPECT_FALSE(second.tryLock());
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
