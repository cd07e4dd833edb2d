// Messages to stderr, coloured only on a terminal and never with NO_COLOR set; the program's exit codes.
#pragma once

#include <string>

namespace roomlink::host {

enum ExitCode {
    kExitOk = 0,
    kExitFailure = 1,   // the command could not do what was asked (unknown event, nothing to show)
    kExitUsage = 2,     // bad command line
    kExitConfig = 3,    // configuration or credentials
    kExitDatabase = 4,  // the database
    kExitDriver = 5,    // the driver library or the link
};

void reportError(const std::string &message);
void reportWarning(const std::string &message);
void reportNote(const std::string &message);
bool colourOn(int fd);

// syslog priorities, as the journal reads them from a "<N>" line prefix.
enum JournalPriority { kJournalError = 3, kJournalWarning = 4, kJournalNotice = 5, kJournalInfo = 6 };

// "<N>" when fd is the daemon's stream to the journal (JOURNAL_STREAM names it), else "".
const char *journalPrefix(int fd, JournalPriority priority);

}  // namespace roomlink::host
