#include "diagnostics.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "daemon/service_notify.h"

namespace roomlink::host {
namespace {

void report(JournalPriority priority, const char *label, const char *colour, const std::string &message) {
    bool colour2 = colourOn(2);
    fprintf(stderr, "%sroomlink-host: %s%s%s: %s\n", journalPrefix(2, priority), colour2 ? colour : "", label,
            colour2 ? "\033[0m" : "", message.c_str());
}

}  // namespace

bool colourOn(int fd) {
    const char *noColour = getenv("NO_COLOR");
    return isatty(fd) == 1 && noColour == nullptr;
}

void reportError(const std::string &message) { report(kJournalError, "error", "\033[1;31m", message); }
void reportWarning(const std::string &message) { report(kJournalWarning, "warning", "\033[1;33m", message); }
void reportNote(const std::string &message) { report(kJournalNotice, "note", "\033[1;36m", message); }

}  // namespace roomlink::host
