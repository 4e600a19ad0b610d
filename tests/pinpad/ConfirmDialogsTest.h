// The confirmation dialogs' test class (run by DialogTestsMain.cpp).
#pragma once

#include <QObject>

class ConfirmDialogsTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void pollOutcomes_data();
    void pollOutcomes();
    void countDownEndsAsCancelAndIgnoresKeys();
    void labelsByKind();
    void padTypesChooseTheDialog();
};
