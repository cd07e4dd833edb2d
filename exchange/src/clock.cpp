#include "clock.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace roomlink::exchange {
namespace {

int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
    y -= m <= 2;
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    int64_t yoe = y - era * 400;
    int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

bool allDigits(std::string_view text) {
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

int number(std::string_view text) {
    int value = 0;
    for (char c : text) value = value * 10 + (c - '0');
    return value;
}

}  // namespace

int64_t SteadyClock::nowUs() const {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
}

bool validCivil(const CivilTime &t) {
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (t.year < 1 || t.year > 9999 || t.month < 1 || t.month > 12) return false;
    bool leap = (t.year % 4 == 0 && t.year % 100 != 0) || t.year % 400 == 0;
    int days = t.month == 2 && leap ? 29 : kDays[t.month - 1];
    return t.day >= 1 && t.day <= days && t.hour >= 0 && t.hour <= 23 && t.minute >= 0 && t.minute <= 59 &&
           t.second >= 0 && t.second <= 59;
}

int64_t civilToSeconds(const CivilTime &t) {
    return daysFromCivil(t.year, t.month, t.day) * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
}

CivilTime secondsToCivil(int64_t seconds) {
    int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
    int64_t rest = seconds - days * 86400;
    int64_t z = days + 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    CivilTime t;
    t.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    t.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    t.year = static_cast<int>(yoe + era * 400 + (t.month <= 2));
    t.hour = static_cast<int>(rest / 3600);
    t.minute = static_cast<int>(rest / 60 % 60);
    t.second = static_cast<int>(rest % 60);
    return t;
}

std::optional<CivilTime> parseCivil(std::string_view text) {
    // YYYY-MM-DD HH:MM:SS
    if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':' ||
        text[16] != ':')
        return std::nullopt;
    std::string_view parts[6] = {text.substr(0, 4),  text.substr(5, 2),  text.substr(8, 2),
                                 text.substr(11, 2), text.substr(14, 2), text.substr(17, 2)};
    for (auto part : parts)
        if (!allDigits(part)) return std::nullopt;
    CivilTime t{number(parts[0]), number(parts[1]), number(parts[2]),
                number(parts[3]), number(parts[4]), number(parts[5])};
    if (!validCivil(t)) return std::nullopt;
    return t;
}

std::optional<CivilTime> parseExchangeDateTime(std::string_view date, std::string_view time) {
    if (date.size() != 8 || time.size() != 6 || !allDigits(date) || !allDigits(time)) return std::nullopt;
    CivilTime t{number(date.substr(0, 4)), number(date.substr(4, 2)), number(date.substr(6, 2)),
                number(time.substr(0, 2)), number(time.substr(2, 2)), number(time.substr(4, 2))};
    if (!validCivil(t)) return std::nullopt;
    return t;
}

std::string exchangeDate(const CivilTime &t) {
    char text[16];
    std::snprintf(text, sizeof text, "%04d%02d%02d", t.year, t.month, t.day);
    return text;
}

std::string exchangeTime(const CivilTime &t) {
    char text[16];
    std::snprintf(text, sizeof text, "%02d%02d%02d", t.hour, t.minute, t.second);
    return text;
}

std::string formatCivil(const CivilTime &t) {
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                  t.second);
    return text;
}

CivilTime localCivilNow() {
    time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    return CivilTime{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec};
}

namespace {

// The local time of the process's zone: the same calendar seconds as civilToSeconds, and back to a moment.
int64_t zonedCivilSeconds(int64_t moment) {
    time_t t = static_cast<time_t>(moment);
    struct tm local{};
    localtime_r(&t, &local);
    return civilToSeconds({local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec});
}
int64_t zonedMoment(int64_t civilSeconds) {
    CivilTime c = secondsToCivil(civilSeconds);
    struct tm local{};
    local.tm_year = c.year - 1900;
    local.tm_mon = c.month - 1;
    local.tm_mday = c.day;
    local.tm_hour = c.hour;
    local.tm_min = c.minute;
    local.tm_sec = c.second;
    local.tm_isdst = -1;  // a time the change skips comes out after the gap
    int64_t moment = static_cast<int64_t>(mktime(&local));
    // A time the end of summer time repeats: the first of the two.
    if (zonedCivilSeconds(moment - 3600) == civilSeconds) moment -= 3600;
    return moment;
}

}  // namespace

SimulatedCalendar::SimulatedCalendar(const Clock &clock, CivilTime start, double speed, bool summerTime)
    : clock_(clock), summerTime_(summerTime), startSeconds_(summerTime ? zonedMoment(civilToSeconds(start)) : civilToSeconds(start)),
      originUs_(clock.nowUs()), speed_(speed) {}

int64_t SimulatedCalendar::nowSeconds() const {
    double elapsed = static_cast<double>(clock_.nowUs() - originUs_) / 1e6 * speed_;
    int64_t seconds = startSeconds_ + static_cast<int64_t>(std::floor(elapsed));
    return summerTime_ ? zonedCivilSeconds(seconds) : seconds;
}

int64_t SimulatedCalendar::realMsUntil(int64_t calendarSeconds) const {
    int64_t target = summerTime_ ? zonedMoment(calendarSeconds) : calendarSeconds;
    double targetUs = static_cast<double>(target - startSeconds_) * 1e6 / speed_;
    double leftUs = targetUs - static_cast<double>(clock_.nowUs() - originUs_);
    if (leftUs <= 0) return 0;
    return static_cast<int64_t>(std::ceil(leftUs / 1000.0));
}

}  // namespace roomlink::exchange
