// TokenManager: slot tables, certificate lists and the PIN pad flows.
#include "TokenManager.h"

#include "CertificateObjects.h"
#include "DeviceRecordFields.h"
#include "KavixErrors.h"
#include "KavixToken.h"
#include "P11Inter.h"
#include "P11TokenApi.h"
#include "PinpadDaemonClient.h"
#include "PinpadDaemonParam.h"
#include "SystemPaths.h"
#include "TokenManagerHandler.h"
#include "ZelException.h"

#include <QCoreApplication>
#include <QPair>

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint32_t kDeviceInfoType = 0xE0000;
constexpr uint32_t kParamReplaceFactoryPin = 411;
constexpr uint32_t kParamCleanMode = 100303;
// The result reported for any exception that is not a ZEL exception.
constexpr uint32_t kResultFailed = 0xE011FFFF;
constexpr uint32_t kResultInvalidArgument = 0xE0110001;
constexpr uint32_t kNameListRoom = 5120;
constexpr uint32_t kPublicValueRoom = 4096;
// The same limit as kMaxCertificateBytes, so certificates from containers and bare objects share
// one maximum size.
constexpr uint32_t kCertificateRoom = 32768;

// Runs a token-core call; an exception becomes its code.
template <typename F> uint32_t Guarded(F&& call)
{
    try {
        return static_cast<uint32_t>(call());
    } catch (const ZEL::CZelException& e) {
        return static_cast<uint32_t>(e.GetCode());
    } catch (...) {
        return kResultFailed;
    }
}

// The provider beside this program (the application directory when installed).
std::string ProviderPath()
{
    char self[4096] = {0};
    // readlink does not add a terminating zero; the buffer is pre-zeroed and the returned length
    // is used explicitly.
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length > 0) {
        std::string dir(self, static_cast<size_t>(length));
        // Keeping everything up to and including the last slash yields the directory with its
        // trailing slash; a path without a slash yields an empty directory.
        dir = dir.substr(0, dir.rfind('/') + 1);
        const std::string path = dir + "libQ7P11_MPHVX.so";
        // An unreadable provider beside the executable falls back to the installed application
        // directory.
        if (access(path.c_str(), R_OK) == 0)
            return path;
    }
    return std::string(ZEL::Paths::kAppDir) + "libQ7P11_MPHVX.so";
}

// Loads the provider and opens a session on the slot; closes and unloads on the way out.
class ProviderSession {
public:
    explicit ProviderSession(uint32_t slot)
    {
        // The session is opened only after the library loaded; a load failure is reported as
        // CKR_GENERAL_ERROR.
        m_loaded = m_inter.Init(ProviderPath().c_str()) == CKR_OK;
        if (m_loaded)
            m_result = m_inter.OpenSession(slot);
        else
            m_result = CKR_GENERAL_ERROR;
        m_open = m_loaded && m_result == CKR_OK;
    }
    ~ProviderSession()
    {
        // The session is closed before the library is unloaded, because closing it calls into that
        // library.
        if (m_open)
            m_inter.CloseSession();
        if (m_loaded)
            m_inter.Free();
    }
    // Copying is disabled so that only one destructor closes and unloads.
    ProviderSession(const ProviderSession&) = delete;
    ProviderSession& operator=(const ProviderSession&) = delete;

    bool Open() const { return m_open; }
    CK_RV Result() const { return m_result; }
    CP11Inter& Inter() { return m_inter; }

private:
    CP11Inter m_inter;
    bool m_loaded = false;
    bool m_open = false;
    CK_RV m_result = CKR_OK;
};

tag_H_DATA NameData(const QByteArray& name)
{
    // The result points at the bytes of name, so name must stay alive and unchanged while the
    // result is in use.
    return tag_H_DATA{reinterpret_cast<unsigned char*>(const_cast<char*>(name.constData())),
                      static_cast<uint32_t>(name.size())};
}

} // namespace

TokenManager::TokenManager(QObject* eventReceiver, QObject* parent)
    : QObject(parent), m_handler(new TokenManagerHandler), m_eventReceiver(eventReceiver)
{
    initManagerHandler();
}

TokenManager::~TokenManager()
{
    // The worker thread is stopped and waited for before its handler is deleted, so no handler
    // slot is still running at deletion.
    m_handler->exitThread();
    m_thread.quit();
    m_thread.wait();
    delete m_handler;
    // The token context is closed only when it is open, and the certificate items are freed last.
    if (m_contextOpen)
        finalTokenContext();
    clearCerificateInfoMap();
}

void TokenManager::initManagerHandler()
{
    // After the move, queued connections run onLocalEvent on the worker thread, and the handler's
    // status signals reach this object on its own thread.
    m_handler->moveToThread(&m_thread);
    connect(this, &TokenManager::localEvent, m_handler, &TokenManagerHandler::onLocalEvent);
    connect(m_handler, &TokenManagerHandler::deviceStatusChange, this, &TokenManager::onDeviceStatusChange);
    connect(m_handler, &TokenManagerHandler::certStatusChange, this, &TokenManager::onCertStatusChange);
    connect(m_handler, &TokenManagerHandler::serviceStatusChange, this, &TokenManager::onServiceStatusChange);
}

void TokenManager::initTokenContext()
{
    bool opened = false;
    try {
        uint32_t cursor = 0;
        // Success returns 0 and an event cursor, which the watcher resumes from.
        if (KavixT_ContextInit(&cursor) == 0) {
            opened = true;
            m_eventOffset = cursor;
        }
    } catch (...) {
    }
    // An exception from the init is treated like any other failure.
    m_contextOpen = opened;
    if (opened)
        emit managerTokenInitSuccess();
    else
        emit managerTokenInitError();
    // The watcher runs either way: without the service it keeps asking for
    // it and reports when it answers.
    m_handler->setEventOffset(m_eventOffset);
    m_handler->setServiceAvailable(opened);
    // The worker starts only once; later calls refresh its offset and availability without
    // restarting it, and localEvent fires only on that first start.
    if (!m_threadStarted) {
        m_threadStarted = true;
        m_thread.start(QThread::InheritPriority);
        emit localEvent();
    }
}

void TokenManager::finalTokenContext()
{
    try {
        // If the close throws, m_contextOpen stays true and an error is signalled instead.
        KavixT_ContextFinal(nullptr);
        m_contextOpen = false;
    } catch (...) {
        emit managerTokenInitError();
    }
}

int64_t TokenManager::refreshTokenList()
{
    uint32_t slotIds[kSlotCapacity] = {0};
    // count is the room on input and the number of slots on output.
    uint32_t count = kSlotCapacity;
    // The list is emptied first, so a failed query leaves no slots.
    m_slots.clear();
    const uint32_t result = Guarded([&] { return KavixT_GetSlotList(1, slotIds, &count); });
    if (result != 0)
        return result;
    // A larger reported count is clamped so the loop never reads past slotIds.
    if (count > kSlotCapacity)
        count = kSlotCapacity;
    std::printf("TOKEN LIST:\n");
    for (uint32_t i = 0; i < count; ++i) {
        m_slots.append(slotIds[i]);
        std::printf("  %d,\n", static_cast<int>(slotIds[i]));
    }
    std::fflush(stdout);
    return 0;
}

int64_t TokenManager::getTokenInfo(uint32_t slot, _S_DEV_CONFIG* config)
{
    // Zeroing means fields the call leaves unfilled read as 0; ulSize carries the record's size to
    // the call.
    std::memset(config, 0, sizeof(*config));
    config->ulSize = sizeof(_S_DEV_CONFIG);
    const uint32_t result = Guarded([&] { return KavixT_GetDeviceInfo(slot, kDeviceInfoType, config); });
    std::printf("获取TOKEN信息, Ret=%08X\n", result);
    std::fflush(stdout);
    return result;
}

QStringList TokenManager::getTokenComboInfos()
{
    // Both maps are rebuilt, and a slot whose info cannot be read is dropped from them and from
    // the list returned.
    m_deviceInfo.clear();
    m_comboInfo.clear();
    QStringList infos;
    for (uint32_t slot : m_slots) {
        _S_DEV_CONFIG record;
        if (getTokenInfo(slot, &record) != 0)
            continue;
        // The display text is later the only key back to a slot, so two tokens with the same
        // serial and label give identical texts that cannot be told apart.
        const QString text = DisplayString(record);
        m_deviceInfo.insert(static_cast<int>(slot), record);
        m_comboInfo.insert(static_cast<int>(slot), text);
        infos.append(text);
    }
    return infos;
}

void TokenManager::updateDeviceInfoMapFromID(int slot)
{
    // A negative slot or a failed read leaves the existing entries as they are.
    if (slot < 0)
        return;
    _S_DEV_CONFIG record;
    if (getTokenInfo(static_cast<uint32_t>(slot), &record) != 0)
        return;
    m_deviceInfo.insert(slot, record);
    m_comboInfo.insert(slot, DisplayString(record));
}

QString TokenManager::getComboInfoFromID(int slot) const
{
    return m_comboInfo.value(slot);
}

int TokenManager::getKeySlotIDFromComboInfo(const QString& text) const
{
    if (text.isEmpty())
        return -1;
    for (auto it = m_comboInfo.constBegin(); it != m_comboInfo.constEnd(); ++it) {
        // The first match in map order wins when texts repeat.
        if (it.value() == text)
            return it.key();
    }
    return -1;
}

TokenManager::KeyMessage TokenManager::getKeyMessageFromComboInfo(const QString& text) const
{
    KeyMessage message;
    const int slot = getKeySlotIDFromComboInfo(text);
    // Unknown text gives a message whose fields are all empty.
    if (slot < 0 || !m_deviceInfo.contains(slot))
        return message;
    const _S_DEV_CONFIG& record = m_deviceInfo[slot];
    message.name = RecordLabel(record);
    message.serial = switchShellNnm(record);
    message.capacity = CapacityText(record);
    message.retryCount = QString::number(UserPinTries(record));
    return message;
}

uint32_t TokenManager::runPinpadFlow(int slot, uint32_t function, bool replaceFactoryPin)
{
    if (slot < 0)
        return kResultInvalidArgument;
    _S_DEV_CONFIG record;
    uint32_t result = static_cast<uint32_t>(getTokenInfo(static_cast<uint32_t>(slot), &record));
    if (result != 0)
        return result;
    // When asked, a token still on its factory PIN with tries left has that PIN replaced first; a
    // failure here stops before the PIN pad is shown.
    if (replaceFactoryPin && checkDefaultPin(&record)) {
        result = Guarded(
            [&] { return KavixT_ManTokenParam(static_cast<uint32_t>(slot), kParamReplaceFactoryPin, &record); });
        if (result != 0)
            return result;
    }
    // The retry count comes from the record read before any replacement; PIN length is limited to
    // 6 to 20 characters.
    Pinpad::tagPinpadDaemonParam request;
    request.nFunctionType = Pinpad::DAEMON_PIN_REQUEST;
    request.nPadType = function;
    request.padParam.dwFunction = function;
    request.padParam.dwSlotID = static_cast<uint32_t>(slot);
    request.padParam.dwUserType = 2;
    request.padParam.dwOption = 2;
    request.padParam.bMinLen = 6;
    request.padParam.bMaxLen = 20;
    request.padParam.bRetryLeft = UserPinTries(record);
    request.bShareSocket = 0;
    try {
        // The daemon's reply code is the flow's result; an exception becomes kResultFailed.
        return Pinpad::sendToAndRecvFromPinpadDaemon(-1, reinterpret_cast<uint8_t*>(&request),
                                                     Pinpad::kDaemonRequestSize, true);
    } catch (...) {
        return kResultFailed;
    }
}

bool TokenManager::verifyKeyPassword(int slot, uint32_t* err)
{
    const uint32_t result = runPinpadFlow(slot, Pinpad::PADPARAM_FUNC_VERIFY_PIN, true);
    if (err)
        *err = result;
    return result == 0;
}

bool TokenManager::onVerifyKeyPassword(const QString& text, uint32_t* err)
{
    // Text that names no slot gives -1, which runPinpadFlow turns into kResultInvalidArgument.
    return verifyKeyPassword(getKeySlotIDFromComboInfo(text), err);
}

bool TokenManager::onChangeKeyPassword(const QString& text, uint32_t* err)
{
    return changeKeyPassword(getKeySlotIDFromComboInfo(text), err);
}

bool TokenManager::changeKeyPassword(int slot, uint32_t* err)
{
    const uint32_t result = runPinpadFlow(slot, Pinpad::PADPARAM_FUNC_CHANGE_PIN, true);
    if (err)
        *err = result;
    return result == 0;
}

bool TokenManager::onChangeKeyName(int slot, uint32_t* err)
{
    // Renaming skips the factory PIN replacement that verifying and changing the PIN perform.
    const uint32_t result = runPinpadFlow(slot, Pinpad::PADPARAM_FUNC_RENAME_TOKEN, false);
    if (err)
        *err = result;
    return result == 0;
}

QList<CertificateItem*> TokenManager::getCertificateList(const QString& text)
{
    // Every item returned by an earlier call, for any slot, is deleted here, so callers must not
    // keep those pointers.
    clearCerificateInfoMap();
    const int slot = getKeySlotIDFromComboInfo(text);
    if (slot < 0)
        return {};
    // Items are appended straight into the map, which owns them until the next clear.
    QList<CertificateItem*>& items = m_certificates[slot];
    try {
        ProviderSession provider(static_cast<uint32_t>(slot));
        // A provider that cannot be opened leaves the slot's list empty.
        if (!provider.Open())
            return items;
        std::vector<unsigned char> names(kNameListRoom);
        // total is the room on input; the first call asks the size, the second fills names after
        // total is reset to the room, and any failure or oversize sets total to 0 so no container
        // is read.
        uint32_t total = kNameListRoom;
        // A token without containers still has its other certificates listed.
        if (provider.Inter().EnumNames(nullptr, &total) != CKR_OK || total > kNameListRoom)
            total = 0;
        else if (total = kNameListRoom; provider.Inter().EnumNames(names.data(), &total) != CKR_OK)
            total = 0;
        if (total > kNameListRoom)
            total = kNameListRoom;
        std::vector<unsigned char> value(kPublicValueRoom);
        std::vector<unsigned char> cert(kCertificateRoom);
        // Each name: a 2-byte big-endian length, then its bytes; never past the total.
        uint32_t pos = 0;
        // With total 9 and bytes 00 03 A B C 00 02 D E, the names are "ABC" then "DE", and pos
        // ends at 9; a zero length or an overrunning entry ends the scan.
        while (pos + 2 <= total) {
            const uint32_t length = (uint32_t(names[pos]) << 8) | names[pos + 1];
            if (length == 0 || pos + 2 + length > total)
                break;
            const QByteArray nameBytes(reinterpret_cast<const char*>(names.data() + pos + 2), int(length));
            pos += 2 + length;
            const tag_H_DATA name = NameData(nameBytes);
            // Each container is asked for its exchange pair (1) and its signature pair (2), so it
            // adds at most two items; a pair whose state cannot be read adds none.
            for (uint8_t keyUsage = 1; keyUsage <= 2; ++keyUsage) {
                uint32_t keyNumber = 0, algorithm = 0, kind = 0;
                // Both buffers are re-armed with full room each time, because the call writes the
                // used lengths back.
                tag_H_DATA valueData{value.data(), kPublicValueRoom};
                tag_H_DATA certData{cert.data(), kCertificateRoom};
                if (provider.Inter().GetContainerState(name, keyUsage, &keyNumber, &algorithm, &kind, &valueData,
                                                       &certData) != CKR_OK)
                    continue;
                // An over-long length counts as no certificate, so the pair is still listed, as
                // not existing.
                const uint32_t certLength = certData.length <= kCertificateRoom ? certData.length : 0;
                // Named by the key pair's usage in its container (1 exchange,
                // 2 signature): the key kind says "signature" for both pairs
                // of a container filled through the wrapper.
                items.append(new CertificateItem(QString::fromUtf8(nameBytes), uint32_t(keyUsage), cert.data(),
                                                 certLength, keyNumber, certLength != 0));
            }
        }
        // Certificates outside any container (written by other tools) are
        // listed too; those a container already showed are not repeated.
        for (const CertificateObject& object :
             ReadCertificateObjects(provider.Inter().FunctionList(), provider.Inter().Session())) {
            bool listed = false;
            for (const CertificateItem* item : items)
                listed = listed || (item->getIsExist() && item->getDer() == object.value);
            if (!listed)
                items.append(new CertificateItem(object.label, reinterpret_cast<const unsigned char*>(
                                                                   object.value.constData()),
                                                 uint32_t(object.value.size())));
        }
    } catch (...) {
        // What was read so far stays listed.
    }
    return items;
}

int TokenManager::getExistCertCount(const QString& text) const
{
    const int slot = getKeySlotIDFromComboInfo(text);
    int count = 0;
    // Unknown text gives slot -1, whose empty list counts 0.
    for (const CertificateItem* item : m_certificates.value(slot))
        count += item->getIsExist() ? 1 : 0;
    return count;
}

int TokenManager::getNoExistCertCount(int slot) const
{
    int count = 0;
    for (const CertificateItem* item : m_certificates.value(slot))
        count += item->getIsExist() ? 0 : 1;
    return count;
}

CertificateItem* TokenManager::getCertInfoFromCertName(const QString& name) const
{
    for (const auto& list : m_certificates) {
        for (CertificateItem* item : list) {
            // The first item across all slots with this name is returned; a bare certificate is
            // matched by its label.
            if (item->getContainerName() == name)
                return item;
        }
    }
    return nullptr;
}

uint32_t TokenManager::deleteCert(const CertificateItem* item, const QString& text)
{
    if (!item)
        return kResultInvalidArgument;
    // Usage 0 never takes the single-pair branch below.
    return deleteCert(item->getContainerName(), getKeySlotIDFromComboInfo(text), 0);
}

uint32_t TokenManager::deleteCert(const QString& containerName, int slot, uint8_t keyUsage)
{
    if (slot < 0)
        return kResultInvalidArgument;
    try {
        ProviderSession provider(static_cast<uint32_t>(slot));
        if (!provider.Open())
            return static_cast<uint32_t>(provider.Result());
        _S_DEV_CONFIG record;
        uint32_t result = static_cast<uint32_t>(getTokenInfo(static_cast<uint32_t>(slot), &record));
        if (result != 0)
            return result;
        const QByteArray nameBytes = containerName.toUtf8();
        const tag_H_DATA name = NameData(nameBytes);
        // The signature (2) and exchange (1) public keys are probed only to learn whether the
        // container holds key pairs.
        const CK_RV signature = provider.Inter().GetPubKeyInfo(name, 2, nullptr, nullptr, nullptr);
        const CK_RV exchange = provider.Inter().GetPubKeyInfo(name, 1, nullptr, nullptr, nullptr);
        if (signature == CKR_OK || exchange == CKR_OK) {
            uint32_t err = 0;
            // Deleting a container with keys first requires PIN verification on the pad, which may
            // replace a factory PIN, while this session stays open.
            if (!verifyKeyPassword(slot, &err))
                return err;
            // A single pair is removed only when a usage was given and both pairs exist: the key
            // pair first, then its certificate only if that worked.
            if (keyUsage != 0 && signature == CKR_OK && exchange == CKR_OK) {
                result = static_cast<uint32_t>(provider.Inter().DeleteKeyPair(name, keyUsage, true));
                if (result == 0)
                    result = static_cast<uint32_t>(provider.Inter().DeleteCert(name, keyUsage));
                return result;
            }
        }
        // Every other case deletes the whole container object by name.
        return static_cast<uint32_t>(provider.Inter().DeleteObject(name, 0, true));
    } catch (const ZEL::CZelException& e) {
        return static_cast<uint32_t>(e.GetCode());
    } catch (...) {
        return kResultFailed;
    }
}

uint32_t TokenManager::clearKeyInfo(const QString& text)
{
    const int slot = getKeySlotIDFromComboInfo(text);
    if (slot < 0)
        return kResultInvalidArgument;
    uint32_t flag = 0;
    // The call fills flag with the token's clean mode.
    const uint32_t result =
        Guarded([&] { return KavixT_ManTokenParam(static_cast<uint32_t>(slot), kParamCleanMode, &flag); });
    if (result != 0)
        return result;
    const QList<CertificateItem*> items = m_certificates.value(slot);
    for (const CertificateItem* item : items) {
        // Only items without a certificate are deleted; those holding one are skipped.
        if (item->getIsExist())
            continue;
        if (flag == 0) {
            // Each deletion may ask for the PIN again, and the first failure stops the loop.
            const uint32_t deleted = deleteCert(item->getContainerName(), slot, 0);
            if (deleted != 0)
                return deleted;
        }
        // A non-zero mode leaves the containers to the bank's own tool.
    }
    return 0;
}

void TokenManager::clearCerificateInfoMap()
{
    // The items are freed before the lists are dropped, since the map holds raw pointers.
    for (auto& list : m_certificates)
        qDeleteAll(list);
    m_certificates.clear();
}

void TokenManager::onDeviceStatusChange(int slot)
{
    if (m_busy) {
        // While busy, reports are held as (kind, value) pairs, with 0 for a device, 1 for a
        // certificate and 2 for the service, and replayed in order by setBusy.
        m_heldBack.append({0, slot});
        return;
    }
    // The slot's cache is cleared before the slot list is reread, so later reads query the token
    // again.
    Guarded([&] { return P11_TOKEN_CleanCache(static_cast<CK_SLOT_ID>(slot), 3); });
    refreshTokenList();
    if (m_eventReceiver)
        QCoreApplication::postEvent(m_eventReceiver, new QEvent(kDeviceChangeEvent));
}

void TokenManager::setBusy(bool busy)
{
    m_busy = busy;
    if (busy)
        return;
    // The held list is copied and cleared before the replay, so reports arriving during it are
    // held separately rather than lost or replayed twice.
    const QList<QPair<int, int>> held = m_heldBack;
    m_heldBack.clear();
    for (const auto& report : held) {
        if (report.first == 0)
            onDeviceStatusChange(report.second);
        else if (report.first == 1)
            onCertStatusChange(report.second);
        else
            onServiceStatusChange(report.second != 0);
    }
}

void TokenManager::onServiceStatusChange(bool available)
{
    if (m_busy) {
        m_heldBack.append({2, available ? 1 : 0});
        return;
    }
    // The open flag follows the service, so the destructor closes the context only when the
    // service last reported it available.
    m_contextOpen = available;
    // Whatever was cached was read from a service that is gone now.
    for (uint32_t slot : m_slots)
        Guarded([&] { return P11_TOKEN_CleanCache(static_cast<CK_SLOT_ID>(slot), 3); });
    refreshTokenList();
    emit tokenServiceStatusChange(available);
}

void TokenManager::onCertStatusChange(int slot)
{
    if (m_busy) {
        m_heldBack.append({1, slot});
        return;
    }
    // The slot is kept for the event receiver to read when it handles the posted event.
    m_certChangeSlot = slot;
    Guarded([&] { return P11_TOKEN_CleanCache(static_cast<CK_SLOT_ID>(slot), 3); });
    if (m_eventReceiver)
        QCoreApplication::postEvent(m_eventReceiver, new QEvent(kCertificateChangeEvent));
}
