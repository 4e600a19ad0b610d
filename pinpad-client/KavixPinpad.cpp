#include "KavixPinpad.h"

#include <cstring>
#include <dlfcn.h>

namespace Pinpad {

namespace {
constexpr uint32_t kMissing = 0xE011FFFF;

template <typename T> T Lookup(void* library, const char* name)
{
    return library ? reinterpret_cast<T>(dlsym(library, name)) : nullptr;
}
} // namespace

CKavixPinpad::CKavixPinpad(const char* libraryPath)
{
    m_library = libraryPath ? dlopen(libraryPath, RTLD_LAZY | RTLD_LOCAL) : nullptr;
    m_indicator = Lookup<void*>(m_library, "Pinpad_Indicator");
    m_createKeyEx = Lookup<CreateKeyEx>(m_library, "Pinpad_CreateKeyEx");
    m_verifyData = Lookup<void*>(m_library, "Pinpad_VerifyData");
    m_parseXml = Lookup<void*>(m_library, "Pinpad_ParseXML");
    m_paramEntry = Lookup<void*>(m_library, "Pinpad_Param");
    std::memset(&m_param, 0, sizeof(m_param));
    m_param.cbSize = kPadParamSize;
    m_param.dwTimeValue = 500;
    m_param.bAttr3 = 1;
    m_param.bAttr4 = 7;
}

CKavixPinpad::~CKavixPinpad()
{
    if (m_library != nullptr)
        dlclose(m_library);
}

uint32_t CKavixPinpad::CreateKey(uint32_t handle, PADPARAM_BUTTON_CALLBACK callback, uint32_t padType, void* keyInfo)
{
    if (m_createKeyEx == nullptr)
        return kMissing;
    if (m_param.bAttr1 == 0)
        m_param.bAttr1 = 108;
    if (m_param.bAttr2 == 0)
        m_param.bAttr2 = 32;
    return m_createKeyEx(handle, callback, keyInfo, &m_param, padType);
}

CKavixDialog::CKavixDialog(const char* libraryPath)
{
    m_library = libraryPath ? dlopen(libraryPath, RTLD_LAZY | RTLD_LOCAL) : nullptr;
    m_showDialog = Lookup<ShowDialogEntry>(m_library, "Pinpad_ShowDialog");
}

CKavixDialog::~CKavixDialog()
{
    if (m_library != nullptr)
        dlclose(m_library);
}

uint32_t CKavixDialog::ShowDialog(uint32_t kind, void* data)
{
    return m_showDialog ? m_showDialog(kind, data) : kMissing;
}

} // namespace Pinpad
