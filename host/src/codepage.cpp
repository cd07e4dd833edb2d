#include "codepage.h"

#include <iconv.h>

#include <cerrno>
#include <stdexcept>

namespace roomlink::host {
namespace {

// One open descriptor per direction and thread: iconv_open loads a conversion module, too slow per text.
class Converter {
public:
    Converter(const char *to, const char *from) : cd_(iconv_open(to, from)) {
        if (cd_ == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error(std::string("iconv cannot convert ") + from + " to " + to);
    }
    ~Converter() { iconv_close(cd_); }
    Converter(const Converter &) = delete;
    Converter &operator=(const Converter &) = delete;

    // skip(p, n): how many input bytes one unconvertible character takes.
    template <typename Skip>
    Converted run(std::string_view input, Skip skip) {
        Converted out;
        out.text.reserve(input.size() * 2 + 4);
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        char *in = const_cast<char *>(input.data());
        size_t inLeft = input.size();
        char buffer[1024];
        while (inLeft > 0) {
            char *o = buffer;
            size_t oLeft = sizeof buffer;
            size_t r = iconv(cd_, &in, &inLeft, &o, &oLeft);
            out.text.append(buffer, static_cast<size_t>(o - buffer));
            if (r != static_cast<size_t>(-1)) continue;
            if (errno == E2BIG) continue;
            // EILSEQ (no form, or not a character) or EINVAL (cut short at the end): one replacement each.
            size_t n = errno == EINVAL ? inLeft : skip(reinterpret_cast<const unsigned char *>(in), inLeft);
            in += n;
            inLeft -= n;
            out.text.push_back(kReplacementCharacter);
            ++out.replaced;
            iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        }
        return out;
    }

private:
    iconv_t cd_;
};

size_t utf8SequenceLength(const unsigned char *p, size_t left) {
    size_t n = 1;
    if (p[0] >= 0xC0 && p[0] < 0xE0) n = 2;
    else if (p[0] >= 0xE0 && p[0] < 0xF0) n = 3;
    else if (p[0] >= 0xF0 && p[0] < 0xF8) n = 4;
    // A broken sequence gives up at its first byte that is no continuation byte.
    for (size_t i = 1; i < n; ++i)
        if (i >= left || (p[i] & 0xC0) != 0x80) return i;
    return n;
}

// U+E0000 to U+E007F, the tag characters, which iconv drops without a word: here they have no form either.
bool isTagCharacter(std::string_view utf8, size_t at) {
    return at + 3 < utf8.size() && utf8[at] == '\xF3' && utf8[at + 1] == '\xA0' && (utf8[at + 2] == '\x80' || utf8[at + 2] == '\x81') &&
           (utf8[at + 3] & 0xC0) == 0x80;
}

}  // namespace

Converted utf8ToWindows1250(std::string_view utf8) {
    thread_local Converter converter("WINDOWS-1250", "UTF-8");
    size_t tag = utf8.find("\xF3\xA0");
    if (tag == std::string_view::npos) return converter.run(utf8, utf8SequenceLength);
    // Each tag character becomes a replacement, as any other character without a form does.
    Converted out;
    size_t from = 0;
    for (; tag != std::string_view::npos; tag = utf8.find("\xF3\xA0", tag + 1)) {
        if (!isTagCharacter(utf8, tag)) continue;
        Converted part = converter.run(utf8.substr(from, tag - from), utf8SequenceLength);
        out.text += part.text;
        out.text.push_back(kReplacementCharacter);
        out.replaced += part.replaced + 1;
        from = tag + 4;
        tag += 3;
    }
    Converted rest = converter.run(utf8.substr(from), utf8SequenceLength);
    out.text += rest.text;
    out.replaced += rest.replaced;
    return out;
}

Converted windows1250ToUtf8(std::string_view windows1250) {
    thread_local Converter converter("UTF-8", "WINDOWS-1250");
    return converter.run(windows1250, [](const unsigned char *, size_t) -> size_t { return 1; });
}

}  // namespace roomlink::host
