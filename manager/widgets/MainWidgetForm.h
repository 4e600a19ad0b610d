// The main window's form: the banner, the token and language boxes, the
// token operation buttons, the certificate table with its buttons, and the
// about tab. Texts are set in retranslateUi so that a language change can
// set them again.
#pragma once

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QWidget>

class Ui_MainWidget {
public:
    QLabel* bannerLabel = nullptr;
    QTabWidget* tabWidget = nullptr;
    QWidget* manageTab = nullptr;
    QWidget* aboutTab = nullptr;
    QLabel* keyLabel = nullptr;
    QComboBox* keyComboBox = nullptr;
    QLabel* languageLabel = nullptr;
    QComboBox* languageComboBox = nullptr;
    // What the window has to say about the service or the token (waiting for
    // the service, a dialog closed because its token was pulled); hidden when empty.
    QLabel* statusLabel = nullptr;
    QGroupBox* keyGroupBox = nullptr;
    QPushButton* verifyButton = nullptr;
    QPushButton* changeButton = nullptr;
    QPushButton* renameButton = nullptr;
    QPushButton* infoButton = nullptr;
    QGroupBox* certGroupBox = nullptr;
    QTableWidget* certificateTableWidget = nullptr;
    QPushButton* viewCertButton = nullptr;
    QPushButton* delCertButton = nullptr;
    QPushButton* cleanButton = nullptr;
    QLabel* companyLabel = nullptr;
    QLabel* versionLabel = nullptr;

    void setupUi(QWidget* form);
    void retranslateUi(QWidget* form);
};
