// The daemon's GUI side: the loaded PIN pad library, the requests it runs
// in the GUI thread (PIN dialogs with the token core's functions,
// confirmations polling the client's device socket) and the wait dialog.
#pragma once

#include "PinpadDaemonParam.h"

#include <QObject>

#include <atomic>
#include <cstdint>
#include <vector>

namespace PinpadDaemon {

using Reply = std::vector<uint8_t>;

class serverManager : public QObject {
public:
    serverManager();
    ~serverManager() override;

    // Loads the library (a missing library or entry only makes the requests
    // that need it fail) and prepares the record.
    void init();
    bool libraryLoaded() const { return m_library != nullptr; }

    // GUI thread: runs one PIN or confirmation request on its own copy of the
    // record and returns the reply bytes. Never throws.
    Reply onStartPinpad(int shareSocket, const Pinpad::tagPinpadDaemonParam& request);
    // GUI thread: shows the wait dialog until the long-processing flag clears.
    void onStartLongTimeProcessDlg(const Pinpad::tagPinpadDaemonParam& request);

    // Set by open-wait-dialog requests, cleared by close requests.
    static std::atomic<bool> s_longProcessing;

private:
    using IndicatorEntry = uint32_t (*)(void*, void*, void*, tagPADPARAM*);
    using CreateKeyExEntry = uint32_t (*)(uint32_t, PADPARAM_BUTTON_CALLBACK, void*, tagPADPARAM*, uint32_t);

    Reply handleMessage(int shareSocket, const Pinpad::tagPinpadDaemonParam& request);
    uint32_t pinRequest(const Pinpad::tagPinpadDaemonParam& request, tagPADPARAM& param);
    uint32_t confirmation(int shareSocket, const Pinpad::tagPinpadDaemonParam& request, tagPADPARAM& param);

    void* m_library = nullptr;
    IndicatorEntry m_indicator = nullptr;
    CreateKeyExEntry m_createKeyEx = nullptr;
    void* m_verifyData = nullptr;
    void* m_parseXml = nullptr;
    void* m_paramEntry = nullptr;
    // The last request handled (PINs wiped), which the wait dialog shows.
    tagPADPARAM m_param;
};

} // namespace PinpadDaemon
