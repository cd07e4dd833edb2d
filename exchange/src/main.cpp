// roomlink-exchange: a telephone exchange's interface server as the driver sees it.
#include <signal.h>
#include <time.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "credentials.h"
#include "base/time_seam.h"
#include "codepage.h"
#include "options.h"
#include "scenario.h"
#include "server.h"

namespace {

volatile sig_atomic_t stopSignal = 0;

void onSignal(int) { stopSignal = 1; }

const roomlink::exchange::SimulatedCalendar *calendarForTrailer = nullptr;

// The Date and Time trailer of the simulator's messages follows the simulated clock.
roomlink::LocalTime simulatedNow(void *) {
    roomlink::exchange::CivilTime t = calendarForTrailer->now();
    return roomlink::LocalTime{t.year, t.month, t.day, t.hour, t.minute, t.second};
}

int64_t monotonicMs(void *) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void sleepFor(void *, int32_t ms) {
    timespec rest{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&rest, &rest) != 0) {
    }
}

}  // namespace

int main(int argc, char **argv) {
    using namespace roomlink::exchange;
    std::vector<std::string> args(argv + 1, argv + argc);
    Options options;
    std::string error;
    if (!parseOptions(args, options, error)) {
        std::cerr << "roomlink-exchange: " << error << "\n";
        return 2;
    }
    if (options.help) {
        std::cout << usageText();
        return 0;
    }
    if (options.version) {
        std::cout << "roomlink-exchange " ROOMLINK_EXCHANGE_VERSION "\n";
        return 0;
    }
    Credentials credentials;
    if (!loadCredentials(options.configFile, credentials, error)) {
        std::cerr << "roomlink-exchange: " << error << "\n";
        return 2;
    }

    ServerConfig config;
    if (!options.scenarioFile.empty()) {
        std::ifstream file(options.scenarioFile, std::ios::binary);
        if (!file) {
            std::cerr << "roomlink-exchange: cannot read the scenario " << options.scenarioFile << "\n";
            return 2;
        }
        std::stringstream text;
        text << file.rdbuf();
        if (!parseScenario(text.str(), config.scenario, error)) {
            std::cerr << "roomlink-exchange: scenario " << options.scenarioFile << ", " << error << "\n";
            return 2;
        }
    }
    std::ofstream journalFile;
    std::ostream *journal = nullptr;
    if (options.journalPath == "-") {
        journal = &std::cout;
    } else if (!options.journalPath.empty()) {
        journalFile.open(options.journalPath, std::ios::binary | std::ios::trunc);
        if (!journalFile) {
            std::cerr << "roomlink-exchange: cannot write the journal " << options.journalPath << "\n";
            return 2;
        }
        journal = &journalFile;
    }

    config.host = options.host;
    config.port = options.port;
    config.user = credentials.user;
    config.password = credentials.password;
    config.faults = options.faults;
    config.load = options.load;
    config.exitAfterScenario = options.exitAfterScenario;
    config.wakeUpAnswer = options.wakeUpAnswer;
    config.calendarStart = options.clockStart ? *options.clockStart : localCivilNow();
    // A clock set wrong: its messages' date and time and its wake-up calls are that much off the local time.
    config.calendarStart = secondsToCivil(civilToSeconds(config.calendarStart) + options.clockOffsetMinutes * 60);
    for (const auto &[room, answers] : options.roomAnswers) {
        std::string wire;
        if (!utf8ToCp1250(room, wire, error)) {
            std::cerr << "roomlink-exchange: room " << room << ": " << error << "\n";
            return 2;
        }
        config.roomAnswers[wire] = answers;
    }
    config.clockSpeed = options.clockSpeed;
    config.summerTime = options.summerTime;
    config.graceMs = static_cast<int64_t>(options.graceS * 1000);

    struct sigaction action{};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);

    SteadyClock clock;
    Server server(config, clock, journal, &std::cerr);
    calendarForTrailer = &server.calendar();
    roomlink::TimeSeam seam{nullptr, monotonicMs, simulatedNow, sleepFor};
    roomlink::installTimeSeam(&seam);

    if (!server.start(error)) {
        std::cerr << "roomlink-exchange: " << error << "\n";
        return 1;
    }
    // The port file is complete before the line appears, so a reader of either may rely on both.
    if (!options.portFile.empty()) {
        std::ofstream portFile(options.portFile, std::ios::trunc);
        portFile << server.port() << "\n";
        portFile.close();
        if (!portFile) {
            std::cerr << "roomlink-exchange: cannot write the port file " << options.portFile << "\n";
            return 1;
        }
    }
    std::cout << "listening on " << config.host << ":" << server.port() << std::endl;
    while (server.step(200)) {
        if (stopSignal) server.requestStop();
    }
    std::cerr << server.report();
    roomlink::installTimeSeam(nullptr);
    return 0;
}
