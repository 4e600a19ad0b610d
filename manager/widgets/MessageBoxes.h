// The manager's message boxes: an information box titled "提示" whose OK
// button reads "确 定".
#pragma once

#include <QMessageBox>
#include <QString>

class QWidget;

// Builds the box (not shown), for callers that show it their own way.
QMessageBox* CreateNoticeBox(QWidget* parent, const QString& text, bool stayOnTop = false);
// Shows the box and waits for the user.
void ShowNotice(QWidget* parent, const QString& text);
