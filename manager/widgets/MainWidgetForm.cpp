// Layout and texts of the main window's form.
#include "MainWidgetForm.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QVBoxLayout>

namespace {
QString Tr(const char* text)
{
    return QCoreApplication::translate("MainWidget", text);
}
} // namespace

void Ui_MainWidget::setupUi(QWidget* form)
{
    form->setObjectName(QStringLiteral("MainWidget"));
    form->resize(860, 560);
    form->setMinimumSize(680, 500);

    bannerLabel = new QLabel(form);
    bannerLabel->setObjectName(QStringLiteral("bannerLabel"));
    bannerLabel->setFixedHeight(93);
    bannerLabel->setStyleSheet(QStringLiteral("background-color: rgb(255, 255, 255);\nimage: url(:/ManagerTool.bmp);"));

    tabWidget = new QTabWidget(form);
    tabWidget->setObjectName(QStringLiteral("tabWidget"));
    manageTab = new QWidget;
    aboutTab = new QWidget;
    tabWidget->addTab(manageTab, QString());
    tabWidget->addTab(aboutTab, QString());

    // Token and language selection.
    keyLabel = new QLabel(manageTab);
    keyComboBox = new QComboBox(manageTab);
    keyComboBox->setObjectName(QStringLiteral("keyComboBox"));
    keyComboBox->setMinimumWidth(360);
    keyComboBox->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    languageLabel = new QLabel(manageTab);
    languageComboBox = new QComboBox(manageTab);
    languageComboBox->setObjectName(QStringLiteral("languageComboBox"));
    auto* selectRow = new QHBoxLayout;
    selectRow->addWidget(keyLabel);
    selectRow->addWidget(keyComboBox, 1);
    selectRow->addSpacing(16);
    selectRow->addWidget(languageLabel);
    selectRow->addWidget(languageComboBox);

    statusLabel = new QLabel(manageTab);
    statusLabel->setObjectName(QStringLiteral("statusLabel"));
    statusLabel->setWordWrap(true);
    statusLabel->setStyleSheet(QStringLiteral("color: rgb(170, 40, 30);"));
    statusLabel->hide();

    // Token operations.
    keyGroupBox = new QGroupBox(manageTab);
    verifyButton = new QPushButton(keyGroupBox);
    verifyButton->setObjectName(QStringLiteral("verifyButton"));
    changeButton = new QPushButton(keyGroupBox);
    changeButton->setObjectName(QStringLiteral("changeButton"));
    renameButton = new QPushButton(keyGroupBox);
    renameButton->setObjectName(QStringLiteral("renameButton"));
    infoButton = new QPushButton(keyGroupBox);
    infoButton->setObjectName(QStringLiteral("infoButton"));
    auto* keyRow = new QHBoxLayout(keyGroupBox);
    for (QPushButton* button : {verifyButton, changeButton, renameButton, infoButton}) {
        button->setMinimumHeight(30);
        keyRow->addWidget(button);
    }

    // Certificates.
    certGroupBox = new QGroupBox(manageTab);
    certificateTableWidget = new QTableWidget(certGroupBox);
    certificateTableWidget->setObjectName(QStringLiteral("certificateTableWidget"));
    certificateTableWidget->setColumnCount(7);
    certificateTableWidget->verticalHeader()->setVisible(false);
    // The last visible column takes what is left, so rows reach across the table.
    certificateTableWidget->horizontalHeader()->setStretchLastSection(true);
    certificateTableWidget->horizontalHeader()->setHighlightSections(false);
    certificateTableWidget->setAlternatingRowColors(true);
    certificateTableWidget->setShowGrid(false);
    viewCertButton = new QPushButton(certGroupBox);
    viewCertButton->setObjectName(QStringLiteral("viewCertButton"));
    delCertButton = new QPushButton(certGroupBox);
    delCertButton->setObjectName(QStringLiteral("delCertButton"));
    cleanButton = new QPushButton(certGroupBox);
    cleanButton->setObjectName(QStringLiteral("cleanButton"));
    auto* certButtons = new QHBoxLayout;
    certButtons->addStretch(1);
    for (QPushButton* button : {viewCertButton, delCertButton, cleanButton}) {
        button->setMinimumHeight(30);
        button->setMinimumWidth(110);
        certButtons->addWidget(button);
    }
    auto* certLayout = new QVBoxLayout(certGroupBox);
    certLayout->addWidget(certificateTableWidget);
    certLayout->addLayout(certButtons);

    auto* manageLayout = new QVBoxLayout(manageTab);
    manageLayout->addLayout(selectRow);
    manageLayout->addWidget(statusLabel);
    manageLayout->addWidget(keyGroupBox);
    manageLayout->addWidget(certGroupBox, 1);

    // About.
    companyLabel = new QLabel(aboutTab);
    companyLabel->setAlignment(Qt::AlignCenter);
    versionLabel = new QLabel(aboutTab);
    versionLabel->setAlignment(Qt::AlignCenter);
    auto* aboutLayout = new QVBoxLayout(aboutTab);
    aboutLayout->addStretch(1);
    aboutLayout->addWidget(companyLabel);
    aboutLayout->addWidget(versionLabel);
    aboutLayout->addStretch(1);

    auto* layout = new QVBoxLayout(form);
    layout->setContentsMargins(0, 0, 0, 8);
    layout->addWidget(bannerLabel);
    auto* body = new QVBoxLayout;
    body->setContentsMargins(10, 4, 10, 0);
    body->addWidget(tabWidget);
    layout->addLayout(body, 1);

    retranslateUi(form);
}

void Ui_MainWidget::retranslateUi(QWidget* form)
{
    form->setWindowTitle(Tr("二代Vantel管理工具（Zandoria科技股份有限公司）"));
    tabWidget->setTabText(0, Tr("Vantel管理"));
    tabWidget->setTabText(1, Tr("关于"));
    keyLabel->setText(Tr("选择Vantel"));
    languageLabel->setText(Tr("选择语言"));
    keyGroupBox->setTitle(Tr("Vantel操作"));
    verifyButton->setText(Tr("校验Vantel密码"));
    changeButton->setText(Tr("修改Vantel密码"));
    renameButton->setText(Tr("更改Vantel名称"));
    infoButton->setText(Tr("查看Vantel信息"));
    certGroupBox->setTitle(Tr("证书列表"));
    certificateTableWidget->setHorizontalHeaderLabels(
        {Tr("持有者"), Tr("颁发者"), Tr("起始日期"), Tr("结束日期"), Tr("用途"), Tr("密钥类型"), QString()});
    viewCertButton->setText(Tr("查看证书"));
    delCertButton->setText(Tr("删除证书"));
    cleanButton->setText(Tr("清理Vantel信息"));
    companyLabel->setText(Tr("Zandoria科技股份有限公司"));
    versionLabel->setText(Tr("管理工具版本 9.0.2"));
}
