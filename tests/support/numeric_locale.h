// Switches the process's numeric locale for one test and restores the one it found.
#pragma once

#include <clocale>
#include <string>

namespace roomlink::testing {

class NumericLocale {
public:
    explicit NumericLocale(const char *name) : saved_(std::setlocale(LC_NUMERIC, nullptr)) {
#ifdef _WIN32
        // The Windows run-time names its locales language_country.code-page and has no UTF-8 ones.
        if (std::string(name) == "hr_HR.UTF-8") name = "Croatian_Croatia.1250";
#endif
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
