#include "cli/table.h"

#include <algorithm>
#include <cmath>

namespace roomlink::host {

size_t displayWidth(const std::string &utf8) {
    size_t n = 0;
    for (unsigned char c : utf8)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

void Table::print(FILE *out) const {
    std::vector<size_t> widths;
    for (const auto &h : headings_) widths.push_back(displayWidth(h));
    for (const auto &row : rows_)
        for (size_t i = 0; i < row.size() && i < widths.size(); ++i) widths[i] = std::max(widths[i], displayWidth(row[i]));
    auto line = [&](const std::vector<std::string> &cells) {
        std::string s;
        for (size_t i = 0; i < widths.size(); ++i) {
            std::string cell = i < cells.size() ? cells[i] : "";
            s += cell;
            if (i + 1 < widths.size()) s += std::string(widths[i] - displayWidth(cell) + 2, ' ');
        }
        fprintf(out, "%s\n", s.c_str());
    };
    line(headings_);
    std::vector<std::string> rules;
    for (size_t w : widths) rules.push_back(std::string(w, '-'));
    line(rules);
    for (const auto &row : rows_) line(row);
}

std::string formatAmount(double value) {
    char buffer[64];
    snprintf(buffer, sizeof buffer, "%.2f", value);
    return buffer;
}

std::string formatDuration(long long seconds) {
    char buffer[64];
    const char *sign = seconds < 0 ? "-" : "";
    if (seconds < 0) seconds = -seconds;
    snprintf(buffer, sizeof buffer, "%s%lld:%02lld:%02lld", sign, seconds / 3600, seconds / 60 % 60, seconds % 60);
    return buffer;
}

}  // namespace roomlink::host
