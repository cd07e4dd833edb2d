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

void appendField(std::string &out, const char *name, const std::string &value, const char *type) {
    out.append("<VipData Field=\"").append(name).append("\" Value=\"").append(value);
    out.append("\" Type=\"").append(type).append("\"/>");
}

// A message with the given number of fields, the last two the Date and Time trailer; with a size instead,
// as many fields as reach it.
std::string message(int fields, size_t atLeast = 0) {
    std::string out = "<VipMsg Command=\"VIPGuestCheckIn\" Sequence=\"5\">";
    const int body = fields - 2;
    for (int i = 0; atLeast ? out.size() < atLeast : i < body; ++i) {
        const FieldSpec &f = kCheckIn[i % 12];
        appendField(out, f.name, i < 12 ? std::string(f.value) : std::string(f.value) + std::to_string(i), f.type);
    }
    appendField(out, "Date", "20240315", "String");
    appendField(out, "Time", "063000", "String");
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

// Both engines must read the same fields, or the comparison means nothing.
bool sameFields(const std::string &text) {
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
    if (walked != ours) return false;
    pugi::xml_document peer;
    peer.load_buffer(text.data(), text.size());
    std::vector<std::string> theirs;
    for (pugi::xml_node data : peer.child("VipMsg").children("VipData")) {
        theirs.push_back(std::string(data.attribute("Field").value()) + "=" + data.attribute("Value").value());
    }
    return ours == theirs && !ours.empty();
}

}  // namespace

int main(int argc, char **argv) {
    struct Shape {
        const char *label;
        std::string text;
    };
    static const std::vector<Shape> shapes = {
        {"2", message(2)}, {"14", message(14)}, {"200", message(200)}, {"1MB", message(0, 1 << 20)}};
    for (const Shape &shape : shapes) {
        if (!sameFields(shape.text)) {
            std::fprintf(stderr, "the engines disagree on the %s message\n", shape.label);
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
