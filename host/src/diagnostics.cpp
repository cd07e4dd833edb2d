#include "diagnostics.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace roomlink::host {
namespace {

void report(JournalPriority priority, const char *label, const char *colour, const std::string &message) {
    bool colour2 = colourOn(2);
    fprintf(stderr, "%sroomlink-host: %s%s%s: %s\n", journalPrefix(2, priority), colour2 ? colour : "", label,
            colour2 ? "\033[0m" : "", message.c_str());
}

}  // namespace

const char *journalPrefix(int fd, JournalPriority priority) {
    const char *stream = getenv("JOURNAL_STREAM");
    if (stream == nullptr) return "";
    unsigned long long device = 0, inode = 0;
    if (sscanf(stream, "%llu:%llu", &device, &inode) != 2) return "";
    struct stat st{};
    // A redirected stream (a pipe, a file) keeps JOURNAL_STREAM in the environment but is no longer the journal's.
    if (fstat(fd, &st) != 0 || st.st_dev != device || st.st_ino != inode) return "";
    switch (priority) {
        case kJournalError: return "<3>";
        case kJournalWarning: return "<4>";
        case kJournalNotice: return "<5>";
        case kJournalInfo: return "<6>";
    }
    return "";
}

bool colourOn(int fd) {
    const char *noColour = getenv("NO_COLOR");
    return isatty(fd) == 1 && noColour == nullptr;
}

void reportError(const std::string &message) { report(kJournalError, "error", "\033[1;31m", message); }
void reportWarning(const std::string &message) { report(kJournalWarning, "warning", "\033[1;33m", message); }
void reportNote(const std::string &message) { report(kJournalNotice, "note", "\033[1;36m", message); }

}  // namespace roomlink::host
