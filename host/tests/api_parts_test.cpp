// The API's own small parts: the listen address as the configuration and the server read it, which of them
// count as loopback (where no token is needed), and the token comparison.
#include <gtest/gtest.h>

#include "api_options.h"
#include "api/server.h"
#include "store/store.h"
#include "support/processes.h"

namespace roomlink::host {
namespace {

TEST(ApiParts, ListenAddressesAreCheckedAndLoopbackIsKnown) {
    struct Case {
        const char *text;
        bool good;
        const char *host;
        int port;
        bool loopback;
    } cases[] = {
        {"127.0.0.1:8470", true, "127.0.0.1", 8470, true},
        {"127.10.20.30:0", true, "127.10.20.30", 0, true},
        {"localhost:8470", true, "localhost", 8470, true},
        {"[::1]:8470", true, "::1", 8470, true},
        {"0.0.0.0:8470", true, "0.0.0.0", 8470, false},
        {"[::]:8470", true, "::", 8470, false},
        {"10.20.0.5:65535", true, "10.20.0.5", 65535, false},
        {"128.0.0.1:80", true, "128.0.0.1", 80, false},
        {"127.0.0.1:65536", false, "", 0, false},
        {"127.0.0.1:", false, "", 0, false},
        {"127.0.0.1:-1", false, "", 0, false},
        {"127.0.0.1", false, "", 0, false},
        {"pms.hotel.example:8470", false, "", 0, false},
        {":8470", false, "", 0, false},
        {"127.0.0.1:84 70", false, "", 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        std::string host;
        int port = -1;
        std::string why = parseListenAddress(c.text, host, port);
        EXPECT_EQ(why.empty(), c.good) << why;
        if (!c.good) continue;
        EXPECT_EQ(host, c.host);
        EXPECT_EQ(port, c.port);
        EXPECT_EQ(isLoopback(host), c.loopback);
    }
}

TEST(ApiParts, TheTokenMatchesOnlyWhole) {
    EXPECT_TRUE(sameSecret("pms-token-7f3a9c", "pms-token-7f3a9c"));
    EXPECT_FALSE(sameSecret("pms-token-7f3a9", "pms-token-7f3a9c"));   // a prefix
    EXPECT_FALSE(sameSecret("pms-token-7f3a9cc", "pms-token-7f3a9c"));  // longer
    EXPECT_FALSE(sameSecret("pms-token-7f3a9d", "pms-token-7f3a9c"));   // the last byte
    EXPECT_FALSE(sameSecret("", "pms-token-7f3a9c"));
    EXPECT_FALSE(sameSecret(std::string("pms-token-7f3a9c\0", 17), "pms-token-7f3a9c"));
}

// A batch of the API is one transaction around the store's own functions, which open transactions of their own:
// theirs become part of it, and go when it is rolled back.
TEST(ApiParts, TheStoresTransactionsTakePartInAnOpenOne) {
    testing::TempDir dir;
    Store store(dir / "hotel.db");
    Guest g;
    g.guestId = 1;
    g.room = "101";
    g.guestNumber = "1733";
    g.account = 1733;
    {
        Transaction batch(store.database());
        store.saveGuest(g);
        store.addBillItem(1733, "Minibar", 12.5);
        // Left without a commit, as when a later event of the batch is refused.
    }
    EXPECT_FALSE(store.guestById(1));
    EXPECT_TRUE(store.billItems(1733).empty());
    {
        Transaction batch(store.database());
        store.saveGuest(g);
        {
            // An inner one that fails is undone alone.
            Transaction inner(store.database());
            store.addBillItem(1733, "Bar", 3.25);
        }
        batch.commit();
    }
    EXPECT_TRUE(store.guestById(1));
    EXPECT_TRUE(store.billItems(1733).empty());
    EXPECT_EQ(sqlite3_get_autocommit(store.database().handle()), 1) << "a transaction was left open";
}

}  // namespace
}  // namespace roomlink::host
