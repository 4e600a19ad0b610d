// The exported functions of libMPHVX: one adapter instance for the life of
// the library, and a boundary that lets no exception out.
#include "BankAdapter.h"

#include "MPHVXVYRTool.h"

#include <new>

namespace {

// Built when the library is loaded, destroyed when it is unloaded.
Bank::MPHVXVYRTool* Tool()
{
    static Bank::MPHVXVYRTool* tool = new (std::nothrow) Bank::MPHVXVYRTool();
    return tool;
}

struct Unloader {
    Unloader() { Tool(); }
    ~Unloader() { delete Tool(); }
} g_unloader;

// Runs an operation; anything thrown becomes the code given for it.
template <typename Call> int Guard(int onException, Call&& call)
{
    Bank::MPHVXVYRTool* tool = Tool();
    if (tool == nullptr)
        return Bank::BANK_TOKEN_ERROR;
    try {
        return call(*tool);
    } catch (...) {
        tool->SetLastErrCode(onException);
        return onException;
    }
}

} // namespace

extern "C" {

int GetVersion(char* buffer, int* length)
{
    return Guard(Bank::BANK_TOKEN_ERROR, [&](Bank::MPHVXVYRTool& t) { return t.GetVersion(buffer, length); });
}

int GetKeySN(char* buffer, int* length)
{
    const int result = Guard(Bank::BANK_TOKEN_ERROR, [&](Bank::MPHVXVYRTool& t) { return t.GetKeySN(buffer, length); });
    if (result != 0 && length != nullptr)
        *length = 0;
    return result;
}

int InitKey(int mode)
{
    return Guard(Bank::BANK_INIT_FAILED, [&](Bank::MPHVXVYRTool& t) { return t.InitKey(mode); });
}

int VerifyPIN(void)
{
    return Guard(Bank::BANK_TOKEN_ERROR, [&](Bank::MPHVXVYRTool& t) { return t.VerifyPIN(); });
}

int ChangePIN(void)
{
    return Guard(Bank::BANK_CHANGE_FAILED, [&](Bank::MPHVXVYRTool& t) { return t.ChangePIN(); });
}

int clearPIN(char* serialNumber)
{
    // A token core that throws (no device service, for one) is a failure of
    // the token core like any other: -4, returned and kept, never the 0 that
    // GetLastErrCode would report as success.
    return Guard(Bank::BANK_TOKEN_ERROR, [&](Bank::MPHVXVYRTool& t) { return t.clearPIN(serialNumber); });
}

int GetLastErrCode(void)
{
    Bank::MPHVXVYRTool* tool = Tool();
    return tool != nullptr ? tool->GetLastErrCode() : Bank::BANK_TOKEN_ERROR;
}

} /* extern "C" */
