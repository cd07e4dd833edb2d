// The element index: records in segments of 65536, so that growth copies at most one segment and record
// indices stay valid.
#include <algorithm>
#include <cstring>

#include "xml/xml_internal.h"

namespace roomlink {

using namespace xml;

namespace {

constexpr int32_t kSegmentBits = 16;
constexpr int32_t kSegmentRecords = 1 << kSegmentBits;

// Records are plain words that the parse writes before it reads them, so a new block is left uncleared.
ElementRecord *allocateRecords(int32_t count) { return new ElementRecord[static_cast<size_t>(count)]; }

void copyRecords(ElementRecord *to, const ElementRecord *from, int32_t count) {
    if (count > 0) std::memcpy(to, from, static_cast<size_t>(count) * sizeof(ElementRecord));
}

}  // namespace

XmlDocument::XmlDocument() { setDocument(*this, static_cast<const char *>(nullptr)); }

XmlDocument::~XmlDocument() {
    if (index.capacity > 0) {
        const int32_t lastSegment = (index.capacity - 1) >> kSegmentBits;
        for (int32_t s = 0; s <= lastSegment; ++s) delete[] index.segments[s];
    }
    delete[] index.segments;
}

void growElementIndex(XmlDocument &doc, int32_t records) {
    ElementIndex &index = doc.index;
    int32_t n = records;
    if (n == 0) n = doc.nextFree + doc.nextFree / 2;
    if (index.capacity >= n) return;

    const int32_t oldLast = index.capacity > 0 ? (index.capacity - 1) >> kSegmentBits : 0;
    int32_t newLast = (n - 1) >> kSegmentBits;
    if (newLast > oldLast + 1) {
        newLast = oldLast + 1;
        n = (oldLast + 2) * kSegmentRecords;
    }

    if (index.segmentSlots <= newLast) {
        const int32_t slots = 2 * newLast + 4;
        auto **table = new ElementRecord *[static_cast<size_t>(slots)]();
        if (index.segments) {
            std::copy(index.segments, index.segments + index.segmentSlots, table);
            delete[] index.segments;
        }
        index.segments = table;
        index.segmentSlots = slots;
    }

    // Records held by the old last segment (none before the first growth).
    const int32_t oldLastHeld = index.capacity - oldLast * kSegmentRecords;
    if (newLast > oldLast && oldLastHeld < kSegmentRecords) {
        ElementRecord *full = allocateRecords(kSegmentRecords);
        copyRecords(full, index.segments[oldLast], oldLastHeld);
        delete[] index.segments[oldLast];
        index.segments[oldLast] = full;
    }

    ElementRecord *segment = allocateRecords(n - newLast * kSegmentRecords);
    if (newLast == oldLast) {
        copyRecords(segment, index.segments[oldLast], oldLastHeld);
        delete[] index.segments[oldLast];
    }
    index.segments[newLast] = segment;
    index.capacity = n;
    doc.nameEnds.resize(static_cast<size_t>(n));
}

const ElementRecord &elementRecord(const XmlDocument &doc, int32_t index) { return record(doc, index); }

}  // namespace roomlink
