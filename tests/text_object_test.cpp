// The text object as a host in any language sees it: header before the characters, one malloc block,
// the shared empty text, and both passing forms (run under AddressSanitizer: no leak, no double free).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "roomlink/host_abi.h"

namespace {

TEST(TextObject, HeaderPrecedesZeroTerminatedCharacters) {
    HostText text = rlTextCreate("\x8A" "aljem", 6);
    const int32_t *header = reinterpret_cast<const int32_t *>(text.chars) - 3;
    EXPECT_EQ(header[0], 1);  // references
    EXPECT_EQ(header[1], 6);  // length
    EXPECT_GE(header[2], 6);  // capacity
    EXPECT_EQ(text.chars[6], '\0');
    EXPECT_STREQ(text.chars, "\x8A" "aljem");  // Windows-1250
    rlTextRelease(&text);
    EXPECT_EQ(rlTextLength(text), 0);
}

TEST(TextObject, EmptyTextIsSharedAndNeverFreed) {
    HostText a = rlTextEmpty();
    HostText b = rlTextCreate("", 0);
    EXPECT_EQ(a.chars, b.chars);
    EXPECT_EQ(rlTextHeader(a)->references, -1);
    HostText c = rlTextShare(a);
    rlTextRelease(&c);
    rlTextRelease(&b);
    EXPECT_EQ(rlTextHeader(a)->references, -1);
    EXPECT_STREQ(rlTextChars(a), "");
}

TEST(TextObject, AssignReusesAnUnsharedBlockAndCopiesASharedOne) {
    HostText text = rlTextCreate("Horvat", 6);
    char *before = text.chars;
    rlTextAssign(&text, "Ana", 3);
    EXPECT_EQ(text.chars, before);  // fits: same block
    EXPECT_STREQ(text.chars, "Ana");

    HostText shared = rlTextShare(text);
    rlTextAssign(&text, "Ivo", 3);  // must not write into the characters that `shared` still holds
    EXPECT_STREQ(shared.chars, "Ana");
    EXPECT_STREQ(text.chars, "Ivo");
    EXPECT_NE(text.chars, shared.chars);

    rlTextAssign(&text, text.chars + 1, 2);  // from its own characters
    EXPECT_STREQ(text.chars, "vo");
    rlTextAssign(&text, "a longer text than before", 25);
    EXPECT_EQ(rlTextLength(text), 25);
    rlTextRelease(&shared);
    rlTextRelease(&text);
}

// A host operation that takes a text by value releases its copy; one that takes a text object out
// assigns into the caller's object.
int32_t byValueCallee(HostText room, std::string *seen) {
    *seen = rlTextChars(room);
    rlTextRelease(&room);
    return 0;
}

int32_t textOutCallee(HostText *out) { return rlTextAssign(out, "205", 3); }

TEST(TextObject, BothPassingFormsBalanceTheirReferences) {
    HostText room = rlTextCreate("101", 3);
    std::string seen;
    for (int i = 0; i < 3; ++i) byValueCallee(rlTextShare(room), &seen);
    EXPECT_EQ(seen, "101");
    EXPECT_EQ(rlTextHeader(room)->references, 1);

    HostText out = rlTextEmpty();
    textOutCallee(&out);
    EXPECT_STREQ(out.chars, "205");
    textOutCallee(&out);  // assigning again releases what it held
    EXPECT_STREQ(out.chars, "205");
    rlTextRelease(&out);
    rlTextRelease(&room);
}

}  // namespace
