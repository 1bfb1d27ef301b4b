#pragma once
// Days since 1970-01-01 and proleptic Gregorian calendar dates, both ways, for any 64-bit day
// count and year. Counted in 400-year eras that begin on 1 March, so that the leap day is the
// last day of a year. Used wherever a date is computed without the C library's time zone.

#include <cstdint>

namespace kiv {

struct CivilDate {
    int64_t year = 1970;
    unsigned month = 1;  // 1..12
    unsigned day = 1;    // 1..31
};

// REQUIRES: 1 <= month <= 12, 1 <= day <= 31.
constexpr int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day) {
    year -= month <= 2 ? 1 : 0;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yearOfEra = year - era * 400;
    const int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

constexpr CivilDate CivilFromDays(int64_t days) {
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t dayOfEra = days - era * 146097;
    const int64_t yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const int64_t mp = (5 * dayOfYear + 2) / 153;
    CivilDate date;
    date.day = static_cast<unsigned>(dayOfYear - (153 * mp + 2) / 5 + 1);
    date.month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    date.year = yearOfEra + era * 400 + (date.month <= 2 ? 1 : 0);
    return date;
}

// Whole days since 1970 and the second of that day (0..86399) of a count of seconds since 1970,
// also before 1970.
struct DayAndSecond {
    int64_t day = 0;
    int64_t second = 0;
};

constexpr DayAndSecond SplitSeconds(int64_t seconds) {
    DayAndSecond out;
    out.day = seconds / 86400;
    out.second = seconds % 86400;
    if (out.second < 0) {
        out.second += 86400;
        --out.day;
    }
    return out;
}

static_assert(DaysFromCivil(1970, 1, 1) == 0, "the epoch");
static_assert(SplitSeconds(-1).day == -1 && SplitSeconds(-1).second == 86399, "before 1970");
static_assert(DaysFromCivil(2000, 3, 1) == 11017, "after a leap day of a year divisible by 400");
static_assert(CivilFromDays(-1).year == 1969 && CivilFromDays(-1).day == 31, "before the epoch");

}  // namespace kiv
