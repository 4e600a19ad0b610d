// The window's verify, change and rename through the real PIN pad daemon on
// a private X server, typed into with xdotool as a user would: the daemon
// is started by the manager's request through the start script, the token
// is the real device service's virtual token, and the window's own notices
// tell the outcome.
#include "DaemonTestSupport.h"
#include "DeviceServiceProcess.h"
#include "KavixToken.h"
#include "MainWidget.h"
#include "ZelException.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

#include <QGuiApplication>
#include <QImage>
#include <QScreen>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using test::XSession;

constexpr char kDaemonClass[] = "pinpad-daemon";
constexpr char kFactoryPin[] = "60913520";

int64_t Login(uint32_t slot, const std::string& pin)
{
    try {
        return KavixT_Login(slot, 2, reinterpret_cast<const unsigned char*>(pin.data()), uint32_t(pin.size()));
    } catch (const ZEL::CZelException& e) {
        return e.GetCode();
    }
}

// Types into the daemon's dialog of that title once it shows; false when it never does.
bool TypeInto(const std::string& title, const std::vector<std::string>& steps)
{
    const std::string window = XSession::WaitForWindow(kDaemonClass, title, 15000);
    if (window.empty())
        return false;
    XSession::Focus(window);
    for (const std::string& step : steps) {
        if (step.rfind("key:", 0) == 0)
            XSession::Key(step.substr(4));
        else
            XSession::Type(step);
    }
    return true;
}

// Clicks the button and returns the text of the window's notice that follows
// (closing it), or "" when none came within 30 s.
QString ClickAndReadNotice(QPushButton* button)
{
    QString notice;
    QTimer poll;
    poll.setInterval(50);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box && box->objectName() == QLatin1String("noticeBox") && box->isVisible()) {
            notice = box->text();
            box->accept();
        }
    });
    poll.start();
    QTimer::singleShot(0, button, [button] { button->click(); });
    QElapsedTimer timer;
    timer.start();
    while (notice.isEmpty() && timer.elapsed() < 30000)
        QTest::qWait(50);
    return notice;
}

class ManagerThroughDaemon : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!XSession::ToolsPresent())
            GTEST_SKIP() << "Xvfb, openbox or xdotool missing";
        test::StopAnyDaemon();
    }
    void TearDown() override { test::StopAnyDaemon(); }

    test::DeviceServiceProcess service;
};

TEST_F(ManagerThroughDaemon, VerifyChangeAndRename)
{
    const uint32_t slot = service.Provision({"label=Before", "serial=VT00000000000777"});
    MainWidget window;
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    const Ui_MainWidget& ui = window.form();
    ASSERT_EQ(ui.keyComboBox->currentText(), QStringLiteral("SN:VT00000000000777 LABEL:Before"));

    // Verify on a token still on its factory PIN: the user first sets a PIN
    // of their own, then verifies with it.
    const std::string ownPin = "Kx7mQ2pw";
    auto typing = std::async(std::launch::async, [&] {
        return TypeInto("设置", {ownPin, "key:Tab", ownPin, "key:Return"}) && TypeInto("验证", {ownPin, "key:Return"});
    });
    EXPECT_EQ(ClickAndReadNotice(ui.verifyButton), QString::fromUtf8("校验密码成功!"));
    ASSERT_EQ(typing.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(typing.get());
    EXPECT_EQ(Login(slot, ownPin), 0);

    // Change.
    const std::string newPin = "Qx7m2Lp9";
    typing = std::async(std::launch::async, [&] {
        return TypeInto("修改Orvane密码", {ownPin, "key:Tab", newPin, "key:Tab", newPin, "key:Return"});
    });
    EXPECT_EQ(ClickAndReadNotice(ui.changeButton), QString::fromUtf8("修改密码成功!"));
    ASSERT_EQ(typing.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(typing.get());
    EXPECT_EQ(Login(slot, newPin), 0);

    // Rename: the token box entry changes in place.
    typing = std::async(std::launch::async, [&] {
        return TypeInto("名称", {"key:ctrl+a", "Renamed", "key:Tab", newPin, "key:Return"});
    });
    EXPECT_EQ(ClickAndReadNotice(ui.renameButton), QString::fromUtf8("更改名称成功!"));
    ASSERT_EQ(typing.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(typing.get());
    EXPECT_EQ(ui.keyComboBox->count(), 1);
    EXPECT_EQ(ui.keyComboBox->itemText(0), QStringLiteral("SN:VT00000000000777 LABEL:Renamed"));
    EXPECT_EQ(window.currentToken(), QStringLiteral("SN:VT00000000000777 LABEL:Renamed"));

    // Cancelling the verify dialog shows nothing.
    typing = std::async(std::launch::async, [&] { return TypeInto("验证", {"key:Escape"}); });
    QTimer::singleShot(0, ui.verifyButton, [&] { ui.verifyButton->click(); });
    QElapsedTimer timer;
    timer.start();
    while (typing.wait_for(0s) != std::future_status::ready && timer.elapsed() < 30000)
        QTest::qWait(50);
    ASSERT_EQ(typing.wait_for(0s), std::future_status::ready);
    EXPECT_TRUE(typing.get());
    QTest::qWait(500);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr) << "no notice after a cancel";
}

// Counts the configure events (moves and resizes) the window handles and
// whether it was ever disabled.
class WindowWatch : public QObject {
public:
    std::atomic<int> configures{0};
    std::atomic<bool> disabledSeen{false};

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Move || event->type() == QEvent::Resize)
            ++configures;
        if (event->type() == QEvent::EnabledChange && !static_cast<QWidget*>(watched)->isEnabled())
            disabledSeen = true;
        return false;
    }
};

// Share of equal pixels of two pictures of the same size (0 when the sizes differ).
double Likeness(const QImage& a, const QImage& b)
{
    if (a.size() != b.size() || a.isNull())
        return 0;
    const QImage x = a.convertToFormat(QImage::Format_RGB32);
    const QImage y = b.convertToFormat(QImage::Format_RGB32);
    qint64 same = 0;
    for (int row = 0; row < x.height(); ++row)
        for (int column = 0; column < x.width(); ++column)
            same += qAbs(qGray(x.pixel(column, row)) - qGray(y.pixel(column, row))) <= 8 ? 1 : 0;
    return double(same) / (double(x.width()) * x.height());
}

// While the daemon's dialog waits for the PIN the window is its own: the
// dialog dragged across it leaves no trail (a screenshot shows the window's
// own banner where the dialog was), it answers a resize from the window
// manager, and it is disabled until the flow is over.
TEST_F(ManagerThroughDaemon, WindowStaysPaintedAndAnswersDuringAFlow)
{
    const uint32_t slot = service.Provision({"label=Alive", "serial=VT00000000000778"});
    const std::string ownPin = "Kx7mQ2pw";
    ASSERT_EQ(KavixT_ChangePin(slot, 2, reinterpret_cast<const unsigned char*>(kFactoryPin), 8,
                               reinterpret_cast<const unsigned char*>(ownPin.data()), 8),
              0);
    MainWidget window;
    window.move(0, 0);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QTest::qWait(500);
    WindowWatch watch;
    window.installEventFilter(&watch);
    const Ui_MainWidget& ui = window.form();
    const QRect banner(ui.bannerLabel->mapToGlobal(QPoint(0, 0)), ui.bannerLabel->size());
    const QImage reference = QGuiApplication::primaryScreen()
                                 ->grabWindow(0, banner.x(), banner.y(), banner.width(), banner.height())
                                 .toImage();
    const std::string managerWindow = std::to_string(window.winId());

    std::atomic<bool> answered{false};
    auto typing = std::async(std::launch::async, [&] {
        const std::string dialog = XSession::WaitForWindow(kDaemonClass, "验证", 15000);
        if (dialog.empty())
            return false;
        // Drag the dialog across the banner and away again.
        XSession::Run("xdotool windowmove " + dialog + " " + std::to_string(banner.x() + 20) + " " +
                      std::to_string(banner.y()));
        std::this_thread::sleep_for(400ms);
        XSession::Run("xdotool windowmove " + dialog + " 820 420");
        std::this_thread::sleep_for(600ms);
        test::Screenshot("manager-during-pin-flow.png");
        // A resize by the window manager is answered while the dialog is open.
        const int before = watch.configures;
        XSession::Run("xdotool windowsize " + managerWindow + " 780 600");
        for (int i = 0; i < 40 && watch.configures == before; ++i)
            std::this_thread::sleep_for(50ms);
        answered = watch.configures > before;
        XSession::Focus(dialog);
        XSession::Type(ownPin);
        XSession::Key("Return");
        return true;
    });
    EXPECT_EQ(ClickAndReadNotice(ui.verifyButton), QString::fromUtf8("校验密码成功!"));
    ASSERT_EQ(typing.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(typing.get());
    EXPECT_TRUE(answered) << "the window did not answer its resize while the dialog was open";
    EXPECT_TRUE(watch.disabledSeen) << "the window stayed enabled under the flow";
    EXPECT_TRUE(window.isEnabled());
    const QImage during = QImage(QStringLiteral(MPHVX_SCREENSHOT_DIR "/manager-during-pin-flow.png")).copy(banner);
    const double likeness = Likeness(reference, during);
    std::printf("banner under the dragged dialog: %.1f %% of its pixels as before\n", likeness * 100);
    EXPECT_GT(likeness, 0.95) << "the dialog left a trail on the window";
}

} // namespace

int main(int argc, char** argv)
{
    test::Session(); // DISPLAY of the private X server, before the application connects
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
