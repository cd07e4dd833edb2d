// Fuzz target of the configuration reader and the settings table. The input is the file's content, read from a
// private file (mode 0600) as the daemon reads its own. A file that loads holds only keys of the table with values
// the table accepts, numbers within their bounds, and printed back as key=value lines it loads as the same settings.
// Anything but the reader's two refusals escaping is a fault.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "config.h"

namespace {

using namespace roomlink::host;

void check(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "property broken: %s\n", what);
        std::abort();
    }
}

// One file in a private folder, rewritten for each input; memory-backed where the system has /dev/shm.
const std::string &configPath() {
    static const std::string path = [] {
        char folder[] = "/dev/shm/roomlink-fuzz-config-XXXXXX";
        char fallback[] = "/tmp/roomlink-fuzz-config-XXXXXX";
        const char *made = mkdtemp(folder);
        if (made == nullptr) made = mkdtemp(fallback);
        if (made == nullptr) std::abort();
        return std::string(made) + "/roomlink-host.conf";
    }();
    return path;
}

void writeFile(const std::string &content) {
    int fd = open(configPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    check(fd >= 0, "the fuzzer's file opens");
    for (size_t done = 0; done < content.size();) {
        ssize_t n = write(fd, content.data() + done, content.size() - done);
        check(n > 0, "the fuzzer's file is written");
        done += static_cast<size_t>(n);
    }
    close(fd);
}

const Setting *setting(const std::string &key) {
    for (size_t i = 0; i < kSettingCount; ++i)
        if (key == kSettings[i].key) return &kSettings[i];
    return nullptr;
}

bool load(const std::string &content, Config &out) {
    writeFile(content);
    try {
        out = loadConfig(configPath(), true);
        return true;
    } catch (const ConfigError &) {
    } catch (const SettingError &) {
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 64 * 1024) return 0;
    Config config;
    if (!load(std::string(reinterpret_cast<const char *>(data), size), config)) return 0;
    check(config.exists, "a file that loads exists");
    std::string printed;
    for (const auto &[key, value] : config.values) {
        const Setting *s = setting(key);
        check(s != nullptr, "only keys of the table load");
        try {
            checkSetting(key, value);
        } catch (const SettingError &) {
            check(false, "a loaded value passes the table's check");
        }
        if (s->kind == Setting::kNumber) check(config.number(key) >= s->low && config.number(key) <= s->high, "a number within its bounds");
        // The program reads its settings as C strings: a value must be all that it will read.
        check(value.find('\n') == std::string::npos && value.find('\0') == std::string::npos, "a value is one line of text");
        printed += key + "=" + value + "\n";
    }
    for (size_t i = 0; i < kSettingCount; ++i)
        if (kSettings[i].kind == Setting::kNumber && config.values.count(kSettings[i].key) == 0)
            check(config.number(kSettings[i].key) == kSettings[i].byDefault, "an absent number is its default");
    Config again;
    check(load(printed, again), "the printed settings load");
    check(again.values == config.values, "the printed settings load as the same settings");
    return 0;
}
