// Loading the adapter's libraries and looking functions up.
#include "UsbKeyToolToBank.h"

#include <dlfcn.h>

namespace Bank {

UsbKeyToolToBank::UsbKeyToolToBank(std::vector<std::string> libraryPaths)
{
    for (std::string& path : libraryPaths) {
        HandleInfo info;
        info.path = std::move(path);
        info.handle = ::dlopen(info.path.c_str(), RTLD_LAZY | RTLD_LOCAL);
        m_handles.push_back(std::move(info)); // kept also when the open failed
    }
}

UsbKeyToolToBank::~UsbKeyToolToBank()
{
    for (HandleInfo& info : m_handles)
        if (info.handle != nullptr)
            ::dlclose(info.handle);
}

void* UsbKeyToolToBank::LookUp(const char* name)
{
    void* first = nullptr;
    for (const HandleInfo& info : m_handles) {
        FunctionInfo function;
        function.name = name;
        function.address = info.handle != nullptr ? ::dlsym(info.handle, name) : nullptr;
        if (first == nullptr)
            first = function.address;
        m_functions.push_back(std::move(function));
    }
    return first;
}

} // namespace Bank
