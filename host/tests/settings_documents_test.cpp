// The settings as the documents give them, against the program's own table (kSettings): docs/operating.md's key
// table row for row, the manual page and the packaged sample configuration key for key, so a new key cannot ship
// undocumented; and the one rule for files that hold a secret, which the configuration, the token file and the
// fabric's credentials share.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "config.h"

namespace roomlink::host::testing {
namespace {

std::string readSource(const std::string &relative) {
    std::ifstream in(std::string(ROOMLINK_SOURCE_DIR) + "/" + relative, std::ios::binary);
    EXPECT_TRUE(in.good()) << "cannot read " << relative;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The table's row of a setting, as docs/operating.md must carry it.
std::string expectedRow(const Setting &s) {
    std::string row("| `");
    row.append(s.key).append("` | ");
    if (s.kind == Setting::kNumber)
        row.append(std::to_string(s.low)).append(" to ").append(std::to_string(s.high)).append(" | ").append(std::to_string(s.byDefault));
    else row.append(" | ");
    return row.append(" | ").append(s.meaning).append(" |");
}

TEST(SettingsDocuments, OperatingGuideCarriesTheTableOfSettingsRowForRow) {
    std::string guide = readSource("docs/operating.md");
    std::string table;
    for (size_t i = 0; i < kSettingCount; ++i) table += expectedRow(kSettings[i]) + "\n";
    std::set<std::string> known;
    for (size_t i = 0; i < kSettingCount; ++i) known.insert(kSettings[i].key);
    bool complete = true;
    for (size_t i = 0; i < kSettingCount; ++i) {
        std::string line(1, '\n');
        line.append(expectedRow(kSettings[i])).push_back('\n');
        bool found = guide.find(line) != std::string::npos;
        EXPECT_TRUE(found) << "docs/operating.md lacks the row of " << kSettings[i].key << ": " << expectedRow(kSettings[i]);
        complete = complete && found;
    }
    // A row of a key the program no longer knows is as wrong as a missing one.
    size_t at = guide.find("\n| key | values | default | meaning |\n");
    ASSERT_NE(at, std::string::npos) << "docs/operating.md has no table of settings";
    std::istringstream lines(guide.substr(at + 1));
    std::string line;
    std::getline(lines, line);
    std::getline(lines, line);  // the header's rule
    size_t rows = 0;
    while (std::getline(lines, line) && line.rfind("| `", 0) == 0) {
        std::string key = line.substr(3, line.find('`', 3) - 3);
        EXPECT_TRUE(known.count(key)) << "docs/operating.md documents a setting the program does not know: " << line;
        ++rows;
    }
    EXPECT_EQ(rows, kSettingCount) << "the table of settings has other rows than the program's settings";
    if (!complete) ADD_FAILURE() << "the table, as the program's settings make it:\n| key | values | default | meaning |\n|---|---|---|---|\n" << table;
}

TEST(SettingsDocuments, ManualPageAndPackagedConfigurationNameEveryKey) {
    std::string manual = readSource("docs/man/roomlink-host.conf.5.scd");
    std::string sample = readSource("packaging/roomlink-host.conf");
    for (size_t i = 0; i < kSettingCount; ++i) {
        std::string key = kSettings[i].key;
        EXPECT_NE(manual.find(std::string("\n*").append(key).append("=*")), std::string::npos) << "roomlink-host.conf(5) lacks " << key;
        EXPECT_NE(sample.find(std::string("\n#").append(key).append("=")), std::string::npos) << "packaging/roomlink-host.conf lacks #" << key << "=";
    }
}

struct SecretCase {
    const char *name;
    mode_t mode;
    bool rootOwned;    // else owned by this process's user
    bool ownGroup;     // the group is this process's own
    bool allowed;
    bool asRootToo;    // the case holds also when the test runs as root
};

TEST(SecretFiles, OnlyTheOwnerOrTheServiceGroupOfARootFileMayRead) {
    const SecretCase cases[] = {
        {"0600 of its owner", 0600, false, true, true, true},
        {"0400 of its owner", 0400, false, true, true, true},
        {"0640 root with the reader's group (the package's)", 0640, true, true, true, true},
        {"0640 of a user other than root", 0640, false, true, false, false},
        {"0640 root with another group", 0640, true, false, false, false},
        {"0660 root with the reader's group: the group may write", 0660, true, true, false, true},
        {"0644 root: others may read", 0644, true, true, false, true},
        {"0604 of its owner: others may read", 0604, false, true, false, true},
    };
    for (const SecretCase &c : cases) {
        if (geteuid() == 0 && !c.asRootToo) continue;
        struct stat st{};
        st.st_mode = S_IFREG | c.mode;
        st.st_uid = c.rootOwned ? 0 : geteuid();
        st.st_gid = c.ownGroup ? getegid() : getegid() + 1;
        EXPECT_EQ(secretReadersProblem(st).empty(), c.allowed) << c.name;
    }
}

}  // namespace
}  // namespace roomlink::host::testing
