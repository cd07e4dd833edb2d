#include "clock.h"

#include <cstdio>
#include <ctime>

#include "zone.h"

namespace roomlink::host {

std::string localTimeText(int offsetSeconds) { return localTimeTextAt(time(nullptr) + offsetSeconds); }

std::string localTimeTextAt(time_t now) { return hotelZone().localText(now); }

std::string dateTimeText(const HostDateTime &value) {
    RoomlinkDateParts p;
    if (rlDateTimeToParts(value, &p) != 0) return {};
    char buffer[64];
    snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", p.year, p.month, p.day, p.hour, p.minute, p.second);
    return buffer;
}

std::optional<HostDateTime> parseDateTime(std::string_view text) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, used = 0;
    std::string copy(text);
    int n = sscanf(copy.c_str(), "%4d-%2d-%2d %2d:%2d%n:%2d%n", &y, &mo, &d, &h, &mi, &used, &s, &used);
    if (n < 5 || static_cast<size_t>(used) != copy.size()) return std::nullopt;
    HostDateTime value = rlDateTimeFromParts(y, mo, d, h, mi, s);
    if (value.status != ROOMLINK_DT_VALID) return std::nullopt;
    return value;
}

HostDateTime localNow() { return *parseDateTime(localTimeText()); }

}  // namespace roomlink::host
