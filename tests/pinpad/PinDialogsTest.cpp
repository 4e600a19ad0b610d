// The PIN dialogs driven as a user would: field behaviour, counters, the OK
// button, the rule messages and their answers, renaming, the PIN flows of
// the entry points with a scripted token, and switching the language.
#include "PinDialogsTest.h"

#include "ChangePinDialog.h"
#include "CommonTool.h"
#include "InitDeviceDialog.h"
#include "KavixToken.h"
#include "LabelName.h"
#include "ModalScript.h"
#include "ModifyKeyNameDig.h"
#include "MultiLanguageTool.h"
#include "PinpadApi.h"
#include "QmFile.h"
#include "TempDir.h"
#include "VYRException.h"
#include "VerifyPinDialog.h"

#include <QClipboard>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

// Returns the OK button of the box, or null if the box has none; callers use the result without a
// check.
QPushButton* OkOf(QDialogButtonBox* box)
{
    return box->button(QDialogButtonBox::Ok);
}

// Types into a field of the active dialog, found by its object name.
void Type(QWidget* dialog, const char* field, const QString& text)
{
    // findChild searches all descendants by object name; QVERIFY2 fails the running test and
    // returns only from this helper, so later steps of the script still run.
    auto* edit = dialog->findChild<QLineEdit*>(QString::fromLatin1(field));
    QVERIFY2(edit != nullptr, field);
    // Clearing first makes retyping into a dialog that is shown again replace the old text instead
    // of adding to it.
    edit->clear();
    // Key events go through the field's input rules and counters as a user's keystrokes would,
    // which setText would bypass.
    QTest::keyClicks(edit, text);
}

void ClickOk(QWidget* dialog)
{
    auto* box = dialog->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
    QVERIFY(box != nullptr);
    // OK must already be enabled, so a step fails if the dialog's own input rules reject what was
    // typed.
    QVERIFY(OkOf(box)->isEnabled());
    OkOf(box)->click();
}

void ClickCancel(QWidget* dialog)
{
    // The box and its Cancel button are used without null checks.
    dialog->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"))->button(QDialogButtonBox::Cancel)->click();
}

QString Message(const char* utf8)
{
    return QString::fromUtf8(utf8);
}

// Builds a zero-filled request record with user type 2, slot 3, lengths 6 to 20 and the given
// tries-left count (6 by default).
tagPADPARAM Request(uint32_t function, uint8_t triesLeft = 6)
{
    tagPADPARAM param;
    std::memset(&param, 0, sizeof(param));
    param.cbSize = 248;
    param.dwFunction = function;
    param.dwUserType = 2;
    param.dwSlotID = 3;
    param.bMinLen = 6;
    param.bMaxLen = 20;
    param.bRetryLeft = triesLeft;
    return param;
}

// True only when both PIN lengths are zero and all 64 bytes of both PIN arrays are zero; used to
// check that a flow leaves no PIN bytes in the caller's record.
bool PinsCleared(const tagPADPARAM& param)
{
    static const uint8_t zeros[64] = {};
    return param.bPinLen == 0 && param.bNewPinLen == 0 && std::memcmp(param.abPin, zeros, 64) == 0 &&
           std::memcmp(param.abNewPin, zeros, 64) == 0;
}

// A scripted token behind the flows' callbacks.
struct Token {
    // Results for successive callback calls, taken from the front.
    std::deque<int64_t> answers;
    // Each callback appends the PIN bytes it received, in call order.
    std::vector<std::string> pins;    // what each call received
    std::vector<std::string> newPins;
    std::vector<uint32_t> userTypes;
    _S_DEV_INITINFO lastInit{};
    std::string initSoPin;
    // When set, the next callback call throws instead of taking an answer.
    bool throwNext = false;
};
// The callbacks are plain functions, so the script lives in this global; init() resets it before
// each test function.
Token g_token;

// A pending throw wins and is used once; with no answers left it returns 0xE011FFFF, so a flow
// that calls more often than scripted gets that code rather than 0.
int64_t Next()
{
    if (g_token.throwNext) {
        g_token.throwNext = false;
        throw Kavix::CVYRException(0xE0E06A82, "scripted", __FILE__, "Next", __LINE__);
    }
    if (g_token.answers.empty())
        return 0xE011FFFF;
    int64_t answer = g_token.answers.front();
    g_token.answers.pop_front();
    return answer;
}

int64_t ScriptedLogin(uint32_t, uint32_t userType, const unsigned char* pin, uint32_t length)
{
    // Builds the string from the pointer and the length, so the PIN needs no terminator and any
    // embedded NUL bytes are kept.
    g_token.pins.emplace_back(reinterpret_cast<const char*>(pin), length);
    g_token.userTypes.push_back(userType);
    return Next();
}

int64_t ScriptedChange(uint32_t, uint32_t userType, const unsigned char* oldPin, uint32_t oldLength,
                       const unsigned char* newPin, uint32_t newLength)
{
    g_token.pins.emplace_back(reinterpret_cast<const char*>(oldPin), oldLength);
    g_token.newPins.emplace_back(reinterpret_cast<const char*>(newPin), newLength);
    g_token.userTypes.push_back(userType);
    return Next();
}

// Copies the whole init record, keeps the SO PIN bytes as a string, and adds the user PIN to
// newPins, so init and change flows are checked through the same list.
int64_t ScriptedInit(uint32_t, const _S_DEV_INITINFO* info)
{
    g_token.lastInit = *info;
    g_token.initSoPin.assign(reinterpret_cast<const char*>(info->soPin), info->soPinLength);
    g_token.newPins.emplace_back(reinterpret_cast<const char*>(info->userPin), info->userPinLength);
    return Next();
}

} // namespace

void PinDialogsTest::init()
{
    // Qt Test calls init() before every test function, so each one starts with an empty script and
    // no recorded calls.
    g_token = Token{};
}

void PinDialogsTest::countersAndOkButton()
{
    // CommonTool keeps one counter label per field, found through counterOf.
    ChangePinDialog dialog;
    dialog.show();
    CommonTool* tool = CommonTool::getInstacne();
    QPushButton* ok = OkOf(dialog.buttonBox());
    // With all fields empty, OK starts disabled.
    QVERIFY(!ok->isEnabled());

    QTest::keyClicks(dialog.oldPasswordLineEdit(), QStringLiteral("abc12"));
    QLabel* oldCounter = tool->counterOf(dialog.oldPasswordLineEdit());
    QVERIFY(oldCounter != nullptr);
    QVERIFY(oldCounter->isVisible());
    QCOMPARE(oldCounter->text(), Message("已输入5个字符"));
    QTest::keyClicks(dialog.oldPasswordLineEdit(), QStringLiteral("3"));
    QCOMPARE(oldCounter->text(), Message("已输入6个字符"));
    QTest::keyClicks(dialog.newPasswordLineEdit(), QStringLiteral("Qw7pLm"));
    QTest::keyClicks(dialog.newPasswordConflineEdit(), QStringLiteral("Qw7pL"));
    // The old and new fields hold six characters each, but the confirmation has only five, so OK
    // stays off; the sixth character turns it on.
    QVERIFY2(!ok->isEnabled(), "the confirmation holds 5 characters");
    QTest::keyClicks(dialog.newPasswordConflineEdit(), QStringLiteral("m"));
    QVERIFY(ok->isEnabled());
    QVERIFY(tool->counterOf(dialog.newPasswordConflineEdit())->isVisible());

    // Emptying one field turns OK off again and hides that field's counter.
    dialog.newPasswordLineEdit()->clear();
    QVERIFY(!ok->isEnabled());
    QVERIFY2(!tool->counterOf(dialog.newPasswordLineEdit())->isVisible(), "an empty field hides its counter");
}

// Paste into the PIN field is expected to do nothing; that only proves something where paste
// works, so a plain line edit is tried first and the test is skipped otherwise.
void PinDialogsTest::fieldLimitsAndPasteRefused()
{
    // The check is meaningful only where paste works at all.
    QLineEdit control;
    control.show();
    QApplication::clipboard()->setText(QStringLiteral("Pasted12"));
    QTest::keySequence(&control, QKeySequence::Paste);
    if (control.text() != QStringLiteral("Pasted12"))
        QSKIP("this platform has no clipboard");

    VerifyPinDialog dialog;
    dialog.show();
    QLineEdit* edit = dialog.passwordLineEdit();
    QCOMPARE(edit->echoMode(), QLineEdit::Password);
    QCOMPARE(edit->contextMenuPolicy(), Qt::NoContextMenu);
    QTest::keySequence(edit, QKeySequence::Paste);
    QCOMPARE(edit->text(), QString());
    // A middle click pastes the selection on some platforms and must also leave the field empty.
    QTest::mouseClick(edit, Qt::MiddleButton);
    QCOMPARE(edit->text(), QString());

    // Twenty-five characters are typed and only the first 20 are kept.
    QTest::keyClicks(edit, QStringLiteral("abcdefghij0123456789XYZWV"));
    QCOMPARE(edit->text(), QStringLiteral("abcdefghij0123456789"));
    edit->clear();
    // Each character is sent as a key press with key code 0 and only text; the Han characters are
    // dropped and the Latin letters kept, giving "ab".
    for (QChar c : Message("密a码b")) {
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
        QApplication::sendEvent(edit, &press);
    }
    QCOMPARE(edit->text(), QStringLiteral("ab"));
    // The field accepts a space and ASCII symbols; refusing special characters is left to the
    // password rules when OK is pressed.
    QTest::keyClicks(edit, QStringLiteral(" ~!"));
    QCOMPARE(edit->text(), QStringLiteral("ab ~!"));
}

void PinDialogsTest::renameKeepsSixteenBytes()
{
    // The name field is cut to 16 GB18030 bytes, each U+5BC6 taking two bytes, and never in the
    // middle of a character.
    ModifyKeyNameDig dialog;
    dialog.show();
    QPushButton* ok = OkOf(dialog.buttonBox());
    const QChar han(0x5BC6);
    // Nine characters are 18 bytes, so eight (16 bytes) remain.
    dialog.newKeyNameLineEdit()->setText(QString(9, han));
    QCOMPARE(dialog.getNewKeyLabel(), QString(8, han));
    // "abc" plus seven characters is 17 bytes; half a character cannot stay, so six remain and the
    // name is 15 bytes.
    dialog.newKeyNameLineEdit()->setText(QStringLiteral("abc") + QString(7, han)); // 17 bytes
    QCOMPARE(dialog.getNewKeyLabel(), QStringLiteral("abc") + QString(6, han));
    dialog.newKeyNameLineEdit()->setText(QString(17, QLatin1Char('n')));
    QCOMPARE(dialog.getNewKeyLabel(), QString(16, QLatin1Char('n')));
    // OK needs a name and a password of at least six characters; five are not enough.
    QVERIFY2(!ok->isEnabled(), "no password yet");
    QTest::keyClicks(dialog.passwdLineEdit(), QStringLiteral("abc12"));
    QVERIFY(!ok->isEnabled());
    QTest::keyClicks(dialog.passwdLineEdit(), QStringLiteral("3"));
    QVERIFY(ok->isEnabled());
    dialog.newKeyNameLineEdit()->clear();
    QVERIFY2(!ok->isEnabled(), "an empty name");
    // A name made only of blanks and tabs counts as empty, while " a " with a visible character is
    // accepted.
    dialog.newKeyNameLineEdit()->setText(QStringLiteral("   \t "));
    QVERIFY2(!ok->isEnabled(), "a name of blanks only");
    dialog.newKeyNameLineEdit()->setText(QStringLiteral(" a "));
    QVERIFY(ok->isEnabled());
    // The hint counts what the field counts: bytes.
    QVERIFY(dialog.findChild<QLabel*>(QStringLiteral("label"))->text().contains(Message("1-16字节")));
}

// The old label is encoded into the 32-byte field that ModifyName shows as the current name and
// then overwrites with the new one.
void PinDialogsTest::renameFunctionReturnsLabelAndPin()
{
    char label[32];
    labelNameQStringToString(QStringLiteral("Old name"), label);
    uint8_t pin[64];
    // The PIN buffer is filled with 0xAA so the check can see that only the returned length of
    // bytes was written.
    std::memset(pin, 0xAA, sizeof(pin));
    uint8_t length = 0;
    ModalScript script;
    QString shownName;
    // The step runs from the script's timer while ModifyName waits in the dialog's modal loop.
    script.On("ModifyKeyNameDig", [&](QWidget* w) {
        auto* dialog = static_cast<ModifyKeyNameDig*>(w);
        shownName = dialog->getNewKeyLabel();
        dialog->newKeyNameLineEdit()->setText(Message("新的名字"));
        Type(w, "passwdLineEdit", QStringLiteral("abc123"));
        ClickOk(w);
    });
    // ModifyName returns 1 once OK is clicked.
    QCOMPARE(ModifyName(0, 3, pin, &length, label), 1u);
    QCOMPARE(shownName, QStringLiteral("Old name"));
    QCOMPARE(length, uint8_t(6));
    // Six PIN bytes and then an untouched 0xAA byte: nothing was written past the returned length.
    QCOMPARE(QByteArray(reinterpret_cast<char*>(pin), 7), QByteArray("abc123\xAA"));
    QString name;
    labelNameStringToQString(label, name);
    QCOMPARE(name, Message("新的名字"));
}

// One row per password: the message box it should raise, the button to press there, and whether
// InitDev should end by accepting it.
void PinDialogsTest::ruleMessagesAndAnswers_data()
{
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<bool>("accepted");
    // Refusals have only the single button 确 定, so the dialog comes back and the row expects a
    // cancel.
    QTest::newRow("default PIN") << "60913520" << Message("不能设置成默认密码，请重新设置。") << Message("确 定") << false;
    QTest::newRow("special character") << "p@ssword" << Message("密码中包含特殊字符，请重新设置。") << Message("确 定")
                                       << false;
    QTest::newRow("listed word") << "password" << Message("Orvane密码过于简单，请重新输入。") << Message("确 定") << false;
    QTest::newRow("run, yes") << "12345678" << Message("Orvane密码含有多个连续的字符，存在风险，确定继续设置吗？")
                              << Message("是") << true;
    QTest::newRow("run, no") << "12345678" << Message("Orvane密码含有多个连续的字符，存在风险，确定继续设置吗？")
                             << Message("否") << false;
    QTest::newRow("identical, no") << "111111111" << Message("Orvane密码含有多个相同的字符，存在风险，确定继续设置吗？")
                                   << Message("否") << false;
    QTest::newRow("pairs, yes") << "11223344"
                                << Message("Orvane密码含有多个连续、相同的字符，存在风险，确定继续设置吗？")
                                << Message("是") << true;
    QTest::newRow("short, yes") << "a1b2c3" << Message("Orvane密码少于8位，存在风险，确定继续设置吗？") << Message("是")
                                << true;
    // A password no rule flags raises no message box and is accepted at once.
    QTest::newRow("strong") << "password1" << QString() << QString() << true;
}

void PinDialogsTest::ruleMessagesAndAnswers()
{
    QFETCH(QString, password);
    QFETCH(QString, message);
    QFETCH(QString, answer);
    QFETCH(bool, accepted);
    ModalScript script;
    QString title;
    // Fills the password and confirmation with the same text, so only the rules can stop it.
    script.On("InitDeviceDialog", [&](QWidget* w) {
        title = w->windowTitle();
        Type(w, "passwordLineEdit", password);
        Type(w, "confirmPasswordLineEdit", password);
        ClickOk(w);
    });
    // Only rows with a message get a message-box step.
    if (!message.isEmpty())
        script.Answer(answer);
    // A refused or declined password brings the dialog back with both fields empty; the step
    // cancels it, and InitDev returns 2.
    if (!accepted) {
        script.On("InitDeviceDialog", [](QWidget* w) {
            auto* dialog = static_cast<InitDeviceDialog*>(w);
            QVERIFY2(dialog->getPassword().isEmpty() && dialog->getConfirmPassword().isEmpty(),
                     "a refused password is cleared");
            ClickCancel(w);
        });
    }
    uint8_t pin[64] = {};
    uint8_t length = 0;
    const uint32_t result = InitDev(0, 3, pin, &length, 20, 6, false);
    // Done() fails the test if a scripted dialog never appeared.
    QVERIFY(script.Done());
    QCOMPARE(title, Message("初始化设备"));
    QCOMPARE(script.messages, message.isEmpty() ? QStringList() : QStringList{message});
    if (!message.isEmpty())
        QCOMPARE(script.titles.first(), Message("提示"));
    // InitDev returns 1 when a password is accepted, 2 when the dialog is cancelled, and writes
    // the accepted password and its length into the buffers.
    QCOMPARE(result, accepted ? 1u : 2u);
    if (accepted)
        QCOMPARE(QByteArray(reinterpret_cast<char*>(pin), length), password.toLatin1());
}

// Three rounds of the change dialog: a confirmation that differs, then a new PIN equal to the old
// one, then a valid change; each of the first two raises one message.
void PinDialogsTest::changeChecksInOrder()
{
    ModalScript script;
    auto fill = [](const QString& old, const QString& fresh, const QString& confirm) {
        return [=](QWidget* w) {
            Type(w, "oldPasswordLineEdit", old);
            Type(w, "newPasswordLineEdit", fresh);
            Type(w, "newPasswordConflineEdit", confirm);
            ClickOk(w);
        };
    };
    // The confirmation differs from the new PIN only in its last character.
    script.On("ChangePinDialog", fill("Old123", "Qw7pLm2x", "Qw7pLm2y"))
        .Answer(Message("确 定"))
        .On("ChangePinDialog",
            [&](QWidget* w) {
                auto* dialog = static_cast<ChangePinDialog*>(w);
                // After the mismatch message the old PIN stays in its field, while both new-PIN
                // fields are emptied.
                QCOMPARE(dialog->getOldPassword(), QStringLiteral("Old123"));
                QVERIFY(dialog->getNewPassword().isEmpty());
                QVERIFY(dialog->getNewConfirmPassword().isEmpty());
                // The old field now holds the same text as the new one, which raises the "same as
                // old" message.
                fill("Qw7pLm2x", "Qw7pLm2x", "Qw7pLm2x")(w);
            })
        .Answer(Message("确 定"))
        .On("ChangePinDialog", fill("Old123", "Qw7pLm2x", "Qw7pLm2x"));
    uint8_t oldPin[64] = {};
    uint8_t newPin[64] = {};
    uint8_t oldLength = 0;
    uint8_t newLength = 0;
    // ChangePin returns 1 and writes both PINs and their lengths once the third round passes.
    QCOMPARE(ChangePin(0, 3, oldPin, &oldLength, newPin, &newLength, 20, 6, false, nullptr, 0), 1u);
    QVERIFY(script.Done());
    QCOMPARE(script.messages, (QStringList{Message("两次输入的密码不相同，请再次输入新密码"),
                                           Message("新、旧密码相同，请重新输入新密码")}));
    QCOMPARE(QByteArray(reinterpret_cast<char*>(oldPin), oldLength), QByteArray("Old123"));
    QCOMPARE(QByteArray(reinterpret_cast<char*>(newPin), newLength), QByteArray("Qw7pLm2x"));
}

void PinDialogsTest::verifyFlowRetriesAndClears()
{
    // The first two calls fail with two different codes and the third succeeds, so the dialog is
    // shown three times.
    g_token.answers = {0xE0110013, 0xE0110011, 0};
    ModalScript script;
    auto enter = [](QWidget* w) {
        Type(w, "passwordLineEdit", QStringLiteral("secret12"));
        ClickOk(w);
    };
    script.On("VerifyPinDialog", enter)
        .Answer(Message("确 定"))
        .On("VerifyPinDialog", enter)
        .Answer(Message("确 定"))
        .On("VerifyPinDialog", enter);
    // Starting from 4 tries, the first refusal tells of 3 chances left and the second warns of the
    // last chance.
    tagPADPARAM param = Request(0x100001, 4);
    QCOMPARE(Pinpad_Indicator(nullptr, reinterpret_cast<void*>(&ScriptedLogin), nullptr, &param), 0u);
    QVERIFY(script.Done());
    QCOMPARE(script.messages,
             (QStringList{Message("您的密码输入有误，还有3次机会，请核对后重新输入。"),
                          Message("<font color='red'> 剩余最后一次机会，失败后Orvane将被锁定！</font>")}));
    // The same PIN reaches the callback on each of the three attempts.
    QCOMPARE(g_token.pins, (std::vector<std::string>{"secret12", "secret12", "secret12"}));
    // The user type from the request record is passed to the callback unchanged.
    QCOMPARE(g_token.userTypes.front(), 2u);
    QVERIFY(PinsCleared(param));
}

void PinDialogsTest::verifyFlowLockAndCancel()
{
    // Locked before: only the lock message, no prompt, no token call.
    {
        ModalScript script;
        script.Answer(Message("确 定"));
        // A record with 0 tries left shows only the lock message, returns 0xE0110010 and never
        // calls the callback.
        tagPADPARAM param = Request(0x100001, 0);
        QCOMPARE(Pinpad_Indicator(nullptr, reinterpret_cast<void*>(&ScriptedLogin), nullptr, &param), 0xE0110010u);
        QCOMPARE(script.messages, QStringList{Message("Orvane锁定。")});
        QVERIFY(g_token.pins.empty());
    }
    // Locked by the token: the lock message, then the code.
    {
        // When the token answers 0xE0110010, the flow shows the lock message and then returns that
        // same code.
        g_token.answers = {0xE0110010};
        ModalScript script;
        script.On("VerifyPinDialog", [](QWidget* w) {
            Type(w, "passwordLineEdit", QStringLiteral("secret12"));
            ClickOk(w);
        });
        script.Answer(Message("确 定"));
        tagPADPARAM param = Request(0x100001);
        QCOMPARE(Pinpad_Indicator(nullptr, reinterpret_cast<void*>(&ScriptedLogin), nullptr, &param), 0xE0110010u);
        QCOMPARE(script.messages, QStringList{Message("Orvane锁定。")});
        QVERIFY(PinsCleared(param));
    }
    // Cancelled: the PIN typed so far does not stay in the record.
    {
        ModalScript script;
        script.On("VerifyPinDialog", [](QWidget* w) {
            Type(w, "passwordLineEdit", QStringLiteral("half"));
            ClickCancel(w);
        });
        tagPADPARAM param = Request(0x100001);
        // The record is first filled with eight 'x' bytes and length 8, so the check shows that a
        // cancelled flow wipes what was already in the record.
        std::memset(param.abPin, 'x', 8);
        param.bPinLen = 8;
        // Cancelling the dialog gives 0xE011F001.
        QCOMPARE(Pinpad_Indicator(nullptr, reinterpret_cast<void*>(&ScriptedLogin), nullptr, &param), 0xE011F001u);
        QVERIFY(PinsCleared(param));
    }
    // A token-core exception from the callback gives its code.
    {
        // The callback throws the token-core exception; the flow returns its code as the result
        // and still clears the record.
        g_token.throwNext = true;
        ModalScript script;
        script.On("VerifyPinDialog", [](QWidget* w) {
            Type(w, "passwordLineEdit", QStringLiteral("secret12"));
            ClickOk(w);
        });
        tagPADPARAM param = Request(0x100001);
        QCOMPARE(Pinpad_Indicator(nullptr, reinterpret_cast<void*>(&ScriptedLogin), nullptr, &param), 0xE0E06A82u);
        QVERIFY(PinsCleared(param));
    }
}

void PinDialogsTest::initialiseWithDefaultPinNeverLoops()
{
    // The first init call is refused; the second answer, 0, is never used, which shows the flow
    // does not try again.
    g_token.answers = {0xE0E063C2, 0};
    ModalScript script;
    script.Answer(Message("确 定"));
    // With dwOption 16 the init flow shows no PIN dialog and sends the factory PIN as the user
    // PIN.
    tagPADPARAM param = Request(0x100004);
    param.dwOption = 16;
    QCOMPARE(Pinpad_Indicator(nullptr, reinterpret_cast<void*>(&ScriptedInit), nullptr, &param), 0xE0E063C2u);
    QCOMPARE(g_token.newPins, std::vector<std::string>{"60913520"});
    // The user typed no PIN here: the message says what the token refused.
    QCOMPARE(script.messages,
             QStringList{Message("Orvane未接受发行时的管理员密码，初始化没有完成（管理员密码还剩2次机会）。请联系开户网点。")});
    // Checks the init record the flow built: its size, a 16-byte SO PIN, reserved2 of 6, the
    // NUL-terminated label with labelLength 0, no flags and no unlock key.
    QCOMPARE(g_token.lastInit.size, 72u);
    QCOMPARE(g_token.lastInit.soPinLength, 16u);
    QCOMPARE(g_token.initSoPin.size(), size_t(16));
    QCOMPARE(g_token.lastInit.reserved2, 6u);
    QCOMPARE(g_token.lastInit.labelLength, 0u);
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(g_token.lastInit.label)), QByteArray("MPHVX"));
    QCOMPARE(g_token.lastInit.flags, 0u);
    QVERIFY(g_token.lastInit.unlockKey == nullptr);
    QVERIFY(PinsCleared(param));
}

void PinDialogsTest::initialiseAndSetPinThroughDialogs()
{
    auto enter = [](QWidget* w) {
        Type(w, "passwordLineEdit", QStringLiteral("Qw7pLm2x"));
        Type(w, "confirmPasswordLineEdit", QStringLiteral("Qw7pLm2x"));
        ClickOk(w);
    };
    {
        // Without dwOption the init flow asks for the PIN in the dialog and sends the typed one.
        g_token.answers = {0};
        ModalScript script;
        script.On("InitDeviceDialog", enter);
        tagPADPARAM param = Request(0x100004);
        QCOMPARE(Pinpad_Indicator(nullptr, reinterpret_cast<void*>(&ScriptedInit), nullptr, &param), 0u);
        QCOMPARE(g_token.newPins, std::vector<std::string>{"Qw7pLm2x"});
        QVERIFY(PinsCleared(param));
    }
    {
        // init() runs only once per test function, so the token is reset between these blocks.
        g_token = Token{};
        g_token.answers = {0xE011000F};
        ModalScript script;
        QString title;
        script.On("InitDeviceDialog", [&](QWidget* w) {
            title = w->windowTitle();
            enter(w);
        });
        // In the set-PIN flow the same dialog carries another title; the factory PIN goes to the
        // change callback as the old PIN, and the token's answer is returned unchanged.
        tagPADPARAM param = Request(0x100010);
        QCOMPARE(Pinpad_Indicator(nullptr, reinterpret_cast<void*>(&ScriptedChange), nullptr, &param), 0xE011000Fu);
        QCOMPARE(title, Message("设置Orvane密码"));
        QCOMPARE(g_token.pins, std::vector<std::string>{"60913520"});
        QCOMPARE(g_token.newPins, std::vector<std::string>{"Qw7pLm2x"});
        QCOMPARE(g_token.userTypes, std::vector<uint32_t>{2});
        QVERIFY(PinsCleared(param));
    }
    // The token refuses the factory PIN the set-PIN flow sends for the user:
    // the message tells that, and the flow ends without asking again.
    {
        g_token = Token{};
        // A refusal of the factory PIN raises one message box, and the change callback is called
        // only once.
        g_token.answers = {0xE0E063C4};
        ModalScript script;
        script.On("InitDeviceDialog", enter);
        script.Answer(Message("确 定"));
        tagPADPARAM param = Request(0x100010);
        QCOMPARE(Pinpad_Indicator(nullptr, reinterpret_cast<void*>(&ScriptedChange), nullptr, &param), 0xE0E063C4u);
        QCOMPARE(script.messages,
                 QStringList{Message("Orvane未接受出厂密码，新密码没有设置（还剩4次机会）。请联系开户网点。")});
        QCOMPARE(g_token.newPins.size(), size_t(1));
        QVERIFY(PinsCleared(param));
    }
}

void PinDialogsTest::languageSwitching()
{
    // Writes a translation file for zh_CN into a temporary directory, covering the dialog title,
    // the password label and the OK text in context PinDialogs.
    test::TempDir dir;
    const QString pattern = QString::fromStdString(dir.Path()) + QStringLiteral("/pinpad_%1.qm");
    QVERIFY(WriteQmFile(QString(pattern).arg(QStringLiteral("zh_CN")),
                        {{"VerifyPinDialog", "验证Orvane密码", QStringLiteral("Verify the password")},
                         {"VerifyPinDialog", "密码：", QStringLiteral("Password:")},
                         {"PinDialogs", "确 定", QStringLiteral("OK")}}));
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    // Once the translator is installed, new dialogs show the English texts.
    QVERIFY(MultiLanguageTool::installPinpadTranslatorFromWeb(app, pattern));
    {
        VerifyPinDialog dialog;
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Verify the password"));
        QCOMPARE(OkOf(dialog.buttonBox())->text(), QStringLiteral("OK"));
        QCOMPARE(dialog.findChild<QLabel*>(QStringLiteral("label"))->text(), QStringLiteral("Password:"));
        // Cancel has no entry in the file, so it keeps its source text.
        QCOMPARE(dialog.buttonBox()->button(QDialogButtonBox::Cancel)->text(), Message("取 消"));
    }
    // After installation, pPinpadTranslator holds the translator; removing it sets the pointer to
    // null, and new dialogs show source texts again.
    QTranslator* first = MultiLanguageTool::pPinpadTranslator;
    QVERIFY(first != nullptr);
    MultiLanguageTool::removePinpadTranslator(app);
    QVERIFY(MultiLanguageTool::pPinpadTranslator == nullptr);
    {
        VerifyPinDialog dialog;
        QCOMPARE(dialog.windowTitle(), Message("验证Orvane密码"));
        QCOMPARE(OkOf(dialog.buttonBox())->text(), Message("确 定"));
    }

    // Three in a row: the first stays in the first slot, the third in the second.
    MultiLanguageTool::installPinpadTranslator(app, pattern, QStringLiteral("zh_CN"));
    QTranslator* one = MultiLanguageTool::pPinpadTranslator;
    MultiLanguageTool::installPinpadTranslator(app, pattern, QStringLiteral("zh_CN"));
    MultiLanguageTool::installPinpadTranslator(app, pattern, QStringLiteral("zh_CN"));
    // After three installs, the first stays in pPinpadTranslator and the third goes to
    // pPinpadTranslator_s.
    QTranslator* three = MultiLanguageTool::pPinpadTranslator_s;
    QCOMPARE(MultiLanguageTool::pPinpadTranslator, one);
    QVERIFY(three != nullptr && three != one);
    // Each removal clears one slot: first pPinpadTranslator, then pPinpadTranslator_s.
    MultiLanguageTool::removePinpadTranslator(app);
    QVERIFY(MultiLanguageTool::pPinpadTranslator == nullptr);
    QCOMPARE(MultiLanguageTool::pPinpadTranslator_s, three);
    MultiLanguageTool::removePinpadTranslator(app);
    QVERIFY(MultiLanguageTool::pPinpadTranslator_s == nullptr);
    // The middle one is still installed; remove it by hand.
    for (QTranslator* t : app->findChildren<QTranslator*>())
        app->removeTranslator(t);
    // With every translator removed, a new dialog shows the source title again, so later tests see
    // untranslated texts.
    VerifyPinDialog plain;
    QCOMPARE(plain.windowTitle(), Message("验证Orvane密码"));
}
