// The XML engine against pugixml on the driver's own message shapes: parse, and parse plus the receiving
// walk over every VipData child reading Field and Value. Each engine reuses one document across iterations,
// as a reader of many messages would.
#include <benchmark/benchmark.h>

#include <pugixml.hpp>

#include <cstdio>
#include <string>
#include <vector>

#include "link/message_fields.h"
#include "xml/xml_document.h"

namespace {

struct FieldSpec {
    const char *name;
    const char *value;
    const char *type;
};

// The twelve fields of a check-in, as the driver writes them.
const FieldSpec kCheckIn[] = {
    {"RoomNumber", "101", "String"},          {"GuestNumber", "4711", "Numerical"},
    {"GuestFirstName", "Ana", "String"},      {"GuestLastName", "Horvat", "String"},
    {"GuestTitle", "Mrs", "String"},          {"GuestLanguage", "HR", "String"},
    {"GuestOriginate", "Zagreb", "String"},   {"GuestDisplayName", "Ana Horvat", "String"},
    {"SwapFlag", "FALSE", "Boolean"},         {"ShareFlag", "TRUE", "Boolean"},
    {"GuestGroupNumber", "0", "Numerical"},   {"GuestStatus", "0", "Numerical"},
};

// How a message is spelt: every form the message grammar allows, each on its own, and all of them mixed
// element by element.
enum class Spelling { kCompact, kBlanks, kSingleQuotes, kFieldLast, kReferences, kMixed };

struct SpellingSpec {
    const char *label;
    Spelling spelling;
};

const SpellingSpec kSpellings[] = {
    {"compact", Spelling::kCompact},       {"blanks", Spelling::kBlanks},
    {"single_quotes", Spelling::kSingleQuotes}, {"field_last", Spelling::kFieldLast},
    {"references", Spelling::kReferences}, {"mixed", Spelling::kMixed},
};

// A value with references that decode to the value itself: its first byte as a decimal reference and its
// last as a hexadecimal one (a one-byte value as the decimal one only).
std::string withReferences(const std::string &value) {
    if (value.empty()) return value;
    char last[16];
    std::snprintf(last, sizeof last, "&#x%x;", static_cast<unsigned char>(value.back()));
    std::string out = "&#" + std::to_string(static_cast<unsigned char>(value[0])) + ";";
    if (value.size() > 1) out.append(value, 1, value.size() - 2).append(last);
    return out;
}

// One name="value" pair in the spelling; `at` varies the blanks so that no two pairs look alike.
void appendPair(std::string &out, Spelling spelling, const char *name, const std::string &value, int at) {
    out.push_back(at % 3 == 1 ? '\n' : ' ');
    out.append(name);
    switch (spelling) {
        case Spelling::kBlanks:
            out.append(at % 2 ? " =\n  \"" : "  = \"").append(value).push_back('"');
            break;
        case Spelling::kSingleQuotes:
            out.append("='").append(value).push_back('\'');
            break;
        case Spelling::kReferences:
            out.append("=\"").append(withReferences(value)).push_back('"');
            break;
        default:
            out.append("=\"").append(value).push_back('"');
            break;
    }
}

void appendField(std::string &out, Spelling spelling, const char *name, const std::string &value, const char *type,
                 int at) {
    if (spelling == Spelling::kMixed) spelling = static_cast<Spelling>(at % 5);
    if (spelling == Spelling::kBlanks) out.append("\n  ");
    out.append("<VipData");
    if (spelling == Spelling::kFieldLast) {
        appendPair(out, spelling, "Value", value, at);
        appendPair(out, spelling, "Type", type, at + 1);
        appendPair(out, spelling, "Field", name, at + 2);
    } else {
        appendPair(out, spelling, "Field", name, at);
        appendPair(out, spelling, "Value", value, at + 1);
        appendPair(out, spelling, "Type", type, at + 2);
    }
    out.append(spelling == Spelling::kBlanks ? " />" : "/>");
}

// A message with the given number of fields, the last two the Date and Time trailer; with a size instead,
// as many fields as reach it.
std::string message(Spelling spelling, int fields, size_t atLeast = 0) {
    std::string out = "<VipMsg";
    const Spelling envelope = spelling == Spelling::kMixed ? Spelling::kBlanks : spelling;
    appendPair(out, envelope, "Command", "VIPGuestCheckIn", 0);
    appendPair(out, envelope, "Sequence", "5", 1);
    out.push_back('>');
    const int body = fields - 2;
    int i = 0;
    for (; atLeast ? out.size() < atLeast : i < body; ++i) {
        const FieldSpec &f = kCheckIn[i % 12];
        appendField(out, spelling, f.name, i < 12 ? std::string(f.value) : std::string(f.value) + std::to_string(i),
                    f.type, i);
    }
    appendField(out, spelling, "Date", "20240315", "String", i);
    appendField(out, spelling, "Time", "063000", "String", i + 1);
    if (spelling == Spelling::kBlanks || spelling == Spelling::kMixed) out.push_back('\n');
    out.append("</VipMsg>");
    return out;
}

// The driver's own walk of a message's fields.
void walkRoomlink(roomlink::XmlDocument &doc) {
    roomlink::findElement(doc, "VipMsg");
    roomlink::forEachField(doc, [](std::string_view field, std::string_view value) {
        benchmark::DoNotOptimize(field.data());
        benchmark::DoNotOptimize(value.data());
    });
}

void walkPugixml(const pugi::xml_document &doc) {
    for (pugi::xml_node data : doc.child("VipMsg").children("VipData")) {
        const char *field = data.attribute("Field").value();
        const char *value = data.attribute("Value").value();
        benchmark::DoNotOptimize(field);
        benchmark::DoNotOptimize(value);
    }
}

void parseRoomlink(benchmark::State &state, const std::string &text, bool walk) {
    roomlink::XmlDocument doc;
    for (auto _ : state) {
        benchmark::DoNotOptimize(roomlink::setDocument(doc, text));
        if (walk) walkRoomlink(doc);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void parsePugixml(benchmark::State &state, const std::string &text, bool walk) {
    pugi::xml_document doc;
    for (auto _ : state) {
        benchmark::DoNotOptimize(doc.load_buffer(text.data(), text.size()).status);
        if (walk) walkPugixml(doc);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

// Both engines must read the same fields, or the comparison means nothing; the fields read, empty when they
// disagree.
std::vector<std::string> sameFields(const std::string &text) {
    roomlink::XmlDocument doc;
    roomlink::setDocument(doc, text);
    std::vector<std::string> ours;
    std::string field;
    std::string value;
    roomlink::findElement(doc, "VipMsg");
    while (roomlink::findChildElement(doc, "VipData")) {
        roomlink::intoElement(doc);
        roomlink::getAttributeInto(doc, "Field", field);
        roomlink::getAttributeInto(doc, "Value", value);
        ours.push_back(field + "=" + value);
        roomlink::outOfElement(doc);
    }
    // The walk the benchmark times reads the same as the cursor's steps.
    roomlink::setDocument(doc, text);
    roomlink::findElement(doc, "VipMsg");
    std::vector<std::string> walked;
    roomlink::forEachField(doc, [&walked](std::string_view f, std::string_view v) {
        walked.push_back(std::string(f) + "=" + std::string(v));
    });
    if (walked != ours) return {};
    pugi::xml_document peer;
    peer.load_buffer(text.data(), text.size());
    std::vector<std::string> theirs;
    for (pugi::xml_node data : peer.child("VipMsg").children("VipData")) {
        theirs.push_back(std::string(data.attribute("Field").value()) + "=" + data.attribute("Value").value());
    }
    if (ours != theirs) return {};
    return ours;
}

}  // namespace

int main(int argc, char **argv) {
    struct Shape {
        std::string label;
        std::string text;
    };
    static std::vector<Shape> shapes;
    for (const SpellingSpec &spelling : kSpellings) {
        const std::string label = spelling.label;
        shapes.push_back({label + "/2", message(spelling.spelling, 2)});
        shapes.push_back({label + "/14", message(spelling.spelling, 14)});
        shapes.push_back({label + "/200", message(spelling.spelling, 200)});
        shapes.push_back({label + "/1MB", message(spelling.spelling, 0, 1 << 20)});
    }
    // Every spelling of a shape spells the same fields (the 1 MB shapes hold as many as fill it).
    std::vector<std::vector<std::string>> compactFields;
    for (size_t i = 0; i < shapes.size(); ++i) {
        const std::vector<std::string> fields = sameFields(shapes[i].text);
        if (fields.empty()) {
            std::fprintf(stderr, "the engines disagree on the %s message\n", shapes[i].label.c_str());
            return 1;
        }
        if (i < 4) compactFields.push_back(fields);
        if (i % 4 != 3 && fields != compactFields[i % 4]) {
            std::fprintf(stderr, "the %s message does not spell the compact one's fields\n", shapes[i].label.c_str());
            return 1;
        }
    }
    for (const bool walk : {false, true}) {
        for (const Shape &shape : shapes) {
            const std::string prefix = std::string(walk ? "BM_ParseWalk" : "BM_Parse");
            benchmark::RegisterBenchmark((prefix + "/roomlink/" + shape.label).c_str(),
                                         [&shape, walk](benchmark::State &state) { parseRoomlink(state, shape.text, walk); });
            benchmark::RegisterBenchmark((prefix + "/pugixml/" + shape.label).c_str(),
                                         [&shape, walk](benchmark::State &state) { parsePugixml(state, shape.text, walk); });
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
