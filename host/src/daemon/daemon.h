// `roomlink-host run`: loads the driver, opens the link and the store, and calls Run until SIGINT or SIGTERM.
#pragma once

#include <string>

#include "api_options.h"
#include "config.h"

namespace roomlink::host {

struct FabricSettings;
namespace fias {
struct FrontOptions;
}
struct WebhookConfig;

struct DaemonOptions {
    std::string dbPath;
    std::string exchange;    // tcp:HOST:PORT or serial:DEVICE[:BAUD]
    std::string driverPath;  // empty: beside the program
    bool quiet = false;      // no log lines on stdout
    int frameWaitMs = 3000;  // the wait for the next byte of a frame that has begun
    int logKeepDays = 90;    // the operator's log keeps its lines this long; 0: for ever
    int hungAfterSeconds = 30;  // status calls the daemon not answering after this long without a pass
    int wakeUpFollowUps = 2, wakeUpFollowUpMinutes = 5;  // a wake-up call nobody answered: more tries, minutes apart
    int linkAlertMinutes = 10;  // the link down this long raises an alert
    int clockAlertMinutes = 2, clockAlertMessages = 3;  // the exchange's clock off by more, in as many messages in a row
    ApiOptions api;          // the HTTP API; api.listen empty: none
    const FabricSettings *fabric = nullptr;  // the chain's fabric; null or not enabled: none
    const fias::FrontOptions *fias = nullptr;  // the PMS's FIAS link; null: none
    std::string fiasLink;    // run --fias: HOST:PORT, over fias= of the configuration
    const WebhookConfig *webhooks = nullptr;  // the delivery policy and the configuration's subscription; null: defaults
};

// The driver library to load when none is named: the installed one, then the one of the build tree.
std::string defaultDriverPath();

int runDaemon(const DaemonOptions &options, const Credentials &credentials);

}  // namespace roomlink::host
