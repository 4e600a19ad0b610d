// The main window's slots.
#include "MainWidget.h"

#include "CertificateInfoDialog.h"
#include "MessageBoxes.h"
#include "MultiLanguageTool.h"
#include "ViewKeyMessageDlg.h"

#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QThread>
#include <QHeaderView>
#include <QMessageBox>
#include <QPushButton>
#include <QTranslator>

#include <cstdio>

namespace {
// Results equal to kUserCancelled never produce a message. kTokenAbsent is silent only where a
// caller of showResult asks for it.
constexpr uint32_t kUserCancelled = 0xE011F001;
constexpr uint32_t kTokenAbsent = 0x8010002E;
// Holder, issuer, start, end, usage, key type; then the hidden item.
constexpr int kTextColumns = 6;
// Columns 0 to 5 hold text. Column 6 is hidden and stores the row's CertificateItem pointer, which
// itemOfRow reads back.
constexpr int kItemColumn = 6;
// A long holder or issuer name is cut short (its tooltip has it whole) so
// that the dates stay on screen.
constexpr int kMaxNameColumnWidth = 150;
// Room beside a cell's text.
constexpr int kCellPadding = 16;

QString Text(const char* text)
{
    return QString::fromUtf8(text);
}
} // namespace

// The resources are compiled into the static library; this keeps them linked.
static void InitManagerResources()
{
    // Q_INIT_RESOURCE cannot be used inside a namespace, so this helper sits outside the anonymous
    // one.
    Q_INIT_RESOURCE(keymanager);
}

MainWidget::MainWidget(QWidget* parent) : QWidget(parent)
{
    // Called before setupUi so any resource the form refers to is registered.
    InitManagerResources();
    m_ui.setupUi(this);
    // These controls stay hidden. toggleCertButtonEnable keeps hiding the delete button on every
    // call.
    m_ui.languageLabel->hide();
    m_ui.languageComboBox->hide();
    m_ui.delCertButton->hide();
    m_ui.cleanButton->hide();
    MultiLanguageTool::setLanguageComboBoxValues(m_ui.languageComboBox);
    for (int i = 0; i < m_ui.languageComboBox->count(); ++i)
        m_ui.languageComboBox->setItemData(i, i);

    QTableWidget* table = m_ui.certificateTableWidget;
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::SingleSelection);

    connect(m_ui.keyComboBox, &QComboBox::currentTextChanged, this, &MainWidget::onKeyComboBoxChanged);
    connect(m_ui.languageComboBox, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &MainWidget::onChangeLanguage);
    connect(m_ui.verifyButton, &QPushButton::clicked, this, &MainWidget::onVerifyKeyPassword);
    connect(m_ui.changeButton, &QPushButton::clicked, this, &MainWidget::onChangeKeyPassword);
    connect(m_ui.renameButton, &QPushButton::clicked, this, &MainWidget::onChangeKeyName);
    connect(m_ui.infoButton, &QPushButton::clicked, this, &MainWidget::onViewKeyInfo);
    connect(m_ui.viewCertButton, &QPushButton::clicked, this, &MainWidget::onViewCertificateInfo);
    connect(m_ui.delCertButton, &QPushButton::clicked, this, &MainWidget::onDelCertificateInfo);
    connect(m_ui.cleanButton, &QPushButton::clicked, this, &MainWidget::onClearKeyInfo);
    // cellClicked and currentCellChanged both lead to the same handler. The lambda drops the
    // previous row and column arguments.
    connect(table, &QTableWidget::cellClicked, this, &MainWidget::onCertificateTableWidgetCellClicked);
    // Keyboard selection counts like a click.
    connect(table, &QTableWidget::currentCellChanged, this,
            [this](int row, int column) { onCertificateTableWidgetCellClicked(row, column); });
    connect(table, &QTableWidget::itemDoubleClicked, this, &MainWidget::onCertificateTableWidgetDbClicked);

    // Buttons start disabled. initTokenContext then signals success, which fills the combo, or
    // error, which fills the status line.
    toggleKeyButtonEnable(false);
    toggleCertButtonEnable(false);
    initTokenManager();
}

MainWidget::~MainWidget()
{
    // The table's hidden cells point into the manager's lists.
    m_ui.certificateTableWidget->setRowCount(0);
    // Deleted only after the table is emptied, so no cell still points into the manager's
    // certificate lists.
    delete m_manager;
}

void MainWidget::initTokenManager()
{
    // The window is passed as the manager's event receiver, not as its Qt parent, so the
    // destructor deletes it explicitly.
    m_manager = new TokenManager(this);
    connect(m_manager, &TokenManager::managerTokenInitError, this, &MainWidget::onTokenInitError);
    connect(m_manager, &TokenManager::managerTokenInitSuccess, this, &MainWidget::onTokenInitSuccess);
    connect(m_manager, &TokenManager::toggleCleanKeyInfoButtonEnable, this,
            &MainWidget::onToggleCleanKeyInfoButtonEnable);
    connect(m_manager, &TokenManager::tokenServiceStatusChange, this, &MainWidget::onTokenServiceStatusChange);
    m_manager->initTokenContext();
}

void MainWidget::toggleKeyButtonEnable(bool enable)
{
    for (QPushButton* button : {m_ui.verifyButton, m_ui.changeButton, m_ui.renameButton, m_ui.infoButton})
        button->setEnabled(enable);
}

void MainWidget::toggleCertButtonEnable(bool enable)
{
    m_ui.viewCertButton->setEnabled(enable);
    // The delete button is disabled and hidden whatever enable is. Only a cell click can enable it
    // again.
    m_ui.delCertButton->setEnabled(false);
    m_ui.delCertButton->hide();
    m_ui.cleanButton->setEnabled(enable);
}

void MainWidget::onTokenInitSuccess()
{
    m_serviceAvailable = true;
    setStatusText(QString());
    setKeyComboBox();
}

// Without the device service the window says so in its status line (a box
// at start-up would sit in a corner before the window shows) and the
// manager's watcher keeps looking for the service.
void MainWidget::onTokenInitError()
{
    m_serviceAvailable = false;
    setStatusText(tr("Token环境初始化失败，检查token驱动是否开启！正在等待token驱动启动…"));
}

void MainWidget::onTokenServiceStatusChange(bool available)
{
    m_serviceAvailable = available;
    if (available)
        setStatusText(QString());
    else
        setStatusText(tr("与token驱动的连接已中断，正在等待token驱动重新启动…"));
    setKeyComboBox();
}

void MainWidget::setStatusText(const QString& text)
{
    m_ui.statusLabel->setText(text);
    m_ui.statusLabel->setVisible(!text.isEmpty());
}

void MainWidget::onToggleCleanKeyInfoButtonEnable(bool enable)
{
    m_ui.cleanButton->setEnabled(enable);
}

void MainWidget::setKeyComboBox()
{
    // The shown token's combo text is remembered so it can be reselected after the refresh.
    const QString previous = m_currentToken;
    QStringList infos;
    // On an exception infos stays empty, so the combo is cleared and the table below ends up
    // empty.
    try {
        m_manager->refreshTokenList();
        infos = m_manager->getTokenComboInfos();
    } catch (...) {
        ShowNotice(this, Text("获取token列表时发生异常!"));
    }
    // Fill without a table rebuild per entry, then select the token shown
    // before when it is still there.
    {
        // Blocking stops clear, addItems and setCurrentIndex from each triggering
        // onKeyComboBoxChanged. It is called once at the end instead.
        const QSignalBlocker blocker(m_ui.keyComboBox);
        m_ui.keyComboBox->clear();
        m_ui.keyComboBox->addItems(infos);
        const int keep = infos.indexOf(previous);
        // For example, if the previous token is now at index 2, index 2 is selected. If it is
        // gone, index 0 is selected. If the list is empty, -1 leaves empty text.
        m_ui.keyComboBox->setCurrentIndex(keep >= 0 ? keep : (infos.isEmpty() ? -1 : 0));
    }
    // A blank previous token never counts as gone.
    const bool gone = !previous.isEmpty() && !infos.contains(previous);
    if (gone && m_openDialog) {
        // The token of the open dialog was pulled out: say why it closes.
        m_openDialog->reject();
        if (m_serviceAvailable)
            setStatusText(tr("Token已拔出，它的信息窗口已关闭。"));
    } else if (m_serviceAvailable && !gone && !infos.isEmpty()) {
        setStatusText(QString()); // a note about a pulled token is old news once tokens are back
    }
    // Called even when the selection is unchanged, so the buttons and table match the refreshed
    // list.
    onKeyComboBoxChanged(m_ui.keyComboBox->currentText());
}

void MainWidget::onKeyComboBoxChanged(const QString& text)
{
    m_currentToken = text;
    toggleKeyButtonEnable(!text.isEmpty());
    // Certificate buttons stay off until a row is clicked.
    toggleCertButtonEnable(false);
    setCertificateTableWidget();
}

void MainWidget::setCertificateTableWidget()
{
    QTableWidget* table = m_ui.certificateTableWidget;
    table->clearContents();
    table->setRowCount(0);
    table->setColumnCount(kItemColumn + 1);
    table->setColumnHidden(kItemColumn, true);
    table->setTextElideMode(Qt::ElideRight);
    // Items whose getIsExist is false are skipped, so row numbers count shown certificates only.
    const QList<CertificateItem*> items = m_manager->getCertificateList(m_currentToken);
    int widest[kTextColumns] = {0};
    for (CertificateItem* item : items) {
        if (!item->getIsExist())
            continue;
        const int row = table->rowCount();
        table->insertRow(row);
        for (int column = 0; column < kTextColumns; ++column) {
            auto* cell = new QTableWidgetItem(item->getText(CertColumnRole(column)));
            cell->setToolTip(item->getText(CertColumnRole(column)));
            table->setItem(row, column, cell);
            // Each column keeps its widest cell text plus kCellPadding.
            widest[column] = qMax(widest[column], QFontMetrics(cell->font()).horizontalAdvance(cell->text()) + kCellPadding);
        }
        auto* hidden = new QTableWidgetItem;
        hidden->setData(Qt::UserRole, QVariant::fromValue(static_cast<void*>(item)));
        table->setItem(row, kItemColumn, hidden);
    }
    if (table->rowCount() > 0) {
        for (int column = 0; column < kTextColumns; ++column) {
            // The width is the larger of the content and the heading hint. Holder and issuer, the
            // columns up to CERT_ROLE_ISSUER, are then capped. For example, a 230-pixel holder
            // becomes 150 and its tooltip shows the full text.
            int width = qMax(widest[column], table->horizontalHeader()->sectionSizeHint(column));
            if (column <= CERT_ROLE_ISSUER)
                width = qMin(width, kMaxNameColumnWidth);
            table->setColumnWidth(column, width);
        }
    } else {
        // An empty table still shows readable headings across its width.
        const int width = qMax(table->viewport()->width(), 600) / kTextColumns;
        for (int column = 0; column < kTextColumns; ++column)
            table->setColumnWidth(column, width);
    }
}

CertificateItem* MainWidget::itemOfRow(int row) const
{
    QTableWidgetItem* hidden = m_ui.certificateTableWidget->item(row, kItemColumn);
    // Returns null when the row has no hidden cell, such as currentRow -1 on an empty table.
    return hidden ? static_cast<CertificateItem*>(hidden->data(Qt::UserRole).value<void*>()) : nullptr;
}

void MainWidget::showResult(bool success, uint32_t code, const char* successText, const char* failureText,
                            bool quietWhenAbsent)
{
    if (success) {
        ShowNotice(this, Text(successText));
        return;
    }
    // Cancellation is always silent. A missing token is silent only when quietWhenAbsent is true,
    // which only verify passes.
    if (code == kUserCancelled || (quietWhenAbsent && code == kTokenAbsent))
        return;
    ShowNotice(this, Text(failureText));
}

uint32_t MainWidget::runOffGuiThread(const std::function<uint32_t()>& flow)
{
    // The local loop below keeps delivering events, so this guards against a second flow starting.
    if (m_busy)
        return kUserCancelled; // one flow at a time (the buttons are disabled anyway)
    m_busy = true;
    // While busy, the manager holds back watcher reports, so no list is rebuilt under the flow.
    m_manager->setBusy(true);
    setEnabled(false);
    uint32_t result = 0;
    QEventLoop loop;
    // result and flow are captured by reference. Both outlive the thread because of the wait
    // below.
    QThread* worker = QThread::create([&] { result = flow(); });
    // Queued, so even if finished fires before exec starts, the quit is delivered once the loop
    // runs.
    connect(worker, &QThread::finished, &loop, &QEventLoop::quit, Qt::QueuedConnection);
    worker->start();
    // Paints, moves and window-manager pings are answered here; input to
    // this window is dropped because it is disabled.
    loop.exec();
    // Waits until the thread has fully ended before deleting it.
    worker->wait();
    delete worker;
    setEnabled(true);
    m_busy = false;
    m_manager->setBusy(false); // hands on what the watcher reported meanwhile
    return result;
}

void MainWidget::closeEvent(QCloseEvent* event)
{
    // The flow's thread uses the manager: the window stays until it is over.
    if (m_busy) {
        event->ignore();
        return;
    }
    QWidget::closeEvent(event);
}

void MainWidget::onVerifyKeyPassword()
{
    // The slot is looked up on the GUI thread, and only the number reaches the worker.
    const int slot = m_manager->getKeySlotIDFromComboInfo(m_currentToken);
    TokenManager* manager = m_manager;
    const uint32_t err = runOffGuiThread([manager, slot] {
        uint32_t code = 0;
        // The bool result is ignored. code carries the outcome, with 0 meaning success.
        manager->verifyKeyPassword(slot, &code);
        return code;
    });
    const bool ok = err == 0;
    std::printf("校验密码 Ret=%08X\n", err);
    showResult(ok, err, "校验密码成功!", "校验密码失败!", true);
}

void MainWidget::onChangeKeyPassword()
{
    const int slot = m_manager->getKeySlotIDFromComboInfo(m_currentToken);
    TokenManager* manager = m_manager;
    const uint32_t err = runOffGuiThread([manager, slot] {
        uint32_t code = 0;
        manager->changeKeyPassword(slot, &code);
        return code;
    });
    const bool ok = err == 0;
    std::printf("修改密码 Ret=%08X\n", err);
    showResult(ok, err, "修改密码成功!", "修改密码失败!", false);
}

void MainWidget::onChangeKeyName()
{
    const int slot = m_manager->getKeySlotIDFromComboInfo(m_currentToken);
    TokenManager* manager = m_manager;
    const uint32_t err = runOffGuiThread([manager, slot] {
        uint32_t code = 0;
        manager->onChangeKeyName(slot, &code);
        return code;
    });
    const bool ok = err == 0;
    std::printf("更改名称 Ret=%08X\n", err);
    if (ok) {
        // The device record and combo text are refreshed, and the entry is edited in place with
        // signals blocked, so no table rebuild occurs. m_currentToken is updated so later lookups
        // by text still find the slot.
        m_manager->updateDeviceInfoMapFromID(slot);
        const QString renamed = m_manager->getComboInfoFromID(slot);
        const int index = m_ui.keyComboBox->currentIndex();
        if (index >= 0 && !renamed.isEmpty()) {
            const QSignalBlocker blocker(m_ui.keyComboBox);
            m_ui.keyComboBox->setItemText(index, renamed);
            m_currentToken = renamed;
        }
    }
    showResult(ok, err, "更改名称成功!", "更改名称失败!", false);
}

int MainWidget::runDialog(QDialog* dialog)
{
    // Lets setKeyComboBox reject the dialog if its token is pulled while it is open.
    m_openDialog = dialog;
    const int result = dialog->exec();
    m_openDialog = nullptr;
    return result;
}

void MainWidget::onViewKeyInfo()
{
    const int slot = m_manager->getKeySlotIDFromComboInfo(m_currentToken);
    // Negative when the combo text matches no known token, such as an empty combo.
    if (slot < 0)
        return;
    m_manager->updateDeviceInfoMapFromID(slot);
    ViewKeyMessageDlg dialog(this);
    dialog.setKeyMessage(m_manager->getKeyMessageFromComboInfo(m_manager->getComboInfoFromID(slot)));
    runDialog(&dialog);
}

void MainWidget::onCertificateTableWidgetCellClicked(int row, int)
{
    const CertificateItem* item = itemOfRow(row);
    if (item && item->getIsExist()) {
        m_ui.viewCertButton->setEnabled(true);
        // Delete is enabled only when the token has at least two existing certificates.
        m_ui.delCertButton->setEnabled(m_manager->getExistCertCount(m_currentToken) >= 2);
    } else {
        m_ui.viewCertButton->setEnabled(false);
        m_ui.delCertButton->setEnabled(false);
    }
}

void MainWidget::onCertificateTableWidgetDbClicked(QTableWidgetItem* item)
{
    if (item)
        viewCertificateInfo(item->row());
}

void MainWidget::onViewCertificateInfo()
{
    viewCertificateInfo(m_ui.certificateTableWidget->currentRow());
}

void MainWidget::viewCertificateInfo(int row)
{
    const CertificateItem* item = itemOfRow(row);
    if (!item || !item->getIsExist())
        return;
    CertificateInfoDialog dialog(this);
    dialog.showCertificateInfo(item);
    runDialog(&dialog);
}

void MainWidget::onDelCertificateInfo()
{
    const CertificateItem* item = itemOfRow(m_ui.certificateTableWidget->currentRow());
    if (!item)
        return;
    // The item may go while the question is open (a token event rebuilds the list).
    const QString container = item->getContainerName();
    const QString token = m_currentToken;
    item = nullptr;
    QMessageBox question(QMessageBox::Question, Text("证书即将删除"),
                         Text("该删除操作完成后，您需要回到电子银行开户行网点重新下载证书，请勿轻易进行此操作!"),
                         QMessageBox::NoButton, this);
    QPushButton* yes = question.addButton(Text("是"), QMessageBox::YesRole);
    QPushButton* no = question.addButton(Text("否"), QMessageBox::NoRole);
    // No is the default, so pressing Enter does not delete.
    question.setDefaultButton(no);
    question.exec();
    // Stops if the user refused or the shown token changed while the question was open.
    if (question.clickedButton() != yes || token != m_currentToken)
        return;
    const int slot = m_manager->getKeySlotIDFromComboInfo(token);
    TokenManager* manager = m_manager;
    // Deletion runs on the worker thread with keyUsage 0.
    const uint32_t err = runOffGuiThread([manager, container, slot] { return manager->deleteCert(container, slot, 0); });
    if (err == 0) {
        ShowNotice(this, Text("删除证书成功！"));
        toggleCertButtonEnable(false);
        setCertificateTableWidget();
    } else if (err != kUserCancelled) {
        ShowNotice(this, Text("删除证书失败！"));
    }
}

void MainWidget::onClearKeyInfo()
{
    // Unlike deletion, clearing runs directly on the GUI thread.
    const uint32_t err = m_manager->clearKeyInfo(m_currentToken);
    if (err == 0) {
        ShowNotice(this, Text("清理Vantel信息成功！"));
        toggleCertButtonEnable(false);
        setCertificateTableWidget();
    } else if (err != kUserCancelled) {
        ShowNotice(this, Text("清理Vantel信息失败！"));
    }
}

void MainWidget::onChangeLanguage(int index)
{
    m_languageIndex = index;
    const QString abbreviation = MultiLanguageTool::getLanguageAbbreviationFromIndex(index);
    MultiLanguageTool::setLanguageIni(abbreviation);
    if (m_translator)
        m_translator->load(QStringLiteral(":/main_widget_%1.qm").arg(abbreviation));
    m_ui.retranslateUi(this);
    // The table is rebuilt after retranslateUi has reset the form's texts.
    setCertificateTableWidget();
}

void MainWidget::customEvent(QEvent* event)
{
    if (event->type() == TokenManager::kDeviceChangeEvent) {
        std::printf("收到信息 token发生插拔事件,开始读取token列表 \n");
        std::fflush(stdout);
        // A device change refreshes the whole token list and then the table.
        setKeyComboBox();
    } else if (event->type() == TokenManager::kCertificateChangeEvent) {
        // A certificate change redraws the table only when the changed slot is the one shown.
        if (m_manager->getCertChangeSlotID() == m_manager->getKeySlotIDFromComboInfo(m_currentToken)) {
            std::printf("收到信息 证书改变，更新证书列表 \n");
            std::fflush(stdout);
            toggleCertButtonEnable(false);
            setCertificateTableWidget();
        }
    }
}

void MainWidget::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::LanguageChange) {
        // Blocked so restoring the index does not call onChangeLanguage again.
        const QSignalBlocker blocker(m_ui.languageComboBox);
        m_ui.languageComboBox->setCurrentIndex(m_languageIndex);
    }
    QWidget::changeEvent(event);
}
