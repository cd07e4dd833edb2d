#include "fabric/streams.h"

#include <nats/nats.h>

#include <cstdio>
#include <vector>

#include "cli/cli.h"
#include "diagnostics.h"
#include "fabric/edge.h"
#include "fabric_settings.h"

namespace roomlink::host {
namespace {

constexpr int64_t kSecond = 1000000000;  // the stream limits count nanoseconds
constexpr int64_t kDay = 86400 * kSecond;

struct StreamPlan {
    const char *name, *subject, *description;
    int64_t maxAge, duplicates;
    const char *commandSubject = nullptr;  // a second subject: each command's own states
    int64_t perSubject = -1;               // messages kept per subject; -1: no such limit
};

// The de-duplication window covers a relay's every retry of a row: it publishes a row again only until the row's
// acknowledgement comes, and when it does not, after the fabric is back; a day covers an outage of up to a day
// whose first row the stream stored while its acknowledgement was lost. Health records are superseded within
// minutes, so a repeat of one harms nothing and its window is short.
std::vector<StreamPlan> plans(const StreamLimits &limits) {
    int64_t kept = limits.postingsDays * kDay;
    return {
        {kPostingsStream, "roomlink.*.postings", "every property's charges, wake-up reports and room status, in each property's order", kept, kDay},
        {kEventsStream, "roomlink.*.events", "every hotel event's states, and the refusals of commands", kept, kDay, "roomlink.*.events.*"},
        // Only the latest health record of a property says anything; it is kept as long as the postings, so that a
        // property silent for days is still seen, and seen as silent.
        {kHealthStream, "roomlink.*.health", "each property's link, queue and backlog", kept, 120 * kSecond, nullptr, 1},
        {kCommandsStream, "roomlink.*.commands", "the chain's hotel events for each property, de-duplicated by command id", 7 * kDay, kDay},
    };
}

}  // namespace

int declareStreams(CommandContext &c, const StreamLimits &limits) {
    FabricSettings settings;
    loadFabricSettings(c.config, settings, false);
    natsOptions *o = nullptr;
    std::vector<const char *> urls;
    for (const std::string &u : settings.servers) urls.push_back(u.c_str());
    natsStatus s = natsOptions_Create(&o);
    if (s == NATS_OK) s = natsOptions_SetServers(o, urls.data(), static_cast<int>(urls.size()));
    if (s == NATS_OK) s = natsOptions_SetUserInfo(o, settings.user.c_str(), settings.password.c_str());
    if (s == NATS_OK && settings.tls) s = natsOptions_SetSecure(o, true);
    if (s == NATS_OK && settings.tls && !settings.caFile.empty()) s = natsOptions_LoadCATrustedCertificates(o, settings.caFile.c_str());
    natsConnection *nc = nullptr;
    if (s == NATS_OK) s = natsConnection_Connect(&nc, o);
    natsOptions_Destroy(o);
    jsCtx *js = nullptr;
    if (s == NATS_OK) s = natsConnection_JetStream(&js, nc, nullptr);
    if (s != NATS_OK) {
        reportError(std::string("cannot reach the fabric: ") + natsStatus_GetText(s));
        natsConnection_Destroy(nc);
        return kExitFailure;
    }
    int code = kExitOk;
    for (const StreamPlan &p : plans(limits)) {
        const char *subjects[] = {p.subject, p.commandSubject};
        jsStreamConfig sc;
        jsStreamConfig_Init(&sc);
        sc.Name = p.name;
        sc.Description = p.description;
        sc.Subjects = subjects;
        sc.SubjectsLen = p.commandSubject != nullptr ? 2 : 1;
        sc.MaxMsgsPerSubject = p.perSubject;
        // The chain's gateways read single records (a property's last health, a command's last state, the feed's
        // next posting) from any replica.
        sc.AllowDirect = true;
        sc.Retention = js_LimitsPolicy;
        sc.Storage = js_FileStorage;
        sc.Replicas = limits.replicas;
        sc.MaxAge = p.maxAge;
        sc.Duplicates = p.duplicates;
        if (std::string(p.name) == kPostingsStream) sc.MaxBytes = limits.postingsBytes;
        jsStreamInfo *si = nullptr;
        jsErrCode err = static_cast<jsErrCode>(0);
        bool exists = js_GetStreamInfo(&si, js, p.name, nullptr, &err) == NATS_OK;
        jsStreamInfo_Destroy(si);
        si = nullptr;
        s = exists ? js_UpdateStream(&si, js, &sc, nullptr, &err) : js_AddStream(&si, js, &sc, nullptr, &err);
        jsStreamInfo_Destroy(si);
        if (s != NATS_OK) {
            const char *detail = nats_GetLastError(nullptr);
            reportError(std::string("stream ") + p.name + ": " + natsStatus_GetText(s) + (detail ? std::string(": ") + detail : "") +
                        " (JetStream error " + std::to_string(static_cast<int>(err)) + ")");
            code = kExitFailure;
            continue;
        }
        printf("%s %s: %s%s%s, %d replica(s), kept %lld day(s), duplicates dropped within %lld s\n", exists ? "updated" : "created", p.name,
               p.subject, p.commandSubject != nullptr ? ", " : "", p.commandSubject != nullptr ? p.commandSubject : "", limits.replicas, static_cast<long long>(p.maxAge / kDay), static_cast<long long>(p.duplicates / kSecond));
    }
    jsCtx_Destroy(js);
    natsConnection_Close(nc);
    natsConnection_Destroy(nc);
    return code;
}

}  // namespace roomlink::host
