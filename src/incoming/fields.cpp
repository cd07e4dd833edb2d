#include <cstdarg>

#include "base/short_text.h"
#include "incoming/dispatcher.h"
#include "incoming/handler_support.h"
#include "link/session.h"
#include "link/compose.h"
#include "link/message_fields.h"
#include "link/text_compare.h"

namespace roomlink {

[[gnu::noinline]] void writeLogFormatted(const HostCallbacks &host, const HostDateTime &when, const char *pattern,
                                         ...) {
    va_list args;
    va_start(args, pattern);
    va_list again;
    va_copy(again, args);
    ShortText line;
    line.assignFormatted(pattern, args, again);
    va_end(args);
    va_end(again);
    writeLog(host, when, line.c_str());
}

void readFields(XmlDocument &doc, const char *const *names, size_t count, std::string *values) {
    forEachField(doc, [&](std::string_view field, std::string_view value) {
        for (size_t i = 0; i < count; ++i) {
            if (equalsIgnoringCase(field, names[i])) {
                values[i] = value;  // the last occurrence wins
                break;
            }
        }
    });
}

namespace {

// A piece of at most `length` characters from `offset`, cut short at the end of the text.
std::string_view piece(std::string_view text, size_t offset, size_t length) {
    return offset < text.size() ? text.substr(offset, length) : std::string_view{};
}

// The last two characters, or the whole text when it is shorter.
std::string_view lastTwo(std::string_view text) { return text.size() > 2 ? text.substr(text.size() - 2) : text; }

}  // namespace

HostDateTime exchangeDateTime(std::string_view date, std::string_view time) {
    return rlDateTimeFromParts(leadingInteger(piece(date, 0, 4)), leadingInteger(piece(date, 4, 2)),
                               leadingInteger(lastTwo(date)), leadingInteger(piece(time, 0, 2)),
                               leadingInteger(piece(time, 2, 2)), leadingInteger(lastTwo(time)));
}

}  // namespace roomlink
