// Reading the manager's fields out of the device configuration record.
#include "DeviceRecordFields.h"

#include "LabelName.h"

#include <cstring>

namespace {
const unsigned char* At(const _S_DEV_CONFIG& record, uint32_t offset)
{
    // Offsets count bytes from the start of the record, so each field read must lie inside
    // _S_DEV_CONFIG.
    return reinterpret_cast<const unsigned char*>(&record) + offset;
}

uint32_t Le32(const unsigned char* p)
{
    // Little-endian on any host: bytes 00 10 00 00 give 4096.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
} // namespace

QString switchShellNnm(const _S_DEV_CONFIG& record)
{
    const char* serial = reinterpret_cast<const char*>(At(record, ManagerRecord::kSerial));
    // strnlen stops at 16 bytes, so a serial filling the whole field, with no zero byte, is still
    // read safely.
    return QString::fromLatin1(serial, static_cast<int>(strnlen(serial, ManagerRecord::kSerialBytes)));
}

QString RecordLabel(const _S_DEV_CONFIG& record)
{
    QString label;
    labelNameStringToQString(reinterpret_cast<const char*>(At(record, ManagerRecord::kLabel)), label);
    return label;
}

QString DisplayString(const _S_DEV_CONFIG& record)
{
    return QStringLiteral("SN:") + switchShellNnm(record) + QStringLiteral(" LABEL:") + RecordLabel(record);
}

QString CapacityText(const _S_DEV_CONFIG& record)
{
    // Widening before the addition stops two large 32-bit totals from wrapping.
    const uint64_t total = uint64_t(Le32(At(record, ManagerRecord::kTotalPublicMemory))) +
                           Le32(At(record, ManagerRecord::kTotalPrivateMemory));
    return QString::number(total) + QStringLiteral(" (bytes)");
}

uint8_t UserPinTries(const _S_DEV_CONFIG& record)
{
    return *At(record, ManagerRecord::kUserPinTries);
}

bool checkDefaultPin(const _S_DEV_CONFIG* record)
{
    // A null record gives false; a user PIN with no tries left also gives false, even while the
    // factory PIN is set.
    return record && *At(*record, ManagerRecord::kFactoryPinSet) != 0 && UserPinTries(*record) != 0;
}
