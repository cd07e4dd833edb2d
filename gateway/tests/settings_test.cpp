// The gateway's configuration: what could never work, or would leak its token or its NATS password, is refused
// at start, naming the key or the file.
#include <gtest/gtest.h>

#include <string>

#include "settings.h"
#include "support/processes.h"

namespace roomlink::gateway {
namespace {

using roomlink::host::testing::TempDir;
using roomlink::host::testing::writeFile;

TEST(GatewaySettings, RefusesWhatCouldNeverWorkOrWouldLeakASecret) {
    TempDir dir;
    writeFile(dir / "good.creds", "user=gateway\npassword=pw\n", 0600);
    writeFile(dir / "open.creds", "user=gateway\npassword=pw\n", 0644);
    writeFile(dir / "nouser.creds", "password=pw\n", 0600);
    writeFile(dir / "token", "0123456789abcdef0123\n", 0600);
    writeFile(dir / "open-token", "0123456789abcdef0123\n", 0640);
    writeFile(dir / "short-token", "short\n", 0600);
    const std::string base = "fabric=nats://127.0.0.1:4222,tls://nats2.chain.example:4222\nfabric_credentials=" + (dir / "good.creds") + "\n";
    struct Case {
        const char *what;
        std::string text;
        const char *refusal;  // empty: accepted
    } cases[] = {
        {"loopback without a token", base, ""},
        {"any address with a token", base + "listen=0.0.0.0:8480\ntoken_file=" + (dir / "token") + "\n", ""},
        {"any address without a token", base + "listen=0.0.0.0:8480\n", "token_file="},
        {"a token others may read", base + "token_file=" + (dir / "open-token") + "\n", "chmod 600"},
        {"a short token", base + "token_file=" + (dir / "short-token") + "\n", "shorter than 16"},
        {"no fabric", "fabric_credentials=" + (dir / "good.creds") + "\n", "fabric="},
        {"a URL with credentials", "fabric=nats://u:p@127.0.0.1:4222\nfabric_credentials=" + (dir / "good.creds") + "\n", "fabric_credentials"},
        {"an http URL", "fabric=http://127.0.0.1:4222\nfabric_credentials=" + (dir / "good.creds") + "\n", "nats://"},
        {"no credentials", "fabric=nats://127.0.0.1:4222\n", "fabric_credentials="},
        {"credentials others may read", "fabric=nats://127.0.0.1:4222\nfabric_credentials=" + (dir / "open.creds") + "\n", "chmod 600"},
        {"credentials without a user", "fabric=nats://127.0.0.1:4222\nfabric_credentials=" + (dir / "nouser.creds") + "\n", "no user="},
        {"an unknown key", base + "colour=red\n", "unknown key 'colour'"},
        {"a number out of bounds", base + "silent_after_s=0\n", "silent_after_s"},
        {"a name for the address", base + "listen=gateway.example:8480\n", "listen"},
    };
    for (const Case &c : cases) {
        writeFile(dir / "gateway.conf", c.text, 0600);
        GatewaySettings settings;
        std::string refusal;
        try {
            loadGatewaySettings(dir / "gateway.conf", settings);
        } catch (const SettingsError &e) {
            refusal = e.what();
        }
        if (*c.refusal == 0) {
            EXPECT_EQ(refusal, "") << c.what;
        } else {
            EXPECT_NE(refusal.find(c.refusal), std::string::npos) << c.what << ": " << refusal;
        }
    }
    writeFile(dir / "gateway.conf", base + "token_file=" + (dir / "token") + "\nsilent_after_s=300\n", 0600);
    GatewaySettings settings;
    loadGatewaySettings(dir / "gateway.conf", settings);
    EXPECT_EQ(settings.servers.size(), 2u);
    EXPECT_TRUE(settings.tls);
    EXPECT_EQ(settings.user, "gateway");
    EXPECT_EQ(settings.password, "pw");
    EXPECT_EQ(settings.token, "0123456789abcdef0123");
    EXPECT_EQ(settings.silentAfterSeconds, 300);
    // A configuration that others could change is refused whatever it holds.
    writeFile(dir / "gateway.conf", base, 0666);
    EXPECT_THROW(loadGatewaySettings(dir / "gateway.conf", settings), SettingsError);
}

}  // namespace
}  // namespace roomlink::gateway
