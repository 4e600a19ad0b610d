// The non-visual half of keymanager: the token context, per-slot device
// records, display strings and certificates, the event thread, and every
// user action that touches a token (PIN entry goes to the PIN pad daemon).
// The window only calls it and shows what it returns.
#pragma once

#include "CertificateItem.h"
#include "DeviceConfig.h"

#include <QEvent>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QThread>

#include <cstdint>

class TokenManagerHandler;

class TokenManager : public QObject {
    Q_OBJECT
public:
    // Events posted to the receiver.
    static constexpr QEvent::Type kDeviceChangeEvent = static_cast<QEvent::Type>(1001);
    static constexpr QEvent::Type kCertificateChangeEvent = static_cast<QEvent::Type>(1002);
    static constexpr int kSlotCapacity = 10;

    struct KeyMessage {
        QString name;
        QString serial;
        QString capacity;
        QString retryCount;
    };

    explicit TokenManager(QObject* eventReceiver, QObject* parent = nullptr);
    ~TokenManager() override;

    void initTokenContext();
    void finalTokenContext();

    int64_t refreshTokenList();
    const QList<uint32_t>& slotList() const { return m_slots; }
    int64_t getTokenInfo(uint32_t slot, _S_DEV_CONFIG* config);
    QStringList getTokenComboInfos();
    void updateDeviceInfoMapFromID(int slot);
    QString getComboInfoFromID(int slot) const;
    int getKeySlotIDFromComboInfo(const QString& text) const;
    KeyMessage getKeyMessageFromComboInfo(const QString& text) const;

    bool verifyKeyPassword(int slot, uint32_t* err);
    bool onVerifyKeyPassword(const QString& text, uint32_t* err);
    bool onChangeKeyPassword(const QString& text, uint32_t* err);
    // The flows by slot touch no table of the model, so a worker thread may run them.
    bool changeKeyPassword(int slot, uint32_t* err);
    bool onChangeKeyName(int slot, uint32_t* err = nullptr);

    QList<CertificateItem*> getCertificateList(const QString& text);
    int getExistCertCount(const QString& text) const;
    int getNoExistCertCount(int slot) const;
    CertificateItem* getCertInfoFromCertName(const QString& name) const;
    uint32_t deleteCert(const CertificateItem* item, const QString& text);
    uint32_t deleteCert(const QString& name, int slot, uint8_t keyUsage);
    uint32_t clearKeyInfo(const QString& text);
    void clearCerificateInfoMap();
    int getCertChangeSlotID() const { return m_certChangeSlot; }

    // While a flow runs on a worker thread (the GUI thread waits in a local
    // event loop), what the watcher reports is held back and handed on, in
    // order, once the flow is over: nothing touches the object cache or
    // rebuilds a list under the flow.
    void setBusy(bool busy);
    bool isBusy() const { return m_busy; }

signals:
    void managerTokenInitSuccess();
    void managerTokenInitError();
    void toggleCleanKeyInfoButtonEnable(bool enable);
    void localEvent();
    // The device service went away (false) or answers again (true).
    void tokenServiceStatusChange(bool available);

private slots:
    void onDeviceStatusChange(int slot);
    void onCertStatusChange(int slot);
    void onServiceStatusChange(bool available);

private:
    void initManagerHandler();
    // Verify (0x100001), change (0x100002) or rename (0x100009) through the daemon.
    uint32_t runPinpadFlow(int slot, uint32_t function, bool replaceFactoryPin);

    TokenManagerHandler* m_handler = nullptr;
    QThread m_thread;
    QObject* m_eventReceiver = nullptr;
    QList<uint32_t> m_slots;
    QMap<int, _S_DEV_CONFIG> m_deviceInfo;
    QMap<int, QString> m_comboInfo;
    QMap<int, QList<CertificateItem*>> m_certificates;
    int m_certChangeSlot = -1;
    uint32_t m_eventOffset = 0;
    bool m_contextOpen = false;
    bool m_threadStarted = false;
    bool m_busy = false;
    // Reports held back while busy: kind (0 device, 1 certificate, 2 service) and value.
    QList<QPair<int, int>> m_heldBack;
};
