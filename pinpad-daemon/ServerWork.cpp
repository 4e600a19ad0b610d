// One client connection of the daemon.
#include "ServerWork.h"

#include "DaemonIo.h"
#include "PinpadDaemonParam.h"
#include "PinpadSocketIo.h"
#include "ServerManager.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <cstring>
#include <future>
#include <unistd.h>

namespace PinpadDaemon {

std::atomic<uint32_t> serverWork::n_workNum{0};

namespace {
constexpr uint32_t kFailed = 0xE011FFFF;
constexpr uint32_t kBusy = 0xE011F004;
constexpr int kReplyTimeoutMs = 5000;

void WipeRequest(Pinpad::tagPinpadDaemonParam& request)
{
    volatile uint8_t* bytes = reinterpret_cast<uint8_t*>(&request);
    for (size_t i = 0; i < sizeof(request); ++i)
        bytes[i] = 0;
}

// Counts a request as served while it lives; only one at a time.
class WorkSlot {
public:
    WorkSlot()
    {
        uint32_t idle = 0;
        m_taken = serverWork::n_workNum.compare_exchange_strong(idle, 1);
    }
    ~WorkSlot() { Release(); }
    bool Taken() const { return m_taken; }
    void Release()
    {
        if (m_taken)
            serverWork::n_workNum.fetch_sub(1);
        m_taken = false;
    }

private:
    bool m_taken;
};
} // namespace

serverWork::~serverWork()
{
    if (m_shareSocketFd >= 0)
        ::close(m_shareSocketFd);
    if (m_clientSocket >= 0)
        ::close(m_clientSocket);
}

void serverWork::answer(const uint8_t* bytes, uint32_t length)
{
    uint8_t reply[4 + 1024];
    std::memcpy(reply, &length, 4); // native order, as the client reads it
    std::memcpy(reply + 4, bytes, length);
    WriteWithin(m_clientSocket, reply, 4 + length, kReplyTimeoutMs);
}

void serverWork::onStartWork()
{
    // Only this user's processes may ask for a PIN or hand over a token.
    if (!Pinpad::PeerIsThisUser(m_clientSocket))
        return;
    const uint32_t work = n_workNum.load();
    if (!WriteWithin(m_clientSocket, &work, sizeof(work), kReplyTimeoutMs))
        return;

    Pinpad::tagPinpadDaemonParam request;
    // A client that found the daemon busy closes here; a silent or short one
    // runs out of time. Neither gets a reply.
    if (ReadWithin(m_clientSocket, &request, sizeof(request), kRequestTimeoutMs) != long(sizeof(request)))
        return;
    request.padParam.pSignData = nullptr;
    if (request.bShareSocket == 1) {
        m_shareSocketFd = ReceiveDeviceSocket(m_clientSocket, kRequestTimeoutMs);
        if (m_shareSocketFd < 0) {
            WipeRequest(request);
            return;
        }
    }

    switch (request.nFunctionType) {
    case Pinpad::DAEMON_OPEN_WAIT_DIALOG: {
        serverManager::s_longProcessing.store(true);
        serverManager* manager = m_manager;
        QMetaObject::invokeMethod(
            manager, [manager, request] { manager->onStartLongTimeProcessDlg(request); }, Qt::QueuedConnection);
        return; // no reply
    }
    case Pinpad::DAEMON_CLOSE_WAIT_DIALOG: {
        serverManager::s_longProcessing.store(false);
        const uint32_t code = kFailed;
        const uint8_t bytes[4] = {uint8_t(code >> 24), uint8_t(code >> 16), uint8_t(code >> 8), uint8_t(code)};
        answer(bytes, 4);
        return;
    }
    default:
        break;
    }

    // The busy decision is taken here, once the whole request is in: of two
    // clients that both read 0, the second is told that the daemon is busy.
    WorkSlot slot;
    Reply reply;
    if (!slot.Taken()) {
        reply = Reply{uint8_t(kBusy >> 24), uint8_t(kBusy >> 16), uint8_t(kBusy >> 8), uint8_t(kBusy)};
    } else {
        // The request runs in the GUI thread; its answer comes back through
        // this connection's own promise, so it reaches no other worker.
        std::promise<Reply> promise;
        std::future<Reply> future = promise.get_future();
        serverManager* manager = m_manager;
        const int share = m_shareSocketFd;
        const bool posted = QMetaObject::invokeMethod(
            manager,
            [manager, share, request, &promise] { promise.set_value(manager->onStartPinpad(share, request)); },
            Qt::QueuedConnection);
        reply = posted ? future.get() : Reply{0xE0, 0x11, 0xFF, 0xFF};
    }
    WipeRequest(request);
    // Free before the reply goes out: a client that asks again at once must
    // not find the daemon busy with its own finished request.
    slot.Release();
    if (reply.size() > 1024)
        reply.resize(1024);
    answer(reply.data(), uint32_t(reply.size()));
}

} // namespace PinpadDaemon
