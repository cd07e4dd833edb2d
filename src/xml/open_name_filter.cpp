#include "xml/open_name_filter.h"

#include "xml/xml_internal.h"

namespace roomlink::xml {

namespace {

// Polynomial hash, extended one byte at a time, so every prefix of a name is hashed in one pass.
constexpr uint64_t kHashSeed = 0xcbf29ce484222325ULL;
constexpr uint64_t kHashFactor = 0x100000001b3ULL;

uint64_t extend(uint64_t hash, char c) {
    return (hash ^ static_cast<unsigned char>(c)) * kHashFactor + 0x9e3779b97f4a7c15ULL;
}

}  // namespace

// An open name N accepts the end-tag names N and every prefix of N that N continues with a byte of the name
// rule's set; each of those is counted.
void OpenNameFilter::update(const char *text, int32_t start, int32_t length, int32_t step) {
    uint64_t hash = kHashSeed;
    for (int32_t i = 0; i < length; ++i) {
        const char c = text[start + i];
        if (i > 0 && hasClass(c, kNameGoesOn)) {
            auto it = counts_.try_emplace(hash, 0).first;
            if ((it->second += step) == 0) counts_.erase(it);
        }
        hash = extend(hash, c);
    }
    auto it = counts_.try_emplace(hash, 0).first;
    if ((it->second += step) == 0) counts_.erase(it);
}

bool OpenNameFilter::mayMatch(const char *text, int32_t start, int32_t length) const {
    uint64_t hash = kHashSeed;
    for (int32_t i = 0; i < length; ++i) hash = extend(hash, text[start + i]);
    return counts_.find(hash) != counts_.end();
}

}  // namespace roomlink::xml
