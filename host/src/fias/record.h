// The PMS's records: STX, a two-character record type, '|'-separated fields of a two-character id and its value,
// ETX. Read tolerantly (any field order, unknown fields kept for the log), written in one fixed form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace roomlink::host::fias {

inline constexpr char kStx = 0x02;
inline constexpr char kEtx = 0x03;
// A record longer than this between STX and ETX is skipped whole: the longest the PMS sends (a check-in with
// every name field) is a few hundred bytes.
inline constexpr size_t kMaxRecordBytes = 4096;
// This many bytes outside any record since the last good one, and the link is reset: the peer speaks no FIAS.
inline constexpr size_t kMaxGarbageBytes = 65536;

struct Field {
    std::string id, value;
};

struct Record {
    std::string type;
    std::vector<Field> fields;
    bool has(std::string_view id) const;
    std::string get(std::string_view id) const;  // the first field of that id, empty when absent
    Record &add(std::string id, std::string value);
};

// Reads the text between STX and ETX. False with why when it is no record (no two-character type of letters and
// digits); a field shorter than its id, or with an id of other characters, is left out and named in skipped.
bool parseRecord(std::string_view text, Record &out, std::string &why, std::string *skipped = nullptr);

// The record framed: STX, type, "|", each field as id value "|", ETX. A separator, STX, ETX or other control
// character inside a value would end or break the record: each is written as a blank.
std::string formatRecord(const Record &record);
// The record as a journal shows it: the text between STX and ETX.
std::string recordText(const Record &record);

// Text from the PMS in UTF-8: valid UTF-8 as it is, anything else taken as Latin-1 (Windows PMSs write ANSI).
std::string textFromPms(std::string_view bytes);

// Splits a byte stream into records. Bytes outside a frame are garbage; a frame longer than kMaxRecordBytes is
// skipped up to its ETX; an STX inside a frame abandons the frame begun (as garbage) and begins a new one.
class RecordReader {
public:
    struct Item {
        enum Kind { kRecord, kOverlong, kGarbage } kind;
        std::string text;   // kRecord: the text between STX and ETX
        size_t bytes = 0;   // kOverlong, kGarbage: how many bytes were dropped
    };
    // Appends what the bytes complete to out; garbage is reported once it ends (at an STX).
    void feed(const char *data, size_t size, std::vector<Item> &out);
    // Garbage bytes since the last good record; the caller resets the link beyond kMaxGarbageBytes.
    size_t garbageSinceRecord() const { return garbageSinceRecord_ + garbage_; }
    void reset();

private:
    enum { kOutside, kInside, kSkipping } state_ = kOutside;
    std::string frame_;
    size_t garbage_ = 0, skipped_ = 0, garbageSinceRecord_ = 0;
};

// DA and TI: YYMMDD and HHMMSS of a "YYYY-MM-DD HH:MM:SS" text; and back (TI may be HHMM).
std::string fiasDate(const std::string &dateTime);
std::string fiasTime(const std::string &dateTime);
// "YYYY-MM-DD HH:MM:SS" from DA and TI, empty when they name no date and time.
std::string dateTimeFromFias(const std::string &da, const std::string &ti);

}  // namespace roomlink::host::fias
