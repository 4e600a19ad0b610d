// Validity times to seconds since 1970: fixed-width fields, each checked
// against its range, then the UTC seconds counted from the calendar.
#include "Asn1Time.h"

#include <cstring>
#include <ctime>

namespace OpensslTool {

namespace {

// Reads `width` digits at text[*pos] into *value when they lie within [low, high].
bool ReadField(const char* text, int length, int* pos, int width, int low, int high, int* value)
{
    if (*pos + width > length)
        return false;
    int v = 0;
    for (int i = 0; i < width; ++i) {
        const char c = text[*pos + i];
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
    }
    if (v < low || v > high)
        return false;
    *pos += width;
    *value = v;
    return true;
}

bool IsLeap(int year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int64_t Fail(int* error, int code)
{
    *error = code;
    return 0;
}

} // namespace

int64_t TimeTextToSeconds(const char* text, int length, bool utc, int* error)
{
    int dummy = 0;
    if (!error)
        error = &dummy;
    *error = TIME_OK;
    if (!text || length <= 0)
        return Fail(error, TIME_MALFORMED);
    int pos = 0;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (utc) {
        if (!ReadField(text, length, &pos, 2, 0, 99, &year))
            return Fail(error, TIME_MALFORMED);
        year += year < 50 ? 2000 : 1900;
    } else if (!ReadField(text, length, &pos, 4, 0, 9999, &year)) {
        return Fail(error, TIME_MALFORMED);
    }
    if (!ReadField(text, length, &pos, 2, 1, 12, &month) || !ReadField(text, length, &pos, 2, 1, 31, &day) ||
        !ReadField(text, length, &pos, 2, 0, 23, &hour) || !ReadField(text, length, &pos, 2, 0, 59, &minute))
        return Fail(error, TIME_MALFORMED);
    if (pos < length && text[pos] >= '0' && text[pos] <= '9') {
        if (!ReadField(text, length, &pos, 2, 0, 59, &second))
            return Fail(error, TIME_MALFORMED);
    }
    if (!utc) {
        while (pos < length && ((text[pos] >= '0' && text[pos] <= '9') || text[pos] == ',' || text[pos] == '.'))
            ++pos;
        if (pos == length) {
            // No zone: the time is local.
            struct tm local {};
            local.tm_year = year - 1900;
            local.tm_mon = month - 1;
            local.tm_mday = day;
            local.tm_hour = hour;
            local.tm_min = minute;
            local.tm_sec = second;
            local.tm_isdst = -1;
            const time_t t = mktime(&local);
            if (t == static_cast<time_t>(-1))
                return Fail(error, TIME_OUT_OF_RANGE);
            return static_cast<int64_t>(t);
        }
    }
    int offsetMinutes = 0;
    if (pos >= length)
        return Fail(error, TIME_MALFORMED);
    if (text[pos] == 'Z') {
        ++pos;
    } else if (text[pos] == '+' || text[pos] == '-') {
        const int sign = text[pos] == '-' ? -1 : 1;
        ++pos;
        int offHour = 0, offMinute = 0;
        if (!ReadField(text, length, &pos, 2, 0, 12, &offHour) || !ReadField(text, length, &pos, 2, 0, 59, &offMinute))
            return Fail(error, TIME_MALFORMED);
        offsetMinutes = sign * (offHour * 60 + offMinute);
    } else {
        return Fail(error, TIME_MALFORMED);
    }
    if (pos != length)
        return Fail(error, TIME_MALFORMED);

    static const int kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (day > kMonthDays[month - 1] + ((month == 2 && IsLeap(year)) ? 1 : 0))
        return Fail(error, TIME_MALFORMED);
    int64_t days = day - 1;
    for (int m = 0; m < month - 1; ++m)
        days += kMonthDays[m] + ((m == 1 && IsLeap(year)) ? 1 : 0);
    // Whole years before this one, counted from 1970 (backwards before it).
    int64_t yearDays = 0;
    if (year >= 1970) {
        for (int y = 1970; y < year; ++y)
            yearDays += IsLeap(y) ? 366 : 365;
    } else {
        for (int y = year; y < 1970; ++y)
            yearDays -= IsLeap(y) ? 366 : 365;
    }
    const int64_t seconds =
        (yearDays + days) * 86400 + hour * 3600 + (minute - offsetMinutes) * 60 + static_cast<int64_t>(second);
    if (year >= 1970 ? seconds < 0 : seconds >= 0)
        return Fail(error, TIME_OUT_OF_RANGE);
    return seconds;
}

int64_t ASN1_TIME_get(const ASN1_TIME* time, int* error)
{
    int dummy = 0;
    if (!error)
        error = &dummy;
    if (!time)
        return Fail(error, TIME_MALFORMED);
    const int type = ASN1_STRING_type(time);
    if (type != V_ASN1_UTCTIME && type != V_ASN1_GENERALIZEDTIME)
        return Fail(error, TIME_MALFORMED);
    const int length = ASN1_STRING_length(time);
    const char* text = reinterpret_cast<const char*>(ASN1_STRING_get0_data(time));
    // The text must end at its length (no embedded NUL).
    if (!text || length <= 0 || static_cast<int>(strnlen(text, static_cast<size_t>(length))) != length)
        return Fail(error, TIME_MALFORMED);
    return TimeTextToSeconds(text, length, type == V_ASN1_UTCTIME, error);
}

} // namespace OpensslTool
