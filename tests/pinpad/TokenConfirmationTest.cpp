// The token core's confirmations shown by the PIN pad library inside the
// calling process: a host that owns a QApplication signs with the data
// shown on the virtual token (pad type 204, the signature-information
// dialog) and deletes a key pair while the PIN pad daemon is busy (the
// operation-confirmation dialog). The library is loaded by the token core by
// its file name; the virtual token's button answers confirm, cancel or
// time-out, and the codes must follow.
#include "DeviceServiceProcess.h"
#include "KavixToken.h"
#include "LabelName.h"
#include "ModalScript.h"
#include "PadParam.h"
#include "SystemPaths.h"
#include "ZelException.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QWidget>
#include <QSet>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fstream>
#include <functional>
#include <string>

namespace {

using namespace Kavix;
constexpr uint32_t kHashSha1 = 0x20000;

int64_t Code(const std::function<int64_t()>& call)
{
    try {
        return call();
    } catch (const ZEL::CZelException& e) {
        return int64_t(e.GetCode());
    }
}

// Notes the class of every modal dialog shown while it lives.
class ModalWatcher {
public:
    ModalWatcher()
    {
        m_timer.setInterval(20);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            if (QWidget* modal = QApplication::activeModalWidget())
                seen.insert(QString::fromLatin1(modal->metaObject()->className()));
        });
        m_timer.start();
    }
    QSet<QString> seen;

private:
    QTimer m_timer;
};

class TokenConfirmation : public ::testing::Test {
protected:
    void SetUp() override
    {
        slot = service.Provision({"button_on_delete_key=yes", "key_slots=4"});
        const std::string pin = "60913520"; // the virtual token's factory PIN
        ASSERT_EQ(Code([&] {
                      return KavixT_Login(slot, 2, reinterpret_cast<const unsigned char*>(pin.data()),
                                          uint32_t(pin.size()));
                  }),
                  0);
        ASSERT_EQ(Code([&] { return KavixT_GeneratePairKey(slot, &keySlot, 1024, nullptr, 0); }), 0);
    }
    test::DeviceServiceProcess service;
    uint32_t slot = 0;
    uint32_t keySlot = 0;
};

TEST_F(TokenConfirmation, SigningShownOnTheTokenFollowsItsButton)
{
    struct Case {
        const char* button;
        int64_t result;
    };
    const Case cases[] = {
        {"cancel", KAVIX_ERR_USER_CANCEL},
        {"timeout", KAVIX_ERR_PINPAD_FAILED}, // the token stopped waiting
        {"confirm", 0},
    };
    const unsigned char data[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.button);
        service.SetButton(slot, c.button);
        ModalWatcher watcher;
        unsigned char signature[256] = {};
        uint32_t length = sizeof(signature);
        const int64_t result = Code([&] {
            return KavixT_RsaSign_HPD2G(slot, keySlot, kHashSha1, data, sizeof(data), nullptr, 0, signature, &length);
        });
        EXPECT_EQ(result, c.result);
        EXPECT_TRUE(watcher.seen.contains(QStringLiteral("CheckSignaInfoDialog")))
            << "the signing dialog was shown in this process";
        if (c.result == 0) {
            EXPECT_EQ(length, 128u) << "a 1024-bit signature came back";
        }
    }
}

TEST_F(TokenConfirmation, KeyDeletionWhileTheDaemonIsBusy)
{
    // The scripted daemon answers that it is busy: the confirmation is shown here.
    setenv("MPHVX_PINPAD_DAEMON", (std::string(ZEL::Paths::kAppDir) + "pinpad-fixture-daemon").c_str(), 1);
    std::ofstream("/tmp/.pinpad-fixture") << "busy=1\n";
    struct Case {
        const char* button;
        int64_t result;
    };
    const Case cases[] = {
        {"cancel", KAVIX_ERR_USER_CANCEL},
        {"timeout", KAVIX_ERR_PINPAD_FAILED},
        {"confirm", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.button);
        service.SetButton(slot, c.button);
        ModalWatcher watcher;
        unsigned char index = static_cast<unsigned char>(keySlot);
        EXPECT_EQ(Code([&] { return KavixT_ManTokenParam(slot, 20, &index); }), c.result);
        EXPECT_TRUE(watcher.seen.contains(QStringLiteral("ConfirmGui"))) << "the confirmation was shown here";
    }
    unsigned char index = static_cast<unsigned char>(keySlot);
    EXPECT_EQ(Code([&] { return KavixT_ManTokenParam(slot, 20, &index); }), KAVIX_ERR_TOKEN_STATUS + 0x6A88)
        << "the key is gone after the confirmed deletion";
}

// Renaming through the library loaded by its file name, as the daemon does:
// a wrong password costs a try and asks again, the right one stores the name.
TEST_F(TokenConfirmation, RenameThroughTheLoadedLibrary)
{
    void* library = dlopen("libQ7Pinpad_MPHVX.so", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    using Indicator = uint32_t (*)(void*, void*, void*, tagPADPARAM*);
    auto indicator = reinterpret_cast<Indicator>(dlsym(library, "Pinpad_Indicator"));
    ASSERT_NE(indicator, nullptr);

    auto enter = [](const QString& name, const QString& password) {
        return [=](QWidget* w) {
            w->findChild<QLineEdit*>(QStringLiteral("newKeyNameLineEdit"))->setText(name);
            auto* field = w->findChild<QLineEdit*>(QStringLiteral("passwdLineEdit"));
            field->setText(password);
            w->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"))->button(QDialogButtonBox::Ok)->click();
        };
    };
    const QString name = QString::fromUtf8("网银盾");
    ModalScript script;
    script.On("ModifyKeyNameDig", enter(name, QStringLiteral("wrong12")))
        .Answer(QString::fromUtf8("确 定"))
        .On("ModifyKeyNameDig", enter(name, QStringLiteral("60913520")));
    tagPADPARAM param;
    std::memset(&param, 0, sizeof(param));
    param.cbSize = 248;
    param.dwFunction = 0x100009;
    param.dwUserType = 2;
    param.dwSlotID = slot;
    param.bRetryLeft = 6;
    int unused = 0;
    EXPECT_EQ(indicator(nullptr, &unused, nullptr, &param), 0u);
    EXPECT_TRUE(script.Done());
    EXPECT_EQ(script.messages, QStringList{QString::fromUtf8("您的密码输入有误，还有5次机会，请核对后重新输入。")});
    EXPECT_EQ(param.bPinLen, 0) << "the PIN does not stay in the request";

    _S_DEV_CONFIG record;
    std::memset(&record, 0, sizeof(record));
    record.ulSize = sizeof(record);
    ASSERT_EQ(Code([&] { return KavixT_GetDeviceInfo(slot, 0xE0000, &record); }), 0);
    QString stored;
    labelNameStringToQString(reinterpret_cast<const char*>(&record) + 168, stored);
    EXPECT_EQ(stored, name);
    dlclose(library);
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
