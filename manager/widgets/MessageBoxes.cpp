// Message boxes of the manager.
#include "MessageBoxes.h"

#include <QPushButton>

QMessageBox* CreateNoticeBox(QWidget* parent, const QString& text, bool stayOnTop)
{
    auto* box =
        new QMessageBox(QMessageBox::Information, QString::fromUtf8("提示"), text, QMessageBox::NoButton, parent);
    box->setObjectName(QStringLiteral("noticeBox"));
    QPushButton* ok = box->addButton(QString::fromUtf8("确 定"), QMessageBox::AcceptRole);
    box->setDefaultButton(ok);
    if (stayOnTop)
        box->setWindowFlags(box->windowFlags() | Qt::WindowStaysOnTopHint);
    return box;
}

void ShowNotice(QWidget* parent, const QString& text)
{
    QMessageBox* box = CreateNoticeBox(parent, text);
    box->exec();
    delete box;
}
