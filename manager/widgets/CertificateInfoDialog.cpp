// The certificate details dialog.
#include "CertificateInfoDialog.h"

#include "CertificateItem.h"

#include <QDialogButtonBox>
#include <QHeaderView>
#include <QPushButton>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

// m_tree has no parent yet. It is reparented when added to the tab widget, which the layout places
// under the dialog.
CertificateInfoDialog::CertificateInfoDialog(QWidget* parent) : QDialog(parent), m_tree(new QTreeWidget)
{
    setObjectName(QStringLiteral("CertificateInfoDialog"));
    setWindowTitle(QString::fromUtf8("证书详细信息"));
    // Removes the title bar's context-help button.
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    m_tree->setObjectName(QStringLiteral("certificateTree"));
    m_tree->setColumnCount(2);
    m_tree->setHeaderLabels({QString::fromUtf8("字段"), QString::fromUtf8("值")});
    // Rows are flat, so no expand indicators are drawn.
    m_tree->setRootIsDecorated(false);
    m_tree->setAlternatingRowColors(true);
    m_tree->setWordWrap(true);
    m_tree->header()->setStretchLastSection(true);
    m_tree->setStyleSheet(QStringLiteral("QTreeView::item { padding: 5px 2px; }"));
    auto* tabs = new QTabWidget;
    tabs->addTab(m_tree, QString::fromUtf8("详细"));
    auto* buttons = new QDialogButtonBox;
    QPushButton* ok = buttons->addButton(QString::fromUtf8("确 定"), QDialogButtonBox::AcceptRole);
    ok->setDefault(true);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(tabs);
    layout->addWidget(buttons);
    resize(560, 300);
}

void CertificateInfoDialog::showCertificateInfo(const CertificateItem* item)
{
    // Cleared first, so a null item leaves an empty tree rather than the previous certificate's
    // rows.
    m_tree->clear();
    if (!item)
        return;
    const QPair<QString, QString> rows[] = {
        {QString::fromUtf8("持有者"), item->getSubject()},
        {QString::fromUtf8("颁发者"), item->getIssuer()},
        {QString::fromUtf8("起始时间"), item->getStartTime()},
        {QString::fromUtf8("结束时间"), item->getEndTime()},
        {QString::fromUtf8("签名算法"), item->getSignatureAlgorithm()},
        {QString::fromUtf8("序列号"), item->getSerialNumber()},
    };
    int widest = 0;
    const QFontMetrics metrics(m_tree->font());
    for (const auto& row : rows) {
        auto* entry = new QTreeWidgetItem(m_tree, {row.first, row.second});
        // The tooltip carries the whole value in case the cell wraps or clips it.
        entry->setToolTip(1, row.second);
        widest = qMax(widest, metrics.horizontalAdvance(row.first));
    }
    // The field column fits its widest label plus 101 pixels, and the value column takes the rest.
    // For example, a widest label of 48 pixels gives 149.
    m_tree->setColumnWidth(0, widest + 101);
}
