// The manager's one window: the token box, the token operations and the
// certificate table. All token work goes to TokenManager; the window reacts
// to the user and to the manager's events.
#pragma once

#include "MainWidgetForm.h"
#include "TokenManager.h"

#include <QPointer>

#include <functional>
#include <QWidget>

class QDialog;
class QTableWidgetItem;
class QTranslator;

class MainWidget : public QWidget {
    Q_OBJECT
public:
    explicit MainWidget(QWidget* parent = nullptr);
    // True while a PIN pad flow runs.
    bool isBusy() const { return m_busy; }
    ~MainWidget() override;

    void setTranslator(QTranslator* translator) { m_translator = translator; }
    TokenManager* tokenManager() const { return m_manager; }
    const Ui_MainWidget& form() const { return m_ui; }
    QString currentToken() const { return m_currentToken; }
    // The dialog the window is running now (information or certificate), if any.
    QDialog* openDialog() const { return m_openDialog; }

public slots:
    void toggleKeyButtonEnable(bool enable);
    void toggleCertButtonEnable(bool enable);
    void setKeyComboBox();
    void onVerifyKeyPassword();
    void onChangeKeyPassword();
    void onChangeKeyName();
    void onViewKeyInfo();
    void onViewCertificateInfo();
    void onDelCertificateInfo();
    void onClearKeyInfo();
    void onChangeLanguage(int index);

private slots:
    void onTokenInitSuccess();
    void onTokenInitError();
    void onTokenServiceStatusChange(bool available);
    void onToggleCleanKeyInfoButtonEnable(bool enable);
    void onKeyComboBoxChanged(const QString& text);
    void onCertificateTableWidgetCellClicked(int row, int column);
    void onCertificateTableWidgetDbClicked(QTableWidgetItem* item);

protected:
    void customEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void initTokenManager();
    void setCertificateTableWidget();
    void viewCertificateInfo(int row);
    CertificateItem* itemOfRow(int row) const;
    // Shows a notice unless the code is one the user caused (cancel, token gone).
    void showResult(bool success, uint32_t code, const char* successText, const char* failureText,
                    bool quietWhenAbsent);
    int runDialog(QDialog* dialog);
    // Runs the flow (a PIN pad request, which waits for the user) on a worker
    // thread; meanwhile the window stays painted and answers its window
    // manager but is disabled, and the manager holds back token reports.
    uint32_t runOffGuiThread(const std::function<uint32_t()>& flow);
    // The status line of the window; an empty text hides it.
    void setStatusText(const QString& text);

    Ui_MainWidget m_ui;
    TokenManager* m_manager = nullptr;
    QString m_currentToken;
    QTranslator* m_translator = nullptr;
    int m_languageIndex = 0;
    QPointer<QDialog> m_openDialog;
    bool m_serviceAvailable = false;
    bool m_busy = false;
};
