// A text made for one call (a log line, a printf-style value), held in the caller's frame while it is
// short, so that writing it costs no allocation.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace roomlink {

class ShortText {
public:
    ShortText() { small_[0] = '\0'; }

    ShortText &append(std::string_view part) {
        if (large_.empty() && size_ + part.size() < sizeof small_) {
            if (!part.empty()) std::memcpy(small_ + size_, part.data(), part.size());
            size_ += part.size();
            small_[size_] = '\0';
        } else {
            // Too long for the frame: the text moves to the heap and stays there.
            if (large_.empty()) large_.assign(small_, size_);
            large_.append(part);
        }
        return *this;
    }

    // The printf-style text of the pattern under the process's numeric locale, whatever its length; empty
    // when the pattern cannot be formatted. args is read once, again only when the text is long.
    void assignFormatted(const char *pattern, va_list args, va_list again) {
        large_.clear();
        const int n = std::vsnprintf(small_, sizeof small_, pattern, args);
        size_ = n > 0 && static_cast<size_t>(n) < sizeof small_ ? static_cast<size_t>(n) : 0;
        small_[size_] = '\0';
        if (n > 0 && static_cast<size_t>(n) >= sizeof small_) {
            large_.resize(static_cast<size_t>(n));
            std::vsnprintf(large_.data(), large_.size() + 1, pattern, again);
        }
    }

    const char *c_str() const { return large_.empty() ? small_ : large_.c_str(); }
    std::string_view view() const { return large_.empty() ? std::string_view(small_, size_) : large_; }

private:
    char small_[256];
    size_t size_ = 0;
    std::string large_;  // the text once it is too long for small_; empty otherwise
};

}  // namespace roomlink
