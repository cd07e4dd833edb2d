// docs/operating.md's key of the log's texts against the code: every human text of the driver (a string literal of
// src/ outside the XML engine that begins with a capital letter (Croatian ones too) and holds a blank, decoded from Windows-1250) and
// the leading text of every line the host reports (reportError, reportWarning, reportNote) has its row, so a new
// text cannot reach a hotel's log without its meaning.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "codepage.h"

namespace roomlink::host::testing {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A C string literal's bytes, its escapes undone (the driver's texts use \xNN for Windows-1250 letters).
std::string unescape(const std::string &body) {
    std::string out;
    for (size_t i = 0; i < body.size(); ++i) {
        if (body[i] != '\\' || i + 1 == body.size()) {
            out.push_back(body[i]);
            continue;
        }
        char c = body[++i];
        if (c == 'x') {
            size_t used = 0;
            out.push_back(static_cast<char>(std::stoi(body.substr(i + 1, 2), &used, 16)));
            i += used;
        } else if (c == 'n') out.push_back('\n');
        else out.push_back(c);
    }
    return out;
}

// The literals of one source text, adjacent ones joined ("Bu\xF0" "enje" is one), comments left out.
std::vector<std::string> literals(const std::string &source) {
    std::vector<std::string> out;
    bool joining = false;
    for (size_t i = 0; i < source.size(); ++i) {
        char c = source[i];
        if (c == '/' && i + 1 < source.size() && source[i + 1] == '/') {
            i = source.find('\n', i);
            if (i == std::string::npos) break;
            continue;
        }
        if (c == '/' && i + 1 < source.size() && source[i + 1] == '*') {
            i = source.find("*/", i + 2);
            if (i == std::string::npos) break;
            ++i;
            continue;
        }
        if (c == '\'') {  // a character literal: '"' is no string
            i = source.find('\'', i + (source[i + 1] == '\\' ? 3 : 2));
            if (i == std::string::npos) break;
            continue;
        }
        if (c != '"') {
            if (c != ' ' && c != '\n' && c != '\t') joining = false;
            continue;
        }
        size_t end = i + 1;
        while (end < source.size() && source[end] != '"') end += source[end] == '\\' ? 2 : 1;
        std::string text = unescape(source.substr(i + 1, end - i - 1));
        if (joining) out.back() += text;
        else out.push_back(text);
        joining = true;
        i = end;
    }
    return out;
}

// A capital letter in Windows-1250: ASCII's, and Š Ś Ť Ž Ź and the accented ones from À to Þ (not ×).
bool capital(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || c == 0x8A || (c >= 0x8C && c <= 0x8F) || (c >= 0xC0 && c <= 0xDE && c != 0xD7);
}

std::string trimEnd(std::string text, const char *drop) {
    text.erase(text.find_last_not_of(drop) + 1);
    return text;
}

// The key's rows: the first cell of each row of a table, without its backticks.
std::set<std::string> keyedTexts() {
    std::string guide = readFile(fs::path(ROOMLINK_SOURCE_DIR) / "docs/operating.md");
    size_t at = guide.find("\n## The log's texts\n");
    EXPECT_NE(at, std::string::npos) << "docs/operating.md has no section \"The log's texts\"";
    size_t end = guide.find("\n## ", at + 1);
    std::istringstream lines(guide.substr(at, end - at));
    std::set<std::string> out;
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("| `", 0) == 0) out.insert(line.substr(3, line.find("` |") - 3));
    return out;
}

TEST(LogKey, EveryTextOfTheDriverHasItsMeaning) {
    std::set<std::string> keyed = keyedTexts();
    size_t found = 0;
    for (const auto &entry : fs::recursive_directory_iterator(fs::path(ROOMLINK_SOURCE_DIR) / "src")) {
        const fs::path &path = entry.path();
        if (!entry.is_regular_file() || path.string().find("/xml/") != std::string::npos) continue;
        if (path.extension() != ".cpp" && path.extension() != ".h") continue;
        for (const std::string &raw : literals(readFile(path))) {
            if (raw.empty() || !capital(static_cast<unsigned char>(raw[0])) || raw.find(' ') == std::string::npos) continue;
            std::string text = trimEnd(windows1250ToUtf8(raw).text, " \n");
            ++found;
            EXPECT_TRUE(keyed.count(text)) << "the key in docs/operating.md lacks the driver's text `" << text << "` ("
                                           << path.filename().string() << ")";
        }
    }
    EXPECT_GE(found, 20u) << "the driver's texts were not found in src/";
}

TEST(LogKey, EveryLineTheHostReportsHasItsMeaning) {
    std::set<std::string> keyed = keyedTexts();
    const std::regex report(R"re(report(Error|Warning|Note)\(\s*(std::string\()?"((?:[^"\\]|\\.)*)")re");
    size_t found = 0;
    for (const auto &entry : fs::recursive_directory_iterator(fs::path(ROOMLINK_SOURCE_DIR) / "host/src")) {
        if (!entry.is_regular_file() || entry.path().extension() != ".cpp") continue;
        std::string source = readFile(entry.path());
        for (std::sregex_iterator m(source.begin(), source.end(), report), end; m != end; ++m) {
            std::string text = trimEnd(unescape((*m)[3].str()), " ");
            ++found;
            EXPECT_TRUE(keyed.count(text)) << "the key in docs/operating.md lacks the host's text `" << text << "` ("
                                           << entry.path().filename().string() << ")";
        }
    }
    EXPECT_GE(found, 20u) << "the host's reports were not found in host/src/";
}

TEST(LogKey, SourceTextsAreReadAsTheCompilerReadsThem) {
    const struct {
        const char *source;
        std::vector<std::string> texts;
    } cases[] = {
        {R"(log(host, "Odba\xE8" "ena je" " poruka");)", {"Odba\xE8" "ena je poruka"}},
        {"f(\"A b\", 'x', '\"', \"C d\"); // \"not this\"\n/* \"nor this\" */", {"A b", "C d"}},
        {R"(s = "Razgovor \"x\"\n";)", {"Razgovor \"x\"\n"}},
    };
    for (const auto &c : cases) EXPECT_EQ(literals(c.source), c.texts) << c.source;
}

}  // namespace
}  // namespace roomlink::host::testing
