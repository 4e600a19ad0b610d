// Field behaviour, counters, the rule check's messages and the PIN messages.
#include "CommonTool.h"

#include <QApplication>
#include <QDialog>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include "CustomBaseDialog.h"

namespace {

// These are the status codes the retry and lock messages test. The tries left are the code's
// distance from kPinLocked: 0xE0110013 gives 3, and kMostTries gives 14.
constexpr uint32_t kPinLocked = 0xE0110010;
constexpr uint32_t kLastTry = 0xE0110011;
constexpr uint32_t kMostTries = 0xE011001E;

// Message boxes go through the window manager, which gives them their frame
// (the title shows, the box can be moved) and keeps them above the browser
// and above the dialog they belong to (their transient parent).
void KeepAbove(QMessageBox& box)
{
    // Qt::Dialog gives the box a managed frame, and the stay-on-top hint keeps it over other
    // windows while exec() runs.
    box.setWindowFlags(Qt::Dialog | Qt::WindowStaysOnTopHint);
    box.setStyleSheet(QStringLiteral("QMessageBox { background: rgb(248,248,248); }"));
    // The dialog below bypasses the window manager: once the box has its
    // frame, the dialog steps below it (and stays there at each tick of its
    // keep-on-top timer).
    if (auto* dialog = qobject_cast<CustomBaseDialog*>(box.parentWidget())) {
        QPointer<QMessageBox> shown(&box);
        QPointer<CustomBaseDialog> host(dialog);
        // The calls are deferred because exec() shows the box only after KeepAbove returns. The
        // box is the timers' context object, so they are dropped if it is destroyed first, and the
        // QPointers skip the call when either window has gone.
        for (int delay : {50, 150})
            QTimer::singleShot(delay, &box, [shown, host] {
                if (shown && host)
                    host->keepBelow(shown);
            });
    }
}

QWidget* Host()
{
    // The modal widget active at call time becomes the box's parent, so a box raised over a PIN
    // dialog is found by KeepAbove; with no modal widget the box is top-level.
    return QApplication::activeModalWidget();
}

} // namespace

CommonTool* CommonTool::getInstacne()
{
    // Made once and never deleted: it must outlive every dialog and the
    // application object of whichever process loaded the library.
    static CommonTool* const instance = new CommonTool;
    return instance;
}

namespace {
// Made when the library is loaded into the GUI thread of a running
// application; otherwise on first use, which always is on that thread (its
// slot and event filter must live where the dialogs live).
[[maybe_unused]] const bool g_toolMade = QCoreApplication::instance() != nullptr &&
                                         QThread::currentThread() == QCoreApplication::instance()->thread() &&
                                         CommonTool::getInstacne() != nullptr;
}

void CommonTool::setPasswordRuleAndCheck(const QList<QLineEdit*>& allEdits, const QList<QLineEdit*>& ruleEdits,
                                         QPushButton* okButton)
{
    // Drops the fields of the previous dialog, since the single instance serves whichever dialog
    // called last. The QPointers let a field deleted with its dialog read as null later.
    m_allEdits.clear();
    m_ruleEdits.clear();
    for (QLineEdit* edit : allEdits)
        m_allEdits.append(edit);
    for (QLineEdit* edit : ruleEdits)
        m_ruleEdits.append(edit);
    m_okButton = okButton;
    // The button stays disabled until OnLineEditTextChange finds every tracked field long enough.
    if (okButton != nullptr)
        okButton->setEnabled(false);
    for (QLineEdit* edit : allEdits)
        setOperator(edit);
    for (QLineEdit* edit : ruleEdits)
        setOperator(edit);
}

void CommonTool::setOperator(QLineEdit* edit)
{
    if (edit == nullptr)
        return;
    setLength(edit);
    setRule(edit);
    setSlot(edit);
    setNoCopyAndPaste(edit);
}

void CommonTool::setLength(QLineEdit* edit)
{
    // This counts characters, not bytes; because setRule admits only printable ASCII, the two
    // counts agree.
    edit->setMaxLength(Pinpad::kPasswordMaxBytes);
}

void CommonTool::setRule(QLineEdit* edit)
{
    // The pattern admits space through tilde, the printable ASCII range, at any length. The
    // validator is parented to the field and dies with it.
    edit->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[ -~]*")), edit));
}

void CommonTool::setSlot(QLineEdit* edit)
{
    // UniqueConnection keeps a field that is set up twice from firing the slot twice per edit.
    connect(edit, &QLineEdit::textChanged, this, &CommonTool::OnLineEditTextChange, Qt::UniqueConnection);
}

void CommonTool::setNoCopyAndPaste(QLineEdit* edit)
{
    edit->setContextMenuPolicy(Qt::NoContextMenu);
    edit->setAcceptDrops(false);
    // The filter below swallows the paste, cut and copy keys and middle clicks; the context menu
    // and drops are switched off here instead.
    edit->installEventFilter(this);
}

bool CommonTool::eventFilter(QObject* watched, QEvent* event)
{
    if (qobject_cast<QLineEdit*>(watched) != nullptr) {
        // Accepting ShortcutOverride keeps the key from being taken as an application shortcut, so
        // it comes back as a KeyPress that this same test swallows.
        if (event->type() == QEvent::KeyPress || event->type() == QEvent::ShortcutOverride) {
            auto* key = static_cast<QKeyEvent*>(event);
            if (key->matches(QKeySequence::Paste) || key->matches(QKeySequence::Cut) ||
                key->matches(QKeySequence::Copy)) {
                event->accept();
                return true;
            }
        }
        // The X11 selection pastes with the middle button.
        if (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonRelease) {
            if (static_cast<QMouseEvent*>(event)->button() == Qt::MiddleButton)
                return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

bool CommonTool::isLengthEnough() const
{
    // Every live field in either list must hold at least Pinpad::kPasswordMinBytes UTF-8 bytes.
    // Deleted fields are skipped, and with both lists empty the result is true.
    for (const auto& list : {m_allEdits, m_ruleEdits})
        for (const QPointer<QLineEdit>& edit : list)
            if (edit != nullptr && edit->text().toUtf8().size() < Pinpad::kPasswordMinBytes)
                return false;
    return true;
}

void CommonTool::OnLineEditTextChange(const QString&)
{
    // The button reflects all tracked fields, not only the sender.
    if (m_okButton != nullptr)
        m_okButton->setEnabled(isLengthEnough());
    if (auto* edit = qobject_cast<QLineEdit*>(sender()))
        showHasInputLenTip(edit);
}

void CommonTool::showHasInputLenTip(QLineEdit* edit)
{
    // value() gives null for a field without a counter and for a counter already deleted; such
    // fields show nothing.
    QLabel* tip = m_tips.value(edit);
    if (tip == nullptr)
        return;
    if (edit->text().isEmpty()) {
        tip->hide();
        return;
    }
    // Counts QString units; for the ASCII the validator admits, this equals the characters typed,
    // so "abc123" shows 6.
    tip->setText(tr("已输入%1个字符").arg(edit->text().size()));
    tip->show();
}

void CommonTool::setPasswordLenTip(const QList<QHBoxLayout*>& rows, QDialog* dialog)
{
    m_tips.clear();
    if (dialog != nullptr && dialog->layout() != nullptr) {
        QMargins margins = dialog->layout()->contentsMargins();
        // Sets the top margin to 40 px and keeps the other margins.
        margins.setTop(40);
        dialog->layout()->setContentsMargins(margins);
    }
    for (QHBoxLayout* row : rows) {
        if (row == nullptr)
            continue;
        // The container has no parent until addWidget reparents it to the row's owner. Its 110 px
        // minimum holds the space while the counter hides and shows.
        auto* container = new QWidget;
        container->setMinimumWidth(110);
        auto* inner = new QHBoxLayout(container);
        inner->setContentsMargins(0, 0, 0, 0);
        inner->setSpacing(0);
        auto* tip = new QLabel(container);
        tip->setObjectName(QStringLiteral("inputLengthTip"));
        tip->setStyleSheet(QStringLiteral("color: rgb(110,110,110);"));
        tip->hide();
        inner->addWidget(tip);
        row->addWidget(container);
        // Only the row's first line edit gets the counter; a row with none gets an unused
        // container.
        for (int i = 0; i < row->count(); ++i) {
            if (auto* edit = qobject_cast<QLineEdit*>(row->itemAt(i)->widget())) {
                m_tips.insert(edit, tip);
                break;
            }
        }
    }
}

void CommonTool::setLabelWidthEqualToMaxWidth(const QList<QLabel*>& labels)
{
    int widest = 0;
    for (QLabel* label : labels)
        widest = qMax(widest, label->sizeHint().width());
    for (QLabel* label : labels) {
        // Every label gets the widest hint plus one pixel, right-aligned, so all fields start at
        // the same x.
        label->setFixedWidth(widest + 1);
        label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    }
}

QString CommonTool::ruleMessage(Pinpad::PasswordVerdict verdict)
{
    using Pinpad::PasswordVerdict;
    switch (verdict) {
    case PasswordVerdict::SpecialCharacter:
        return tr("密码中包含特殊字符，请重新设置。");
    case PasswordVerdict::DefaultPin:
        return tr("不能设置成默认密码，请重新设置。");
    case PasswordVerdict::TooSimple:
        return tr("Orvane密码过于简单，请重新输入。");
    case PasswordVerdict::ConsecutiveRun:
        return tr("Orvane密码含有多个连续的字符，存在风险，确定继续设置吗？");
    case PasswordVerdict::IdenticalRun:
        return tr("Orvane密码含有多个相同的字符，存在风险，确定继续设置吗？");
    case PasswordVerdict::ConsecutiveRepeated:
        return tr("Orvane密码含有多个连续、相同的字符，存在风险，确定继续设置吗？");
    case PasswordVerdict::Short:
        return tr("Orvane密码少于8位，存在风险，确定继续设置吗？");
    case PasswordVerdict::Accepted:
        break;
    }
    return QString();
}

bool CommonTool::judgePasswordNotMatchRule()
{
    // Fields are checked in order, and the first refused field ends the check; later fields are
    // not looked at.
    for (const QPointer<QLineEdit>& edit : m_ruleEdits) {
        if (edit == nullptr)
            continue;
        QByteArray bytes = edit->text().toUtf8();
        const Pinpad::PasswordVerdict verdict = Pinpad::CheckPassword(std::string(bytes.constData(), size_t(bytes.size())));
        // Overwrites this UTF-8 copy before it is freed.
        bytes.fill('\0');
        if (verdict == Pinpad::PasswordVerdict::Accepted)
            continue;
        const QString title = tr("提示");
        // A verdict that is not a question refuses outright after an information box. A question
        // refuses only if the user does not pick Yes.
        if (!Pinpad::IsQuestion(verdict)) {
            showMessageBoxTipDialog(QMessageBox::Information, title, ruleMessage(verdict));
            return true;
        }
        return !showMessageBoxQuestionDialog(title, ruleMessage(verdict));
    }
    return false;
}

void CommonTool::showMessageBoxTipDialog(QMessageBox::Icon icon, const QString& title, const QString& text)
{
    // The buttons are added with NoButton first, so they carry these translated captions rather
    // than the style's defaults.
    QMessageBox box(icon, title, text, QMessageBox::NoButton, Host());
    KeepAbove(box);
    box.addButton(tr("确 定"), QMessageBox::AcceptRole);
    box.exec();
}

bool CommonTool::showMessageBoxQuestionDialog(const QString& title, const QString& text)
{
    QMessageBox box(QMessageBox::Question, title, text, QMessageBox::NoButton, Host());
    KeepAbove(box);
    QPushButton* yes = box.addButton(tr("是"), QMessageBox::YesRole);
    QPushButton* no = box.addButton(tr("否"), QMessageBox::NoRole);
    // No is both the default and the escape button, so Enter and Escape both decline.
    box.setDefaultButton(no);
    box.setEscapeButton(no);
    box.exec();
    // Any outcome other than a click on Yes returns false.
    return box.clickedButton() == yes;
}

uint32_t CommonTool::showPasswordRetryDialog(uint32_t code)
{
    // kLastTry gets its own red warning. 0xE0110015 falls in the range and reports 5 tries. Codes
    // outside both, kPinLocked included, show nothing here.
    if (code == kLastTry) {
        showMessageBoxTipDialog(QMessageBox::Information, tr("提示"),
                                QStringLiteral("<font color='red'> %1</font>")
                                    .arg(tr("剩余最后一次机会，失败后Orvane将被锁定！")));
    } else if (code > kLastTry && code <= kMostTries) {
        showMessageBoxTipDialog(QMessageBox::Information, tr("提示"),
                                tr("您的密码输入有误，还有%1次机会，请核对后重新输入。").arg(code - kPinLocked));
    }
    return code;
}

uint32_t CommonTool::showLockKeyDialog(uint32_t code)
{
    // Only the exact locked code shows a message; the code is returned unchanged for the caller.
    if (code == kPinLocked)
        showMessageBoxTipDialog(QMessageBox::Information, tr("提示"), tr("Orvane锁定。"));
    return code;
}

uint32_t CommonTool::showRetryPasswordAndIsLockKeyDlg(uint32_t code)
{
    // Shows at most one message, since the retry range starts above kPinLocked.
    showPasswordRetryDialog(code);
    return showLockKeyDialog(code);
}
