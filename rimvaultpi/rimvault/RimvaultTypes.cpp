#include "rimvaultpi/rimvault/RimvaultTypes.h"

#include <cinttypes>
#include <cstdio>

#include "rimvaultpi/common/CivilDate.h"

namespace rimvault {

std::string FormatUtc(TimePoint t) {
    // Break whole seconds down into a proleptic Gregorian UTC date without time_t, which is
    // 32 bits wide on the i386 target.
    const kiv::DayAndSecond split = kiv::SplitSeconds(WholeSeconds(t));
    const int64_t secondOfDay = split.second;
    const kiv::CivilDate date = kiv::CivilFromDays(split.day);

    char text[64];
    std::snprintf(text, sizeof text,
                  "%04" PRId64 "-%02u-%02uT%02" PRId64 ":%02" PRId64 ":%02" PRId64 "Z", date.year,
                  date.month, date.day, secondOfDay / 3600, secondOfDay / 60 % 60,
                  secondOfDay % 60);
    return text;
}

std::string UuidText(const Uuid& id) {
    // Written into a fixed buffer: this text goes into most log lines and every operation of
    // the state file.
    static const char kHex[] = "0123456789abcdef";
    char text[36];
    size_t n = 0;
    for (size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text[n++] = '-';
        text[n++] = kHex[id.data[i] >> 4];
        text[n++] = kHex[id.data[i] & 0x0F];
    }
    return std::string(text, sizeof text);
}

}  // namespace rimvault
