#include "journal_reader.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace roomlink::exchange::testing {
namespace {

struct Cursor {
    const std::string &s;
    size_t i = 0;
    bool ok = true;
    bool eat(char c) {
        if (i < s.size() && s[i] == c) {
            ++i;
            return true;
        }
        ok = false;
        return false;
    }
    std::string string() {
        std::string out;
        if (!eat('"')) return out;
        while (i < s.size() && s[i] != '"') {
            char c = s[i++];
            if (c == '\\' && i < s.size()) {
                char e = s[i++];
                switch (e) {
                    case 'n': out += '\n'; break;
                    case 'r': out += '\r'; break;
                    case 't': out += '\t'; break;
                    case 'u': {
                        unsigned cp = static_cast<unsigned>(std::strtoul(s.substr(i, 4).c_str(), nullptr, 16));
                        i += 4;
                        out += static_cast<char>(cp);  // the journal escapes only control characters so
                        break;
                    }
                    default: out += e;
                }
            } else {
                out += c;
            }
        }
        eat('"');
        return out;
    }
    int64_t number() {
        size_t start = i;
        while (i < s.size() && (s[i] == '-' || (s[i] >= '0' && s[i] <= '9'))) ++i;
        if (start == i) ok = false;
        return std::atoll(s.substr(start, i - start).c_str());
    }
};

JournalEntry parseLine(const std::string &line) {
    JournalEntry e;
    Cursor c{line};
    c.eat('{');
    while (c.ok && c.i < line.size() && line[c.i] != '}') {
        std::string key = c.string();
        c.eat(':');
        if (key == "t_ms") e.tMs = c.number();
        else if (key == "sequence") e.sequence = static_cast<int32_t>(c.number());
        else if (key == "dir") e.dir = c.string();
        else if (key == "command") e.command = c.string();
        else if (key == "error") e.error = c.string();
        else if (key == "again") e.again = c.string();
        else if (key == "fields") {
            c.eat('{');
            while (c.ok && c.i < line.size() && line[c.i] != '}') {
                std::string name = c.string();
                c.eat(':');
                e.fields[name] = c.string();
                if (c.i < line.size() && line[c.i] == ',') ++c.i;
            }
            c.eat('}');
        } else {
            c.ok = false;
        }
        if (c.i < line.size() && line[c.i] == ',') ++c.i;
    }
    c.eat('}');
    e.parsed = c.ok && c.i == line.size();
    return e;
}

}  // namespace

std::vector<JournalEntry> readJournal(const std::string &text) {
    std::vector<JournalEntry> entries;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) entries.push_back(parseLine(line));
    return entries;
}

std::string readFile(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

}  // namespace roomlink::exchange::testing
