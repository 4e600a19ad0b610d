// The PIN dialogs' test class (run by DialogTestsMain.cpp).
#pragma once

#include <QObject>

// Qt Test slots for the PIN dialogs: init() runs before each test function, and
// ruleMessagesAndAnswers_data() supplies the rows for ruleMessagesAndAnswers(), which then runs
// once per row.
class PinDialogsTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void countersAndOkButton();
    void fieldLimitsAndPasteRefused();
    void renameKeepsSixteenBytes();
    void renameFunctionReturnsLabelAndPin();
    void ruleMessagesAndAnswers_data();
    void ruleMessagesAndAnswers();
    void changeChecksInOrder();
    void verifyFlowRetriesAndClears();
    void verifyFlowLockAndCancel();
    void initialiseWithDefaultPinNeverLoops();
    void initialiseAndSetPinThroughDialogs();
    void languageSwitching();
};
