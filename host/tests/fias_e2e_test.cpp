// The PMS stand-in speaking FIAS to the daemon, which drives the exchange simulator through the driver, all as
// processes on loopback ports: each mapped record of the PMS reaches the exchange, the exchange's postings reach the
// PMS, and the link's faults (a drop mid-posting, a lost answer, records before the set-up, garbage) lose nothing.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <sstream>

#include "store/store.h"
#include "support/processes.h"

namespace roomlink::host::testing {
namespace {

using namespace std::chrono_literals;

class FiasEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::string(ROOMLINK_EXCHANGE_PROGRAM).empty() || std::string(ROOMLINK_PMS_PROGRAM).empty())
            GTEST_SKIP() << "roomlink-exchange or roomlink-pms is not part of this build";
        writeFile(dir_ / "exchange.conf", "user=frontdesk\npassword=Zvono-7-Kat\n", 0600);
        config_ = "user=frontdesk\npassword=Zvono-7-Kat\nfias_answer_s=2\nfias_alive_s=5\n";
        writeFile(dir_ / "host.conf", config_, 0600);
        ASSERT_EQ(host({"init"}).exitCode, 0);
    }
    void TearDown() override {
        for (auto *p : {&daemon_, &pms_, &exchange_})
            if (*p) {
                (*p)->signal(p == &daemon_ ? SIGTERM : SIGINT);
                (*p)->wait(20s);
            }
    }

    void startExchange(const std::string &scenario) {
        writeFile(dir_ / "day.scenario", scenario);
        exchange_ = std::make_unique<Process>(
            std::vector<std::string>{ROOMLINK_EXCHANGE_PROGRAM, "--listen", "127.0.0.1:0", "--port-file", dir_ / "port", "--config",
                                     dir_ / "exchange.conf", "--journal", dir_ / "exchange.jsonl", "--scenario", dir_ / "day.scenario"},
            std::vector<std::string>{}, dir_ / "exchange.out");
        ASSERT_TRUE(eventually([&] { return !readFile(dir_ / "port").empty(); }, 10s)) << readFile(dir_ / "exchange.out");
        exchangePort_ = std::stoi(readFile(dir_ / "port"));
    }
    // The PMS listens and the daemon connects out to it, unless connectTo names the daemon's own listening port.
    void startPms(const std::string &script, std::vector<std::string> extra = {}, int connectTo = 0) {
        writeFile(dir_ / "pms.script", script);
        std::vector<std::string> argv{ROOMLINK_PMS_PROGRAM, "--script", dir_ / "pms.script", "--journal", dir_ / "pms.jsonl"};
        if (connectTo != 0) argv.insert(argv.end(), {"--connect", "127.0.0.1:" + std::to_string(connectTo)});
        else argv.insert(argv.end(), {"--listen", "127.0.0.1:0", "--port-file", dir_ / "pms.port"});
        argv.insert(argv.end(), extra.begin(), extra.end());
        pms_ = std::make_unique<Process>(argv, std::vector<std::string>{}, dir_ / "pms.out");
        if (connectTo != 0) return;
        ASSERT_TRUE(eventually([&] { return !readFile(dir_ / "pms.port").empty(); }, 10s)) << readFile(dir_ / "pms.out");
        writeFile(dir_ / "host.conf", config_ + "fias=127.0.0.1:" + readFile(dir_ / "pms.port") + "fias_role=connect\n", 0600);
    }
    void startDaemon() {
        daemon_ = std::make_unique<Process>(
            std::vector<std::string>{ROOMLINK_HOST_PROGRAM, "--config", dir_ / "host.conf", "--db", dir_ / "hotel.db", "run", "--exchange",
                                     "tcp:127.0.0.1:" + std::to_string(exchangePort_), "--driver", ROOMLINK_DRIVER_LIBRARY},
            std::vector<std::string>{"NO_COLOR=1"}, dir_ / "daemon.out");
    }
    Result host(std::vector<std::string> args) {
        std::vector<std::string> argv{ROOMLINK_HOST_PROGRAM, "--config", dir_ / "host.conf", "--db", dir_ / "hotel.db"};
        argv.insert(argv.end(), args.begin(), args.end());
        return runProgram(argv, {"NO_COLOR=1"});
    }
    std::vector<std::string> lines(const std::string &file, const std::string &needle) {
        std::vector<std::string> out;
        std::istringstream in(readFile(dir_ / file));
        for (std::string line; std::getline(in, line);)
            if (line.find(needle) != std::string::npos) out.push_back(line);
        return out;
    }
    // The exchange's journal: requests received with that command.
    std::vector<std::string> exchangeGot(const std::string &command) { return lines("exchange.jsonl", "\"dir\":\"in\",\"command\":\"" + command + "\""); }
    bool pmsDone() { return readFile(dir_ / "pms.out").find("roomlink-pms: script") != std::string::npos; }
    void awaitScript() {
        ASSERT_TRUE(eventually([&] { return pmsDone(); }, 60s)) << diagnostics();
        ASSERT_NE(readFile(dir_ / "pms.out").find("script done"), std::string::npos) << diagnostics();
    }
    std::string postingStates() {
        Store store(dir_ / "hotel.db", false);
        std::string out;
        auto s = store.database().cached("SELECT seq, state, attempts FROM fias_postings ORDER BY seq");
        while (s->step()) out += std::to_string(s->integer(0)) + ":" + s->text(1) + ":" + std::to_string(s->integer(2)) + " ";
        return out;
    }
    std::string diagnostics() {
        return readFile(dir_ / "daemon.out") + "\n--- pms ---\n" + readFile(dir_ / "pms.jsonl") + "\n--- exchange ---\n" + readFile(dir_ / "exchange.out");
    }

    static int freeLoopbackPort() {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        close(fd);
        return ntohs(a.sin_port);
    }

    TempDir dir_;
    std::string config_;
    int exchangePort_ = 0;
    std::unique_ptr<Process> exchange_, pms_, daemon_;
};

TEST_F(FiasEndToEndTest, EveryMappedRecordOfThePmsReachesTheExchange) {
    ASSERT_EQ(host({"fias-room", "--room", "12A", "--extension", "1201", "--extension", "1202"}).exitCode, 0);
    config_ += "fias_resync=1\n";
    startExchange("");
    std::string longName = "Hohenzollern-Sigmaringen von und zu Koehler-Maier, Andreas Maximilian";
    startPms("wait-link\n"
             "expect DR\n"
             "send DS|\n"
             "send GI|RN101|G#1733|GN" + longName + "|GFAndreas|GTDr.|GLEA|GG42|SF|XXfoo|\n"
             "send DE|\n"
             "send GI|RN101|G#1734|GNZweite|GFEva|GSY|\n"
             "send GI|RN12A|G#1800|GNSuite|\n"
             "send GC|RN103|RO101|G#1734|\n"
             "send GC|RN103|G#1734|GNZweite-Neu|\n"
             "send WR|RN12A|DA991231|TI0630|\n"
             "send WC|RN12A|\n"
             "send RE|RN101|MLY|DNY|CS2|\n"
             "send GO|RN12A|G#1800|\n"
             "sleep 300\n");
    startDaemon();
    awaitScript();
    ASSERT_TRUE(eventually([&] { return exchangeGot("VIPGuestCheckOut").size() >= 2; }, 30s)) << diagnostics();
    auto checkIns = exchangeGot("VIPGuestCheckIn");
    ASSERT_EQ(checkIns.size(), 4u) << diagnostics();
    EXPECT_NE(checkIns[0].find("\"GuestLastName\":\"" + longName + "\""), std::string::npos) << checkIns[0];
    EXPECT_NE(checkIns[1].find("\"ShareFlag\":\"TRUE\""), std::string::npos) << checkIns[1];
    EXPECT_NE(checkIns[2].find("\"RoomNumber\":\"1201\""), std::string::npos) << checkIns[2];
    EXPECT_NE(checkIns[3].find("\"RoomNumber\":\"1202\""), std::string::npos) << checkIns[3];
    ASSERT_EQ(exchangeGot("VIPGuestRoomChange").size(), 1u);
    EXPECT_NE(exchangeGot("VIPGuestRoomChange")[0].find("\"NewRoomNumber\":\"103\""), std::string::npos) << exchangeGot("VIPGuestRoomChange")[0];
    ASSERT_EQ(exchangeGot("VIPGuestInfoChange").size(), 1u);
    EXPECT_NE(exchangeGot("VIPGuestInfoChange")[0].find("Zweite-Neu"), std::string::npos);
    auto wakeUps = exchangeGot("VIPSetWakeUp");
    ASSERT_EQ(wakeUps.size(), 2u);
    EXPECT_NE(wakeUps[0].find("\"RoomNumber\":\"1201\",\"WakeUpDate\":\"20991231\",\"WakeUpTime\":\"063000\""), std::string::npos) << wakeUps[0];
    EXPECT_NE(wakeUps[1].find("\"WakeUpDate\":\"NULL\""), std::string::npos) << wakeUps[1];
    EXPECT_NE(exchangeGot("VIPMWILampStatus").at(0).find("\"MWILampStatusFlag\":\"TRUE\""), std::string::npos);
    EXPECT_NE(exchangeGot("VIPDoNotDisturb").at(0).find("\"DoNotDisturbFlag\":\"TRUE\""), std::string::npos);
    EXPECT_NE(exchangeGot("VIPSetLineStatus").at(0).find("\"LineStatus\":\"2\""), std::string::npos);
    // Both extensions of the suite are checked out; the guests of room 101 stay.
    auto checkOuts = exchangeGot("VIPGuestCheckOut");
    ASSERT_EQ(checkOuts.size(), 2u);
    EXPECT_NE(checkOuts[0].find("\"RoomNumber\":\"1201\""), std::string::npos);
    EXPECT_NE(checkOuts[1].find("\"RoomNumber\":\"1202\""), std::string::npos);
    // The guest's group number is kept beside the guest (the exchange has no field for it); unknown fields are logged.
    {
        Store store(dir_ / "hotel.db", false);
        auto s = store.database().cached("SELECT group_number FROM fias_guests WHERE reservation = '1733'");
        ASSERT_TRUE(s->step());
        EXPECT_EQ(s->text(0), "42");
    }
    EXPECT_NE(host({"log"}).out.find("FIAS: GI: field(s) XX not used by roomlink"), std::string::npos) << host({"log"}).out;
}

TEST_F(FiasEndToEndTest, ChargesWakeUpResultsAndRoomStatusReachThePmsAndTheBillComesFromWhatItTold) {
    startExchange("@3s charge 101 0123456789 3725 14.70\n+200ms charge 101 4711 61 1.10\n+200ms wakeup-report 101 BUSY\n"
                  "+200ms room-status 101 2\n+500ms bill 101 1733\n+200ms locate 1733\n");
    startPms("wait-link\nsend GI|RN101|G#1733|GNKoehler|GFAndreas|\n"
             "expect PS P#=1 TA=1470 DD=0123456789 DU=010205 timeout=30000\nexpect PS TA=110\nexpect WA AS=BY\nexpect RE RS=2\n");
    startDaemon();
    awaitScript();
    EXPECT_EQ(postingStates(), "1:delivered:1 2:delivered:1 3:delivered:1 4:delivered:1 ");
    ASSERT_TRUE(eventually([&] { return !exchangeGot("VIPGuestBillBalance").empty(); }, 20s)) << diagnostics();
    EXPECT_NE(exchangeGot("VIPGuestBillBalance")[0].find("\"BalanceAmount\":\"15.80\""), std::string::npos) << exchangeGot("VIPGuestBillBalance")[0];
    ASSERT_TRUE(eventually([&] { return !exchangeGot("VIPGuestLocatorReport").empty(); }, 20s)) << diagnostics();
    EXPECT_NE(exchangeGot("VIPGuestLocatorReport")[0].find("\"101\""), std::string::npos) << exchangeGot("VIPGuestLocatorReport")[0];
}

TEST_F(FiasEndToEndTest, ALostAnswerOrADroppedLinkMidPostingSendsTheChargeAgainAndThePmsBooksItOnce) {
    startExchange("@3s charge 101 0123456789 3725 14.70\n+3s charge 102 4711 61 1.10\n");
    startPms("wait-link\nanswers off\nexpect PS P#=1 timeout=30000\nanswers on\nexpect PS P#=1 timeout=10000\n"
             "answers off\nexpect PS P#=2 timeout=30000\ndrop\nanswers on\nwait-link\nexpect PS P#=2 timeout=30000\nsleep 300\n");
    startDaemon();
    awaitScript();
    auto postings = lines("pms.jsonl", "\"posting\":");
    ASSERT_EQ(postings.size(), 4u) << diagnostics();
    EXPECT_NE(postings[1].find("\"repeat\":true"), std::string::npos) << postings[1];
    EXPECT_NE(postings[3].find("\"repeat\":true"), std::string::npos) << postings[3];
    EXPECT_NE(readFile(dir_ / "pms.out").find("2 posting(s) booked"), std::string::npos) << readFile(dir_ / "pms.out");
    EXPECT_EQ(postingStates(), "1:delivered:2 2:delivered:2 ");
    std::string view = host({"fias-postings", "--all"}).out;
    EXPECT_NE(view.find("1        charge       delivered  2"), std::string::npos) << view;
}

TEST_F(FiasEndToEndTest, RecordsBeforeTheSetUpAreRefusedAndGarbageAndOverlongRecordsKeepTheLink) {
    // The daemon listens this time, and the PMS connects to it (trying until the daemon is there).
    startExchange("");
    int port = freeLoopbackPort();
    writeFile(dir_ / "host.conf", config_ + "fias=127.0.0.1:" + std::to_string(port) + "\n", 0600);
    startDaemon();
    startPms("sleep 500\nsend GI|RN101|G#1|GNEarly|\nsleep 300\nstart\nwait-link\ngarbage 300\noverlong 6000\nsend GI|RN102|G#2|GNLater|\nsleep 500\n",
             {"--no-auto-start"}, port);
    awaitScript();
    ASSERT_TRUE(eventually([&] { return !exchangeGot("VIPGuestCheckIn").empty(); }, 20s)) << diagnostics();
    auto checkIns = exchangeGot("VIPGuestCheckIn");
    ASSERT_EQ(checkIns.size(), 1u);
    EXPECT_NE(checkIns[0].find("\"RoomNumber\":\"102\""), std::string::npos);
    std::string log = host({"log"}).out;
    EXPECT_NE(log.find("record GI before the link is set up: refused"), std::string::npos) << log;
    EXPECT_NE(log.find("300 byte(s) outside any record ignored"), std::string::npos) << log;
    EXPECT_NE(log.find("longer than 4096, skipped"), std::string::npos) << log;
    EXPECT_EQ(lines("pms.jsonl", "connection closed").size(), 0u) << diagnostics();
}

}  // namespace
}  // namespace roomlink::host::testing
