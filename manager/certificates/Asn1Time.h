// Conversion of certificate validity times (UTCTime and GeneralizedTime) to
// seconds since 1970, done by hand so that times past 2038 and before 1970
// come out the same on every host.
#pragma once

#include <openssl/asn1.h>

#include <cstdint>

namespace OpensslTool {

enum : int {
    TIME_OK = 0,
    TIME_MALFORMED = 1,   // not a time, a bad digit or a field out of range
    TIME_OUT_OF_RANGE = 2 // the calendar conversion failed or the sign is wrong for the year
};

// Seconds since 1970-01-01 00:00:00 UTC; *error receives TIME_*.
// A GeneralizedTime without a zone is local time.
int64_t ASN1_TIME_get(const ASN1_TIME* time, int* error);

// The same on text: utc true for UTCTime (two-digit year).
int64_t TimeTextToSeconds(const char* text, int length, bool utc, int* error);

} // namespace OpensslTool
