// Status words the virtual tokens answer and the service's own error codes.
#pragma once

#include <cstdint>

namespace devsvc::Sw {

inline constexpr uint16_t kOk = 0x9000;
inline constexpr uint16_t kWaitingForButton = 0x9001;  // the operation waits for the token's button
inline constexpr uint16_t kButtonCancelled = 0x900C;   // the user pressed C
inline constexpr uint16_t kButtonTimedOut = 0x900F;    // the token stopped waiting for its button
inline constexpr uint16_t kEndOfFileReached = 0x6282;  // fewer bytes than Le before the end of the file
inline constexpr uint16_t kMemoryFailure = 0x6581;     // the token could not store the change
inline constexpr uint16_t kWrongLength = 0x6700;
inline constexpr uint16_t kTriesLeftBase = 0x63C0;     // 63Cx: wrong PIN or key, x tries left
inline constexpr uint16_t kSecurityNotSatisfied = 0x6982;
inline constexpr uint16_t kAuthenticationBlocked = 0x6983; // the PIN or key is locked
inline constexpr uint16_t kReferenceNotUsable = 0x6984;
inline constexpr uint16_t kConditionsNotSatisfied = 0x6985;
inline constexpr uint16_t kNoCurrentEf = 0x6986;
inline constexpr uint16_t kWrongData = 0x6A80;
inline constexpr uint16_t kFunctionNotSupported = 0x6A81;
inline constexpr uint16_t kFileNotFound = 0x6A82;
inline constexpr uint16_t kNotEnoughSpaceInFile = 0x6A84;
inline constexpr uint16_t kWrongP1P2 = 0x6A86;
inline constexpr uint16_t kReferenceNotFound = 0x6A88;
inline constexpr uint16_t kOffsetOutsideFile = 0x6B00;
inline constexpr uint16_t kInsNotSupported = 0x6D00;
inline constexpr uint16_t kClaNotSupported = 0x6E00;
inline constexpr uint16_t kUnknownError = 0x6F00;

} // namespace devsvc::Sw

namespace devsvc::ServiceCode {

// Sent as the 6-byte service error: the code big-endian, then FF FF.
inline constexpr uint32_t kInvalidParameter = 0xE0110001;
inline constexpr uint32_t kNotSupported = 0xE0110003;
inline constexpr uint32_t kTokenAbsent = 0x8010002E;

} // namespace devsvc::ServiceCode
