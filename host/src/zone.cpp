#include "zone.h"

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>

#include <chrono>
#include <cstdio>

namespace roomlink::host {

struct TimeZone::Impl {
    cctz::time_zone zone;
};

namespace {

using Seconds = cctz::time_point<cctz::seconds>;

Seconds toPoint(time_t at) { return std::chrono::time_point_cast<cctz::seconds>(std::chrono::system_clock::from_time_t(0)) + cctz::seconds(at); }
time_t fromPoint(const Seconds &p) { return static_cast<time_t>(p.time_since_epoch().count()); }

std::optional<cctz::civil_second> parseLocal(const std::string &text) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, used = 0;
    int n = sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d%n:%2d%n", &y, &mo, &d, &h, &mi, &used, &s, &used);
    if (n < 5 || static_cast<size_t>(used) != text.size()) return std::nullopt;
    cctz::civil_second c(y, mo, d, h, mi, s);
    // civil_second normalises 25:00 into the next day: only a real calendar date and clock time is taken.
    if (c.year() != y || c.month() != mo || c.day() != d || c.hour() != h || c.minute() != mi || c.second() != s) return std::nullopt;
    return c;
}

TimeZone &current() {
    static TimeZone zone = [] {
        std::string why;
        return *TimeZone::named("", why);
    }();
    return zone;
}

}  // namespace

std::optional<TimeZone> TimeZone::named(const std::string &name, std::string &why) {
    auto impl = std::make_shared<Impl>();
    TimeZone z;
    if (name.empty()) {
        impl->zone = cctz::local_time_zone();
        z.name_ = impl->zone.name();
    } else {
        if (!cctz::load_time_zone(name, &impl->zone)) {
            why = "'" + name + "' is no time zone of the system's tzdata (an IANA name such as Europe/Zagreb)";
            return std::nullopt;
        }
        z.name_ = name;
    }
    z.impl_ = std::move(impl);
    return z;
}

std::string TimeZone::localText(time_t at) const { return cctz::format("%Y-%m-%d %H:%M:%S", toPoint(at), impl_->zone); }

std::optional<TimeZone::Local> TimeZone::resolve(const std::string &text) const {
    auto civil = parseLocal(text);
    if (!civil) return std::nullopt;
    cctz::time_zone::civil_lookup l = impl_->zone.lookup(*civil);
    Local out;
    switch (l.kind) {
        case cctz::time_zone::civil_lookup::UNIQUE:
            out.at = out.later = fromPoint(l.pre);
            break;
        case cctz::time_zone::civil_lookup::SKIPPED:
            out.kind = Local::kSkipped;
            out.at = out.later = fromPoint(l.trans);
            out.firstValid = localText(out.at);
            break;
        case cctz::time_zone::civil_lookup::REPEATED:
            out.kind = Local::kRepeated;
            out.at = fromPoint(l.pre);
            out.later = fromPoint(l.post);
            break;
    }
    return out;
}

std::string TimeZone::skippedReason(const std::string &text, const Local &local) const {
    // The gap starts where the clock stood a second before the change, plus that second (02:00 rather than 01:59:59).
    cctz::civil_second start = cctz::convert(toPoint(local.at - 1), impl_->zone) + 1;
    auto two = [](int v) { return std::string(v < 10 ? "0" : "") + std::to_string(v); };
    std::string gapStart = two(start.hour()) + ":" + two(start.minute());
    std::string end = local.firstValid.substr(11, 5);
    return text.substr(0, 16) + " does not exist in " + name_ + ": that night the clocks go from " + gapStart + " straight to " + end;
}

bool setHotelZone(const std::string &name, std::string &why) {
    auto zone = TimeZone::named(name, why);
    if (!zone) return false;
    current() = *zone;
    return true;
}

const TimeZone &hotelZone() { return current(); }

}  // namespace roomlink::host
