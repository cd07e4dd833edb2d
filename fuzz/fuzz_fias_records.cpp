// Fuzz target of the FIAS front's record reader: a byte stream from the PMS, fed in pieces whose sizes the input
// chooses. Every record read is bounded and holds no frame byte; a record read, written and read again is the same
// record (a control character of a value written as a blank); text taken from the PMS is UTF-8 that stays as it is.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fias/record.h"

namespace {

using namespace roomlink::host::fias;

void check(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "property broken: %s\n", what);
        std::abort();
    }
}

std::string blanked(const std::string &value) {
    std::string out = value;
    for (char &c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    size_t piece = 1 + data[0] % 64;
    const char *bytes = reinterpret_cast<const char *>(data + 1);
    size_t length = size - 1;
    RecordReader reader;
    std::vector<RecordReader::Item> items;
    for (size_t at = 0; at < length; at += piece) reader.feed(bytes + at, std::min(piece, length - at), items);
    for (const auto &item : items) {
        if (item.kind != RecordReader::Item::kRecord) {
            check(item.bytes > 0, "a dropped piece counts its bytes");
            continue;
        }
        check(item.text.size() <= kMaxRecordBytes, "a record is bounded");
        check(item.text.find(kStx) == std::string::npos && item.text.find(kEtx) == std::string::npos, "no frame byte in a record");
        std::string text = textFromPms(item.text);
        check(textFromPms(text) == text, "text from the PMS is UTF-8");
        Record r;
        std::string why;
        if (!parseRecord(text, r, why)) continue;
        std::string framed = formatRecord(r);
        RecordReader again;
        std::vector<RecordReader::Item> back;
        again.feed(framed.data(), framed.size(), back);
        check(back.size() == 1 && back[0].kind == RecordReader::Item::kRecord, "a written record reads as one record");
        Record r2;
        check(parseRecord(back[0].text, r2, why), "a written record parses");
        check(r2.type == r.type && r2.fields.size() == r.fields.size(), "the same type and fields");
        for (size_t i = 0; i < r.fields.size(); ++i)
            check(r2.fields[i].id == r.fields[i].id && r2.fields[i].value == blanked(r.fields[i].value), "the same field");
    }
    return 0;
}
