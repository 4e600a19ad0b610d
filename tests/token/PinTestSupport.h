// What the PIN tests ask of a token through the token core: logins that
// report thrown failures as their codes, and the PIN record the device
// service keeps for the slot.
#pragma once

#include "KavixSocketIns.h"
#include "KavixToken.h"
#include "PinRecord.h"
#include "ZelException.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

namespace pintest {

// The call's result, or the code of what it threw.
inline int64_t CodeOf(const std::function<int64_t()>& call)
{
    try {
        return call();
    } catch (const ZEL::CZelException& e) {
        return e.GetCode();
    }
}

inline int64_t Login(uint32_t slot, const std::string& pin, uint32_t userType = 2)
{
    return CodeOf([&] {
        return KavixT_Login(slot, userType, reinterpret_cast<const unsigned char*>(pin.data()), uint32_t(pin.size()));
    });
}

// A login with the PIN the device service keeps.
inline int64_t SilentLogin(uint32_t slot)
{
    return CodeOf([&] { return KavixT_Login(slot, 2, nullptr, 0); });
}

// The index of the PIN record the service keeps (0: none yet).
inline uint32_t StoredIndex(uint32_t slot)
{
    Kavix::CKavixSocketIns channel;
    Kavix::CSlotAutoConnectAndLock scope(channel, slot);
    uint32_t index = 0xFFFFFFFF;
    EXPECT_EQ(channel.Kavix_GetRemovePinIndexFromServer(&index), 0);
    return index;
}

// The PIN in the service's record, decoded ("" when there is none).
inline std::string StoredPin(uint32_t slot)
{
    Kavix::CKavixSocketIns channel;
    Kavix::CSlotAutoConnectAndLock scope(channel, slot);
    Kavix::PinRecord record;
    EXPECT_EQ(channel.Kavix_GetPinFromServer(&record), 0);
    unsigned char pin[32];
    uint32_t length = 0;
    if (!record.Decode(pin, &length))
        return "";
    return std::string(reinterpret_cast<char*>(pin), length);
}

} // namespace pintest
