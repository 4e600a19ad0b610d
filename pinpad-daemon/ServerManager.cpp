// The daemon's GUI side.
#include "ServerManager.h"

#include "ButtonCoordinate.h"
#include "KavixPinpad.h"
#include "KavixToken.h"

#include <cstring>
#include <dlfcn.h>
#include <string>
#include <unistd.h>

namespace PinpadDaemon {

std::atomic<bool> serverManager::s_longProcessing{false};

namespace {

constexpr uint32_t kFailed = 0xE011FFFF;

void Wipe(tagPADPARAM& param)
{
    volatile uint8_t* pin = param.abPin;
    volatile uint8_t* newPin = param.abNewPin;
    for (size_t i = 0; i < sizeof(param.abPin); ++i) {
        pin[i] = 0;
        newPin[i] = 0;
    }
    param.bPinLen = 0;
    param.bNewPinLen = 0;
}

Reply Code(uint32_t code)
{
    return Reply{uint8_t(code >> 24), uint8_t(code >> 16), uint8_t(code >> 8), uint8_t(code)};
}

bool IsPinFunction(uint32_t function)
{
    switch (function) {
    case Pinpad::PADPARAM_FUNC_VERIFY_PIN:
    case Pinpad::PADPARAM_FUNC_CHANGE_PIN:
    case Pinpad::PADPARAM_FUNC_INIT_TOKEN:
    case Pinpad::PADPARAM_FUNC_RENAME_TOKEN:
    case Pinpad::PADPARAM_FUNC_SET_PIN_FROM_DEFAULT:
        return true;
    default:
        return false;
    }
}

// The token function the PIN dialog hands the typed PIN to.
void* TokenFunction(uint32_t padType)
{
    switch (padType) {
    case Pinpad::PADPARAM_FUNC_INIT_TOKEN:
        return reinterpret_cast<void*>(&KavixT_InitToken);
    case Pinpad::PADPARAM_FUNC_CHANGE_PIN:
        return reinterpret_cast<void*>(&KavixT_ChangePin);
    case Pinpad::PADPARAM_FUNC_SET_PIN_FROM_DEFAULT:
        return reinterpret_cast<void*>(&KavixT_SetPin);
    default:
        return reinterpret_cast<void*>(&KavixT_Login);
    }
}

// The wait dialog's poll: the token's "still waiting" while the long
// processing lasts, "answered" once it is over.
uint32_t LongProcessingPoll(uint32_t, uint8_t*, uint32_t, uint32_t)
{
    return serverManager::s_longProcessing.load() ? Pinpad::kButtonStillWaiting : 0;
}

// The library by its file name (the normal search path, which includes this
// program's folder through its run path), else from this program's folder.
void* LoadLibrary()
{
    if (void* handle = ::dlopen(Pinpad::kPinpadLibrary, RTLD_LAZY | RTLD_LOCAL))
        return handle;
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0)
        return nullptr;
    std::string path(self, size_t(n));
    path = path.substr(0, path.rfind('/') + 1) + Pinpad::kPinpadLibrary;
    return ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
}

} // namespace

serverManager::serverManager()
{
    std::memset(&m_param, 0, sizeof(m_param));
}

serverManager::~serverManager()
{
    if (m_library != nullptr)
        ::dlclose(m_library);
}

void serverManager::init()
{
    m_library = LoadLibrary();
    if (m_library != nullptr) {
        m_indicator = reinterpret_cast<IndicatorEntry>(::dlsym(m_library, "Pinpad_Indicator"));
        m_createKeyEx = reinterpret_cast<CreateKeyExEntry>(::dlsym(m_library, "Pinpad_CreateKeyEx"));
        m_verifyData = ::dlsym(m_library, "Pinpad_VerifyData");
        m_parseXml = ::dlsym(m_library, "Pinpad_ParseXML");
        m_paramEntry = ::dlsym(m_library, "Pinpad_Param");
    }
    std::memset(&m_param, 0, sizeof(m_param));
    m_param.cbSize = Pinpad::kPadParamSize;
    m_param.dwTimeValue = 500;
    m_param.bAttr3 = 1;
    m_param.bAttr4 = 7;
}

Reply serverManager::onStartPinpad(int shareSocket, const Pinpad::tagPinpadDaemonParam& request)
{
    try {
        return handleMessage(shareSocket, request);
    } catch (...) {
        return Code(kFailed);
    }
}

Reply serverManager::handleMessage(int shareSocket, const Pinpad::tagPinpadDaemonParam& request)
{
    // Each request works on its own copy: a dialog opened on top of another
    // must not change the record the first one still uses.
    tagPADPARAM param = request.padParam;
    param.cbSize = Pinpad::kPadParamSize;
    param.pSignData = nullptr; // a pointer of another process means nothing here
    param.dwSignDataLen = 0;
    uint32_t result = kFailed;
    switch (request.nFunctionType) {
    case Pinpad::DAEMON_PIN_REQUEST:
        result = pinRequest(request, param);
        break;
    case Pinpad::DAEMON_CONFIRMATION:
        result = confirmation(shareSocket, request, param);
        break;
    case Pinpad::DAEMON_CHOOSE_FILE:
    case Pinpad::DAEMON_CHOOSE_FILE_ALT:
        return Reply{0}; // no file chosen
    default:
        break;
    }
    Wipe(param);
    m_param = param;
    return Code(result);
}

uint32_t serverManager::pinRequest(const Pinpad::tagPinpadDaemonParam& request, tagPADPARAM& param)
{
    // The library picks its dialog by the function code and the token function
    // is chosen by the pad type: they must agree, or a dialog would call a
    // token function of another signature.
    if (m_indicator == nullptr || !IsPinFunction(request.nPadType) || param.dwFunction != request.nPadType)
        return kFailed;
    if (param.bAttr1 == 0)
        param.bAttr1 = 32;
    if (param.bAttr2 == 0)
        param.bAttr2 = 28;
    return m_indicator(nullptr, TokenFunction(request.nPadType), nullptr, &param);
}

uint32_t serverManager::confirmation(int shareSocket, const Pinpad::tagPinpadDaemonParam& request, tagPADPARAM& param)
{
    // Without the caller's device socket there is no token to poll.
    if (m_createKeyEx == nullptr || shareSocket < 0 || request.nPadType != Pinpad::PADPARAM_PAD_CONFIRM)
        return kFailed;
    if (param.bAttr1 == 0)
        param.bAttr1 = 108;
    if (param.bAttr2 == 0)
        param.bAttr2 = 32;
    return m_createKeyEx(uint32_t(shareSocket), X_ButtonCoordinate, nullptr, &param, request.nPadType);
}

void serverManager::onStartLongTimeProcessDlg(const Pinpad::tagPinpadDaemonParam& request)
{
    if (m_createKeyEx == nullptr || !s_longProcessing.load())
        return;
    try {
        tagPADPARAM param = m_param;
        if (param.bAttr1 == 0)
            param.bAttr1 = 108;
        if (param.bAttr2 == 0)
            param.bAttr2 = 32;
        m_createKeyEx(uint32_t(-1), LongProcessingPoll, nullptr, &param, request.nPadType);
    } catch (...) {
    }
}

} // namespace PinpadDaemon
