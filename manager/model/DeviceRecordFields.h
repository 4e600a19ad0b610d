// The fields of the device configuration record the manager shows: serial,
// label, memory and PIN state, read at their fixed offsets.
#pragma once

#include "DeviceConfig.h"

#include <QString>

#include <cstdint>

namespace ManagerRecord {
enum : uint32_t {
    kSerial = 56, // 16 bytes, zero-terminated when shorter
    kSerialBytes = 16,
    kLabel = 168, // 32 bytes, blank-padded GB18030
    kTotalPublicMemory = 292,
    kTotalPrivateMemory = 300,
    kFactoryPinSet = 388,
    kUserPinTries = 390,
};
}

// The serial field up to its first zero byte, never more than 16 bytes.
QString switchShellNnm(const _S_DEV_CONFIG& record);
QString RecordLabel(const _S_DEV_CONFIG& record);
// "SN:<serial> LABEL:<label>", the name the window gives a token.
QString DisplayString(const _S_DEV_CONFIG& record);
// Total public plus private memory, as "<n> (bytes)".
QString CapacityText(const _S_DEV_CONFIG& record);
uint8_t UserPinTries(const _S_DEV_CONFIG& record);
// The factory PIN is still set and the user PIN has tries left.
bool checkDefaultPin(const _S_DEV_CONFIG* record);
