#include "credentials.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace roomlink::exchange {

bool constantTimeEquals(std::string_view a, std::string_view b) {
    // Every byte of the longer text is looked at whatever the lengths.
    size_t n = a.size() > b.size() ? a.size() : b.size();
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (size_t i = 0; i < n; ++i) {
        unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff |= static_cast<unsigned char>(x ^ y);
    }
    volatile unsigned char result = diff;
    return result == 0;
}

bool readCredentialFile(const std::string &path, Credentials &out, std::string &error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open the configuration " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat info{};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        error = "the configuration " + path + " is not a regular file";
        return false;
    }
    if ((info.st_mode & 077) != 0) {
        ::close(fd);
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        error = "the configuration " + path + " holds a password but has mode " + mode +
                ", open to group or others; restrict it with: chmod 600 " + path;
        return false;
    }
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<size_t>(n));
        if (text.size() > 65536) break;
    }
    ::close(fd);
    int lineNumber = 0;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        ++lineNumber;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#') continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos) {
            error = path + " line " + std::to_string(lineNumber) + ": expected key=value";
            return false;
        }
        std::string key = line.substr(first, eq - first);
        while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
        std::string value = line.substr(eq + 1);
        if (key == "user") {
            out.user = value;
        } else if (key == "password") {
            out.password = value;
        } else {
            error = path + " line " + std::to_string(lineNumber) + ": unknown key \"" + key + "\" (user, password)";
            return false;
        }
    }
    return true;
}

bool loadCredentials(const std::string &configFile, Credentials &out, std::string &error) {
    out = Credentials{};
    if (!configFile.empty() && !readCredentialFile(configFile, out, error)) return false;
    if (out.user.empty())
        if (const char *user = std::getenv("ROOMLINK_EXCHANGE_USER")) out.user = user;
    if (out.password.empty())
        if (const char *password = std::getenv("ROOMLINK_EXCHANGE_PASSWORD")) out.password = password;
    if (out.user.empty() || out.password.empty()) {
        error = std::string("no log-in credentials: give --config FILE with user= and password= lines, or set ") +
                "ROOMLINK_EXCHANGE_USER and ROOMLINK_EXCHANGE_PASSWORD" +
                (out.user.empty() ? " (the user is missing)" : " (the password is missing)");
        return false;
    }
    return true;
}

}  // namespace roomlink::exchange
