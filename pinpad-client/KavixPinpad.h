// Loading the PIN pad library into this process: CKavixPinpad shows a
// confirmation dialog that polls the token itself (used when the daemon is
// busy); CKavixDialog reaches the library's plain dialog entry.
#pragma once

#include "PadParam.h"

#include <cstdint>

namespace Pinpad {

constexpr const char kPinpadLibrary[] = "libQ7Pinpad_MPHVX.so";

class CKavixPinpad {
public:
    explicit CKavixPinpad(const char* libraryPath);
    ~CKavixPinpad();
    CKavixPinpad(const CKavixPinpad&) = delete;
    CKavixPinpad& operator=(const CKavixPinpad&) = delete;

    tagPADPARAM& GetParam() { return m_param; }
    void SetParam(const tagPADPARAM& param) { m_param = param; }
    bool IsLoaded() const { return m_library != nullptr; }
    // 0xE011FFFF when the library or its entry is missing.
    uint32_t CreateKey(uint32_t handle, PADPARAM_BUTTON_CALLBACK callback, uint32_t padType, void* keyInfo);

private:
    using CreateKeyEx = uint32_t (*)(uint32_t, PADPARAM_BUTTON_CALLBACK, void*, tagPADPARAM*, uint32_t);
    void* m_library = nullptr;
    void* m_indicator = nullptr;
    CreateKeyEx m_createKeyEx = nullptr;
    void* m_verifyData = nullptr;
    void* m_parseXml = nullptr;
    void* m_paramEntry = nullptr;
    tagPADPARAM m_param;
};

class CKavixDialog {
public:
    explicit CKavixDialog(const char* libraryPath);
    ~CKavixDialog();
    CKavixDialog(const CKavixDialog&) = delete;
    CKavixDialog& operator=(const CKavixDialog&) = delete;

    // 0xE011FFFF when the entry is missing.
    uint32_t ShowDialog(uint32_t kind, void* data);

private:
    using ShowDialogEntry = uint32_t (*)(uint32_t, void*);
    void* m_library = nullptr;
    ShowDialogEntry m_showDialog = nullptr;
};

} // namespace Pinpad
