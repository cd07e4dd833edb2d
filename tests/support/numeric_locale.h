// Switches the process's numeric locale for one test and restores the one it found.
#pragma once

#include <clocale>
#include <string>

namespace roomlink::testing {

class NumericLocale {
public:
    explicit NumericLocale(const char *name) : saved_(std::setlocale(LC_NUMERIC, nullptr)) {
        ok_ = std::setlocale(LC_NUMERIC, name) != nullptr;
    }
    ~NumericLocale() { std::setlocale(LC_NUMERIC, saved_.c_str()); }
    NumericLocale(const NumericLocale &) = delete;
    NumericLocale &operator=(const NumericLocale &) = delete;
    bool ok() const { return ok_; }

private:
    std::string saved_;
    bool ok_ = false;
};

}  // namespace roomlink::testing
