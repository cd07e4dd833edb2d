// Plain text tables for the views (widths in characters of UTF-8 text), amounts and durations.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace roomlink::host {

class Table {
public:
    explicit Table(std::vector<std::string> headings) : headings_(std::move(headings)) {}
    void add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
    bool empty() const { return rows_.empty(); }
    void print(FILE *out) const;

private:
    std::vector<std::string> headings_;
    std::vector<std::vector<std::string>> rows_;
};

size_t displayWidth(const std::string &utf8);
std::string formatAmount(double value);  // two decimals, decimal point
std::string formatDuration(long long seconds);  // H:MM:SS

}  // namespace roomlink::host
