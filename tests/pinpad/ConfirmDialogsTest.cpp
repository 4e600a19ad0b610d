// The confirmation dialogs with a scripted button poll: the token answers
// wait, confirm, cancel, time-out or a failure; the count-down ends the
// wait; the PC's keyboard changes nothing.
#include "ConfirmDialogsTest.h"

#include "CheckSignaInfoDialog.h"
#include "ConfirmGui.h"
#include "ModalScript.h"
#include "PinpadApi.h"

#include <QLabel>
#include <QMovie>
#include <QtTest>

#include <cstring>
#include <deque>

namespace {

// Holds the scripted answers of the token's button poll and records how the library called it.
struct Poll {
    std::deque<uint32_t> answers; // then the last one again
    int calls = 0;
    uint32_t handle = 0;
    // Becomes false at the first call whose request breaks the expected shape, and it stays false.
    bool requestsWellFormed = true;
};
Poll g_poll;

// Each call checks for length 128, reserved 0 and a buffer whose first byte is 1 and whose other
// bytes are 0. It returns the front answer and removes it only while others remain. With {kWait,
// 0} the calls return kWait, then 0, then 0 on every later call.
uint32_t ScriptedPoll(uint32_t handle, uint8_t* buffer, uint32_t length, uint32_t reserved)
{
    ++g_poll.calls;
    g_poll.handle = handle;
    uint8_t expected[128] = {1};
    if (length != 128 || reserved != 0 || buffer == nullptr || std::memcmp(buffer, expected, 128) != 0)
        g_poll.requestsWellFormed = false;
    uint32_t answer = g_poll.answers.front();
    if (g_poll.answers.size() > 1)
        g_poll.answers.pop_front();
    return answer;
}

// The structure is zeroed first, so every field not set here is 0. dwOption carries the kind of
// operation and bRetryLeft the number of tries shown.
tagPADPARAM Confirmation(uint32_t kind, uint8_t triesLeft)
{
    tagPADPARAM param;
    std::memset(&param, 0, sizeof(param));
    param.cbSize = 248;
    param.dwFunction = 999;
    param.dwOption = kind;
    param.dwTimeValue = 50;
    param.bRetryLeft = triesLeft;
    return param;
}

// kWait is the poll answer that keeps a dialog waiting. A script of only kWait ends through the
// count-down alone.
constexpr uint32_t kWait = 0xA0112002;

} // namespace

void ConfirmDialogsTest::init()
{
    // A fresh Poll for each test function, so that answers and counters never carry over.
    g_poll = Poll{};
}

void ConfirmDialogsTest::cleanup()
{
    // Restores the 300-second count-down that labelsByKind expects in its label.
    Pinpad::SetConfirmCountDownForTests(300);
}

void ConfirmDialogsTest::pollOutcomes_data()
{
    // Each row gives the poll's second answer and the result Pinpad_CreateKeyEx must return. Every
    // row expects the answer passed through unchanged.
    QTest::addColumn<uint32_t>("answer");
    QTest::addColumn<uint32_t>("result");
    QTest::newRow("confirmed") << 0u << 0u;
    QTest::newRow("cancelled on the token") << 0xE011F001u << 0xE011F001u;
    QTest::newRow("the token stopped waiting") << 0xE011F002u << 0xE011F002u;
    QTest::newRow("channel failed") << 0xA0120008u << 0xA0120008u;
    QTest::newRow("token status") << 0xA0126983u << 0xA0126983u;
}

void ConfirmDialogsTest::pollOutcomes()
{
    QFETCH(uint32_t, answer);
    QFETCH(uint32_t, result);
    // The first poll waits and the second ends the dialog, hence the checks for exactly two calls
    // and the handle 77 reaching the poll.
    g_poll.answers = {kWait, answer};
    ModalScript script;
    QPointer<QMovie> movie;
    script.On("ConfirmGui", [&](QWidget* w) {
        movie = static_cast<ConfirmGui*>(w)->movie();
        QVERIFY(movie->isValid());
        QVERIFY2(movie->frameCount() > 1, "our animation has frames");
        QCOMPARE(movie->state(), QMovie::Running);
    });
    QElapsedTimer clock;
    clock.start();
    tagPADPARAM param = Confirmation(4, 3);
    QCOMPARE(Pinpad_CreateKeyEx(77, ScriptedPoll, nullptr, &param, 999), result);
    QVERIFY(script.Done());
    QCOMPARE(g_poll.calls, 2);
    QCOMPARE(g_poll.handle, 77u);
    QVERIFY(g_poll.requestsWellFormed);
    QVERIFY2(clock.elapsed() >= 900 && clock.elapsed() < 3000, "two polls 500 ms apart");
}

void ConfirmDialogsTest::countDownEndsAsCancelAndIgnoresKeys()
{
    // A 2-second count-down with a poll that always waits. The wait ends with 0xE011F001, the same
    // code as a cancel on the token.
    Pinpad::SetConfirmCountDownForTests(2);
    g_poll.answers = {kWait};
    ModalScript script;
    QString firstLabel;
    QString laterLabel;
    bool stillOpen = false;
    script.On("ConfirmGui", [&](QWidget* w) {
        auto* dialog = static_cast<ConfirmGui*>(w);
        firstLabel = dialog->countDownLabel()->text();
        // Escape, Return and close must all be ignored. At 1200 ms the dialog must still be open
        // and its label must have gone from 2 to 1 second.
        QTest::keyClick(w, Qt::Key_Escape);
        QTest::keyClick(w, Qt::Key_Return);
        w->close();
        QTimer::singleShot(1200, w, [&, dialog] {
            stillOpen = dialog->isVisible();
            laterLabel = dialog->countDownLabel()->text();
        });
    });
    QElapsedTimer clock;
    clock.start();
    tagPADPARAM param = Confirmation(10, 6);
    QCOMPARE(Pinpad_CreateKeyEx(5, ScriptedPoll, nullptr, &param, 999), 0xE011F001u);
    QVERIFY2(stillOpen, "Esc, Return and close did not end the wait");
    QCOMPARE(firstLabel, QString::fromUtf8("剩余：2 秒"));
    QCOMPARE(laterLabel, QString::fromUtf8("剩余：1 秒"));
    QVERIFY(clock.elapsed() >= 1900 && clock.elapsed() < 4000);
    QVERIFY(g_poll.calls >= 3);
}

void ConfirmDialogsTest::labelsByKind()
{
    struct Case {
        uint32_t kind;
        const char* operation;
        const char* retry;
    };
    // Kinds 5 and 12 show the same text. Kind 10 has no retry line, and kind 0 leaves both labels
    // empty.
    const Case cases[] = {
        {4, "您正在进行校验密码操作。", "当前密码重试次数还剩：3次"},
        {5, "您正在进行修改密码操作。", "当前密码重试次数还剩：3次"},
        {12, "您正在进行修改密码操作。", "当前密码重试次数还剩：3次"},
        {10, "您正在进行删除密钥对操作。", ""},
        {0, "", ""},
    };
    for (const Case& c : cases) {
        ConfirmGui dialog;
        dialog.InidParam(1, nullptr, c.kind, 3, kWait);
        QCOMPARE(dialog.operationLabel()->text(), QString::fromUtf8(c.operation));
        QCOMPARE(dialog.retryLabel()->text(), QString::fromUtf8(c.retry));
        QCOMPARE(dialog.windowTitle(), QString::fromUtf8("Orvane提示信息"));
        QCOMPARE(dialog.countDownLabel()->text(), QString::fromUtf8("剩余：300 秒"));
        QCOMPARE(dialog.width(), 350);
    }
    // Before any answer has come, GetReturnValue both returns 0xE011FFFF and writes it through its
    // argument.
    CheckSignaInfoDialog sign;
    QCOMPARE(sign.tipLabel()->text(), QString::fromUtf8("请核对Orvane显示的信息，确认请按\"OK\"，取消请按\"C\"。"));
    uint32_t value = 1;
    QCOMPARE(sign.GetReturnValue(&value), 0xE011FFFFu);
    QCOMPARE(value, 0xE011FFFFu);
}

void ConfirmDialogsTest::padTypesChooseTheDialog()
{
    struct Case {
        uint32_t padType;
        uint32_t option;
        const char* dialog;
    };
    // Pad type 999 with option 1, or pad type 204 with any option, gives the signing dialog;
    // option 10 gives ConfirmGui. The hook on ButtonWaitDialog records which class was actually
    // shown.
    const Case cases[] = {
        {999, 1, "CheckSignaInfoDialog"},
        {204, 0, "CheckSignaInfoDialog"},
        {999, 10, "ConfirmGui"},
    };
    for (const Case& c : cases) {
        // init runs once per test function, not once per case, so the poll is reset here for each
        // case.
        g_poll = Poll{};
        g_poll.answers = {kWait, 0};
        ModalScript script;
        QString shown;
        script.On("ButtonWaitDialog", [&](QWidget* w) { shown = QString::fromLatin1(w->metaObject()->className()); });
        tagPADPARAM param = Confirmation(c.option, 6);
        QCOMPARE(Pinpad_CreateKeyEx(9, ScriptedPoll, nullptr, &param, c.padType), 0u);
        QCOMPARE(shown, QString::fromLatin1(c.dialog));
    }
}
