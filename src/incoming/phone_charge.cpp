// A call charge from the exchange: one log line and one post to the host under command number 105.
#include <charconv>
#include <string>

#include "base/digits.h"
#include "incoming/dispatcher.h"
#include "incoming/handler_support.h"
#include "incoming/handlers.h"
#include "link/compose.h"
#include "link/session.h"

namespace roomlink {
namespace {

// The exchange writes a full stop and some write a comma; both read as the decimal separator whatever the
// process's numeric locale. Leading blanks and one sign are accepted; no number reads as 0.
double readCost(std::string text) {
    for (char &c : text)
        if (c == ',') c = '.';
    const char *p = text.c_str();
    const char *end = p + text.size();
    while (p < end && (*p == ' ' || (*p >= '\t' && *p <= '\r'))) ++p;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
    if (p < end && (*p == '+' || *p == '-')) return 0;
    double value = 0;
    auto [rest, error] = std::from_chars(p, end, value, std::chars_format::general);
    (void)rest;
    if (error != std::errc()) return 0;
    return negative ? -value : value;
}

void appendPadded(ShortText &out, int32_t value, int width) {
    char digits[16];
    out.append(std::string_view(digits, formatPadded(digits, sizeof digits, value, width)));
}

// "%d.%m.%Y %H:%M:%S"; for a posting date and time that name no real moment, the texts as they came.
void writePostingText(ShortText &out, const HostDateTime &posted, const std::string &date, const std::string &time) {
    RoomlinkDateParts p;
    if (rlDateTimeToParts(posted, &p) != 0) {
        out.append(date).append(" ").append(time);
        return;
    }
    appendPadded(out, p.day, 2);
    out.append(".");
    appendPadded(out, p.month, 2);
    out.append(".");
    appendPadded(out, p.year, 4);
    out.append(" ");
    appendPadded(out, p.hour, 2);
    out.append(":");
    appendPadded(out, p.minute, 2);
    out.append(":");
    appendPadded(out, p.second, 2);
}

// What "%s" prints of a text: up to its first zero byte.
std::string_view printed(const std::string &text) { return std::string_view(text.c_str()); }

}  // namespace

int32_t handlePhoneCharge(const HostCallbacks &host, XmlDocument &message, const HostDateTime &receptionTime) {
    constexpr const char *kNames[] = {"RoomNumber", "DialedDigits", "Duration", "TotalCost", "PostingDate",
                                      "PostingTime"};
    enum : size_t { kRoom, kDigits, kDuration, kCost, kDate, kTime };
    MessageFields f(message, kNames);
    if (f[kRoom].empty()) return 0;

    const HostDateTime posted = exchangeDateTime(f[kDate], f[kTime]);
    const double cost = readCost(f[kCost]);
    // "Razgovor %s: %s %s %10.2f\n", put together here; only the amount goes through printf, for its width,
    // rounding and the locale's decimal separator.
    ShortText line;
    line.append("Razgovor ").append(printed(f[kRoom])).append(": ").append(printed(f[kDigits])).append(" ");
    writePostingText(line, posted, f[kDate], f[kTime]);
    line.append(" ").append(formatText("%10.2f", cost).view()).append("\n");
    writeLog(host, receptionTime, line.c_str());

    const int32_t seconds = leadingInteger(f[kDuration]);
    const int32_t hours = seconds / 3600;
    const int32_t minutes = (seconds - 3600 * hours) / 60;
    const HostTimeSpan duration = rlTimeSpanFromParts(0, hours, minutes, seconds - 3600 * hours - 60 * minutes);
    return host.hostPostCharge(host.hostContext, 105, &posted, &posted, &duration, f[kRoom].c_str(), 0, cost,
                               f[kDigits].c_str());
}

}  // namespace roomlink
