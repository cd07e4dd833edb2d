#include "fias/record.h"

#include <cstdio>

namespace roomlink::host::fias {
namespace {

bool idCharacter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '#'; }
bool digits(std::string_view s) {
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return !s.empty();
}

}  // namespace

bool Record::has(std::string_view id) const {
    for (const Field &f : fields)
        if (f.id == id) return true;
    return false;
}

std::string Record::get(std::string_view id) const {
    for (const Field &f : fields)
        if (f.id == id) return f.value;
    return {};
}

Record &Record::add(std::string id, std::string value) {
    fields.push_back({std::move(id), std::move(value)});
    return *this;
}

bool parseRecord(std::string_view text, Record &out, std::string &why, std::string *skipped) {
    out = Record{};
    if (text.size() < 2 || !idCharacter(text[0]) || !idCharacter(text[1]) || text[0] == '#' || text[1] == '#') {
        why = "no record type";
        return false;
    }
    if (text.size() > 2 && text[2] != '|') {
        why = "no separator after the record type";
        return false;
    }
    out.type.assign(text.substr(0, 2));
    for (char &c : out.type)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    size_t at = 3;
    while (at < text.size()) {
        size_t end = text.find('|', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view field = text.substr(at, end - at);
        if (field.size() >= 2 && idCharacter(field[0]) && idCharacter(field[1])) {
            out.fields.push_back({std::string(field.substr(0, 2)), std::string(field.substr(2))});
        } else if (!field.empty() && skipped != nullptr) {
            if (!skipped->empty()) *skipped += ", ";
            skipped->append(field.substr(0, 16));
        }
        at = end + 1;
    }
    return true;
}

std::string formatRecord(const Record &record) {
    std::string out;
    out.reserve(8 + record.type.size() + record.fields.size() * 16);
    out += kStx;
    out += recordText(record);
    out += kEtx;
    return out;
}

std::string recordText(const Record &record) {
    std::string out = record.type;
    out += '|';
    for (const Field &f : record.fields) {
        out += f.id;
        for (char c : f.value) out += (c == '|' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) ? ' ' : c;
        out += '|';
    }
    return out;
}

std::string textFromPms(std::string_view bytes) {
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    bool valid = true;
    for (size_t i = 0; i < bytes.size() && valid;) {
        unsigned char c = p[i];
        size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (length == 0 || i + length > bytes.size() || (length == 2 && c < 0xC2)) valid = false;
        for (size_t k = 1; valid && k < length; ++k)
            if ((p[i + k] & 0xC0) != 0x80) valid = false;
        i += length == 0 ? 1 : length;
    }
    if (valid) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() * 2);
    for (size_t i = 0; i < bytes.size(); ++i) {
        unsigned char c = p[i];
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

void RecordReader::reset() {
    state_ = kOutside;
    frame_.clear();
    garbage_ = skipped_ = garbageSinceRecord_ = 0;
}

void RecordReader::feed(const char *data, size_t size, std::vector<Item> &out) {
    for (size_t i = 0; i < size; ++i) {
        char c = data[i];
        if (c == kStx) {
            if (state_ == kInside) garbage_ += frame_.size() + 1;  // the frame begun never ended
            if (state_ == kSkipping) {
                out.push_back({Item::kOverlong, {}, skipped_});
                skipped_ = 0;
            }
            if (garbage_ > 0) {
                out.push_back({Item::kGarbage, {}, garbage_});
                garbageSinceRecord_ += garbage_;
                garbage_ = 0;
            }
            frame_.clear();
            state_ = kInside;
            continue;
        }
        switch (state_) {
            case kOutside:
                // Line ends and blanks between records are no fault of the peer's.
                if (c != '\r' && c != '\n' && c != ' ') ++garbage_;
                break;
            case kInside:
                if (c == kEtx) {
                    out.push_back({Item::kRecord, frame_, 0});
                    frame_.clear();
                    garbageSinceRecord_ = 0;
                    state_ = kOutside;
                } else if (frame_.size() >= kMaxRecordBytes) {
                    skipped_ = frame_.size() + 2;
                    frame_.clear();
                    frame_.shrink_to_fit();
                    state_ = kSkipping;
                } else {
                    frame_ += c;
                }
                break;
            case kSkipping:
                ++skipped_;
                if (c == kEtx) {
                    out.push_back({Item::kOverlong, {}, skipped_});
                    skipped_ = 0;
                    state_ = kOutside;
                }
                break;
        }
    }
}

std::string fiasDate(const std::string &dateTime) {
    if (dateTime.size() < 10) return {};
    return dateTime.substr(2, 2) + dateTime.substr(5, 2) + dateTime.substr(8, 2);
}

std::string fiasTime(const std::string &dateTime) {
    if (dateTime.size() < 19) return {};
    return dateTime.substr(11, 2) + dateTime.substr(14, 2) + dateTime.substr(17, 2);
}

std::string dateTimeFromFias(const std::string &da, const std::string &ti) {
    if (da.size() != 6 || !digits(da) || (ti.size() != 4 && ti.size() != 6) || !digits(ti)) return {};
    char out[24];
    // Two-digit years are this century's: the PMS writes the dates of the stay, never of the last one.
    snprintf(out, sizeof out, "20%.2s-%.2s-%.2s %.2s:%.2s:%.2s", da.c_str(), da.c_str() + 2, da.c_str() + 4, ti.c_str(), ti.c_str() + 2,
             ti.size() == 6 ? ti.c_str() + 4 : "00");
    int month = (da[2] - '0') * 10 + (da[3] - '0'), day = (da[4] - '0') * 10 + (da[5] - '0');
    int hour = (ti[0] - '0') * 10 + (ti[1] - '0'), minute = (ti[2] - '0') * 10 + (ti[3] - '0');
    int second = ti.size() == 6 ? (ti[4] - '0') * 10 + (ti[5] - '0') : 0;
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) return {};
    return out;
}

}  // namespace roomlink::host::fias
