#include "fabric/edge.h"

#include <nats/nats.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/metrics.h"
#include "clock.h"
#include "diagnostics.h"
#include "fabric/command.h"
#include "store/outbox.h"
#include "hotel_events.h"
#include "store/store.h"

namespace roomlink::host {
namespace {

using Json = nlohmann::ordered_json;
using std::chrono::milliseconds;

std::string natsText(natsStatus s, jsErrCode code = static_cast<jsErrCode>(0)) {
    std::string out = natsStatus_GetText(s);
    const char *detail = nats_GetLastError(nullptr);
    if (detail != nullptr && *detail != 0 && out != detail) out += std::string(": ") + detail;
    if (code != 0) out += " (JetStream error " + std::to_string(static_cast<int>(code)) + ")";
    return out;
}

// Says a problem once, not once a pass while it lasts.
class Complaint {
public:
    explicit Complaint(std::string what) : what_(std::move(what)) {}
    void say(const std::string &problem) {
        if (problem == last_) return;
        last_ = problem;
        reportWarning(what_ + ": " + problem);
    }
    void clear() { last_.clear(); }

private:
    std::string what_, last_;
};

extern "C" void onConnected(natsConnection *, void *) {}

// Rows published before their acknowledgements are awaited, then marked in one transaction.
constexpr int kBatchRows = 256;
// After a wake, how long the relay lets more rows come before it reads them, so that a busy outbox goes out in
// batches rather than row by row.
constexpr milliseconds kGather{100};
// Rows written by other processes (event commands) are found at the latest after this, should no wake-up come.
constexpr milliseconds kFallbackPoll{1000};
constexpr int64_t kAckWaitMs = 5000;

// The acknowledgements of the batch in flight, filled by the NATS client's thread.
struct AckBook {
    std::mutex m;
    std::condition_variable cv;
    std::unordered_map<int64_t, int> state;  // outbox id: 0 waiting, 1 acknowledged, -1 refused
    int waiting = 0;
    std::string refusal;  // the first refusal's reason
};

}  // namespace

std::string commandConsumer(const std::string &property) { return "edge-" + property; }

struct FabricEdge::Impl {
    std::string property, dbPath;
    std::vector<std::string> servers;
    bool tls = false;
    std::string caFile, user, password;
    int healthSeconds = 30;
    std::function<void()> wake;
    const Metrics *metrics = nullptr;

    natsConnection *nc = nullptr;
    jsCtx *js = nullptr;
    natsConnection *relayNc = nullptr;  // the relay's own, of its thread alone
    jsCtx *relayJs = nullptr;
    std::atomic<bool> stopping{false};
    std::thread relay, commands;
    AckBook acks;
    int window = kBatchRows;  // 1 after a failure, until a row is acknowledged again
    // The relay's wait: an eventfd that stop() writes, and a watch on the database's log, which every commit of
    // any process writes.
    int stopFd = -1, inotifyFd = -1;

    ~Impl() {
        for (int fd : {stopFd, inotifyFd})
            if (fd >= 0) close(fd);
        volatile char *p = password.data();
        for (size_t i = 0; i < password.size(); ++i) p[i] = 0;
    }

    bool connected() const { return nc != nullptr && natsConnection_Status(nc) == NATS_CONN_STATUS_CONNECTED; }
    bool relayUp() const { return relayNc != nullptr && natsConnection_Status(relayNc) == NATS_CONN_STATUS_CONNECTED; }

    // Sleeps in small steps so that a stop is noticed at once; false once stopping.
    bool pause(milliseconds total) {
        auto end = std::chrono::steady_clock::now() + total;
        while (!stopping.load() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(milliseconds(20));
        return !stopping.load();
    }

    // Waits for a commit to the database, a stop or the time given; drains what woke it. False once stopping.
    bool awaitWrite(milliseconds most);
    void watchLog();
    void onAck(natsMsg *msg, jsPubAck *pa, jsPubAckErr *pae);

    natsStatus options(natsOptions **out, bool forRelay);
    bool connect(std::string &error);
    bool connectRelay();
    void dropRelayConnection();
    void runRelay();
    void runCommands();
    int publishSome(Store &store, Complaint &complaint);
    std::string healthRecord(Store &store);
    void handleCommand(Store &store, natsMsg *msg, Complaint &complaint);
};

natsStatus FabricEdge::Impl::options(natsOptions **out, bool forRelay) {
    natsOptions *o = nullptr;
    natsStatus s = natsOptions_Create(&o);
    std::vector<const char *> urls;
    for (const std::string &u : servers) urls.push_back(u.c_str());
    if (s == NATS_OK) s = natsOptions_SetServers(o, urls.data(), static_cast<int>(urls.size()));
    if (s == NATS_OK) s = natsOptions_SetUserInfo(o, user.c_str(), password.c_str());
    if (s == NATS_OK) s = natsOptions_SetName(o, ("roomlink-host " + property + (forRelay ? " relay" : "")).c_str());
    // Replies come to the property's own inboxes, so that its user may subscribe to those alone.
    if (s == NATS_OK) s = natsOptions_SetCustomInboxPrefix(o, ("_INBOX_" + property).c_str());
    if (s == NATS_OK && tls) s = natsOptions_SetSecure(o, true);
    if (s == NATS_OK && tls && !caFile.empty()) s = natsOptions_LoadCATrustedCertificates(o, caFile.c_str());
    if (forRelay) {
        // The relay's connection never reconnects by itself: a client reconnecting sends what it had buffered
        // after a row that was lost with the old connection, so a later row would reach the stream first. The
        // relay connects anew, and sends again from the first row not acknowledged.
        if (s == NATS_OK) s = natsOptions_SetAllowReconnect(o, false);
    } else {
        // Keep trying for ever, from the first attempt on: a property starts and works with the fabric unreachable.
        if (s == NATS_OK) s = natsOptions_SetMaxReconnect(o, -1);
        if (s == NATS_OK) s = natsOptions_SetReconnectWait(o, 1000);
        // With a callback the first connection is tried in the background, and the start never waits for the fabric.
        if (s == NATS_OK) s = natsOptions_SetRetryOnFailedConnect(o, true, onConnected, nullptr);
    }
    if (s == NATS_OK) s = natsOptions_SetTimeout(o, 2000);
    // A wide-area link that goes silent is seen within half a minute, not the default four.
    if (s == NATS_OK) s = natsOptions_SetPingInterval(o, 10000);
    if (s == NATS_OK) s = natsOptions_SetMaxPingsOut(o, 2);
    if (s != NATS_OK) natsOptions_Destroy(o);
    else *out = o;
    return s;
}

bool FabricEdge::Impl::connect(std::string &error) {
    natsOptions *o = nullptr;
    natsStatus s = options(&o, true);
    if (s == NATS_OK) natsOptions_Destroy(o);  // the relay's, checked here once; its thread makes its own
    o = nullptr;
    if (s == NATS_OK) s = options(&o, false);
    if (s != NATS_OK) {
        error = "fabric: " + natsText(s) + (tls ? " (TLS needs a NATS client built with it, and a readable fabric_ca)" : "");
        return false;
    }
    s = natsConnection_Connect(&nc, o);
    natsOptions_Destroy(o);
    if (s != NATS_OK && s != NATS_NOT_YET_CONNECTED) {
        error = "fabric: " + natsText(s);
        return false;
    }
    jsOptions jo;
    jsOptions_Init(&jo);
    jo.Wait = 5000;
    s = natsConnection_JetStream(&js, nc, &jo);
    if (s != NATS_OK) {
        error = "fabric: " + natsText(s);
        return false;
    }
    return true;
}

void FabricEdge::Impl::dropRelayConnection() {
    if (relayJs != nullptr) jsCtx_Destroy(relayJs);
    relayJs = nullptr;
    if (relayNc != nullptr) {
        natsConnection_Close(relayNc);
        natsConnection_Destroy(relayNc);
    }
    relayNc = nullptr;
}

bool FabricEdge::Impl::connectRelay() {
    dropRelayConnection();
    natsOptions *o = nullptr;
    if (options(&o, true) != NATS_OK) return false;
    natsStatus s = natsConnection_Connect(&relayNc, o);
    natsOptions_Destroy(o);
    if (s != NATS_OK) {
        relayNc = nullptr;
        return false;
    }
    jsOptions jo;
    jsOptions_Init(&jo);
    jo.Wait = 5000;
    jo.PublishAsync.MaxPending = kBatchRows;
    jo.PublishAsync.AckHandler = [](jsCtx *, natsMsg *msg, jsPubAck *pa, jsPubAckErr *pae, void *closure) {
        static_cast<FabricEdge::Impl *>(closure)->onAck(msg, pa, pae);
    };
    jo.PublishAsync.AckHandlerClosure = this;
    if (natsConnection_JetStream(&relayJs, relayNc, &jo) != NATS_OK) {
        dropRelayConnection();
        return false;
    }
    return true;
}

std::string FabricEdge::Impl::healthRecord(Store &store) {
    Backlog b = readBacklog(store);
    Metrics::LinkFacts facts = metrics != nullptr ? metrics->linkFacts() : Metrics::LinkFacts{};
    Json j = {{"kind", "health"},
              {"at", localTimeText()},
              {"link", store.state("link").value_or("")},
              {"link_since", store.state("link_since").value_or("")},
              {"last_log_in", facts.lastLogIn},
              {"last_poll_answered", facts.lastPollAnswered},
              {"queue_depth", readQueueGauges(store).depth},
              {"backlog", b.rows},
              {"backlog_oldest_age_s", b.oldestAgeSeconds}};
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void FabricEdge::Impl::onAck(natsMsg *msg, jsPubAck *pa, jsPubAckErr *pae) {
    const char *msgId = nullptr;
    if (natsMsgHeader_Get(msg, "Nats-Msg-Id", &msgId) == NATS_OK && msgId != nullptr) {
        const char *colon = strrchr(msgId, ':');
        int64_t id = colon != nullptr ? strtoll(colon + 1, nullptr, 10) : 0;
        std::lock_guard<std::mutex> lock(acks.m);
        if (auto it = acks.state.find(id); it != acks.state.end() && it->second == 0) {
            it->second = pa != nullptr ? 1 : -1;
            if (pa == nullptr && acks.refusal.empty())
                acks.refusal = pae != nullptr ? natsText(pae->Err, pae->ErrCode) + (pae->ErrText != nullptr ? std::string(" ") + pae->ErrText : "")
                                              : "no acknowledgement";
            if (--acks.waiting == 0) acks.cv.notify_all();
        }
    }
    natsMsg_Destroy(msg);
}

// Publishes the oldest rows in order with all of them in flight at once, waits for their acknowledgements, and
// deletes the acknowledged run from the first row on in one transaction; after a row that is not acknowledged
// nothing is deleted, and the next pass sends from it again. How many went out, or -1 after a failure.
int FabricEdge::Impl::publishSome(Store &store, Complaint &complaint) {
    struct Row {
        int64_t id;
        std::string stream, record;
    };
    std::vector<Row> rows;
    {
        auto s = store.database().cached("SELECT id, stream, record FROM outbox ORDER BY id LIMIT ?");
        s->bind(1, static_cast<int64_t>(window));
        while (s->step()) rows.push_back({s->integer(0), s->text(1), s->text(2)});
    }
    if (rows.empty()) return 0;
    {
        std::lock_guard<std::mutex> lock(acks.m);
        acks.state.clear();
        acks.waiting = 0;
        acks.refusal.clear();
    }
    std::string payload, msgId, failure;
    size_t published = 0;
    for (const Row &row : rows) {
        if (stopping.load() || !relayUp()) break;
        std::string subject = fabricSubject(property, row.stream.c_str());
        // A command's states go under a subject of the command's own, where the chain's gateway finds its latest.
        if (row.stream == "events") {
            auto record = Json::parse(row.record, nullptr, false);
            if (auto c = record.find("command_id"); record.is_object() && c != record.end() && c->is_string() && !c->get_ref<const std::string &>().empty())
                subject += "." + commandToken(c->get_ref<const std::string &>());
        }
        // The record with the property and its outbox id in front: "{...}" becomes {"property":..,"outbox_id":..,...}.
        payload = "{\"property\":\"" + property + "\",\"outbox_id\":" + std::to_string(row.id);
        payload += row.record.size() > 2 ? "," + row.record.substr(1) : "}";
        msgId = property + ":" + std::to_string(row.id);
        natsMsg *msg = nullptr;
        natsStatus s = natsMsg_Create(&msg, subject.c_str(), nullptr, payload.data(), static_cast<int>(payload.size()));
        jsPubOptions po;
        jsPubOptions_Init(&po);
        po.MsgId = msgId.c_str();
        {
            std::lock_guard<std::mutex> lock(acks.m);
            acks.state[row.id] = 0;
            ++acks.waiting;
        }
        if (s == NATS_OK) s = js_PublishMsgAsync(relayJs, &msg, &po);
        natsMsg_Destroy(msg);  // nothing once the client has taken it
        if (s != NATS_OK) {
            std::lock_guard<std::mutex> lock(acks.m);
            acks.state.erase(row.id);
            --acks.waiting;
            failure = "cannot publish outbox row " + std::to_string(row.id) + " to " + subject + ": " + natsText(s);
            break;
        }
        ++published;
    }
    {
        std::unique_lock<std::mutex> lock(acks.m);
        // In steps, so that a connection lost meanwhile ends the wait.
        auto end = std::chrono::steady_clock::now() + milliseconds(kAckWaitMs);
        while (acks.waiting > 0 && !stopping.load() && relayUp() && std::chrono::steady_clock::now() < end)
            acks.cv.wait_for(lock, milliseconds(100));
    }
    // Those still unanswered are taken back, so that a late acknowledgement finds nothing to mark.
    natsMsgList late{};
    if (js_PublishAsyncGetPendingList(&late, relayJs) == NATS_OK) natsMsgList_Destroy(&late);
    size_t acknowledged = 0;
    {
        std::lock_guard<std::mutex> lock(acks.m);
        while (acknowledged < published && acks.state[rows[acknowledged].id] == 1) ++acknowledged;
        if (acknowledged < published && failure.empty())
            failure = "outbox row " + std::to_string(rows[acknowledged].id) + " was not acknowledged" + (acks.refusal.empty() ? "" : ": " + acks.refusal);
        acks.state.clear();
        acks.waiting = 0;
    }
    if (acknowledged > 0) {
        // A delete that a crash takes away only means the rows go out again, which the stream drops as repeats.
        Database &db = store.database();
        Transaction t(db);
        for (size_t i = 0; i < acknowledged; ++i) db.cached("DELETE FROM outbox WHERE id = ?")->bind(1, rows[i].id).run();
        t.commit();
    }
    if (acknowledged < rows.size() && !stopping.load()) {
        // One row at a time until the stream answers again: a stream electing its leader then never takes a
        // later row ahead of an earlier one.
        window = 1;
        if (relayUp() || !failure.empty()) {
            complaint.say((failure.empty() ? "the batch was cut short" : failure) + "; trying again");
            return -1;
        }
    }
    if (acknowledged == rows.size()) {
        window = kBatchRows;
        complaint.clear();
    }
    return static_cast<int>(acknowledged);
}

void FabricEdge::Impl::watchLog() {
    stopFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    inotifyFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotifyFd < 0) return;
    // SQLite keeps the log beside the file that a symbolic link names, not beside the link.
    char real[PATH_MAX];
    std::string wal = (realpath(dbPath.c_str(), real) != nullptr ? std::string(real) : dbPath) + "-wal";
    if (inotify_add_watch(inotifyFd, wal.c_str(), IN_MODIFY) < 0) {
        close(inotifyFd);
        inotifyFd = -1;
    }
}

bool FabricEdge::Impl::awaitWrite(milliseconds most) {
    if (stopping.load()) return false;
    pollfd fds[2] = {{stopFd, POLLIN, 0}, {inotifyFd, POLLIN, 0}};
    if (stopFd < 0) return pause(most);
    if (poll(fds, inotifyFd >= 0 ? 2 : 1, static_cast<int>(most.count())) > 0 && inotifyFd >= 0) {
        alignas(inotify_event) char buffer[4096];
        while (read(inotifyFd, buffer, sizeof buffer) > 0) {
        }
    }
    return !stopping.load();
}

void FabricEdge::Impl::runRelay() {
    Complaint complaint("fabric");
    pthread_setname_np(pthread_self(), "fabric-relay");
    try {
        Store store(dbPath, false);
        store.database().exec("PRAGMA synchronous=NORMAL");
        store.setState("fabric_property", property);
        int wasUp = -1;
        auto nextHealth = std::chrono::steady_clock::now();
        bool idle = false;
        auto nextConnect = std::chrono::steady_clock::now();
        while (!stopping.load()) {
            try {
                if (!relayUp() && std::chrono::steady_clock::now() >= nextConnect) {
                    connectRelay();
                    nextConnect = std::chrono::steady_clock::now() + std::chrono::seconds(1);
                }
                bool up = relayUp();
                if (static_cast<int>(up) != wasUp) {
                    wasUp = up;
                    store.setState("fabric", up ? "connected" : "down");
                    store.setState("fabric_since", localTimeText());
                    if (up) reportNote("the fabric is connected");
                    else if (wasUp != -1) reportWarning("the fabric is unreachable; postings and events wait in the outbox");
                    idle = false;
                }
                auto now = std::chrono::steady_clock::now();
                if (now >= nextHealth) {
                    addHealthRecord(store, healthRecord(store));
                    nextHealth = now + std::chrono::seconds(healthSeconds);
                    idle = false;
                }
                if (!up) {
                    pause(milliseconds(100));
                    continue;
                }
                // An idle outbox waits for a commit (woken by the log's write), or the fallback poll; a write that
                // was no one else's commit costs one question.
                if (idle) {
                    auto untilHealth = std::chrono::duration_cast<milliseconds>(nextHealth - now) + milliseconds(1);
                    if (!awaitWrite(std::min(kFallbackPoll, std::max(milliseconds(1), untilHealth)))) break;
                    if (!store.changedElsewhere()) continue;
                    // The rows that come with it or just after go out in the same batch.
                    if (!pause(kGather)) break;
                }
                int sent = publishSome(store, complaint);
                if (sent < 0) pause(milliseconds(500));
                // Asked again until a pass finds nothing: then it waits for a commit.
                idle = sent == 0;
            } catch (const DatabaseError &e) {
                complaint.say(std::string("the outbox cannot be read or marked: ") + e.what());
                pause(milliseconds(1000));
            }
        }
    } catch (const std::exception &e) {
        reportError(std::string("fabric relay stopped: ") + e.what());
    }
}

void FabricEdge::Impl::handleCommand(Store &store, natsMsg *msg, Complaint &complaint) {
    const char *data = natsMsg_GetData(msg);
    size_t length = data == nullptr ? 0 : static_cast<size_t>(natsMsg_GetDataLength(msg));
    FabricCommand command = decodeCommand(std::string_view(data == nullptr ? "" : data, length));
    std::string id = command.id, reason = command.reason, field = command.field;
    if (id.empty()) {
        // Refused under its place in the stream, which names it as well as an id would.
        jsMsgMetaData *meta = nullptr;
        id = natsMsg_GetMetaData(&meta, msg) == NATS_OK ? "stream:" + std::to_string(meta->Sequence.Stream) : "unnamed";
        jsMsgMetaData_Destroy(meta);
    }
    try {
        if (reason.empty()) {
            Database &db = store.database();
            Transaction t(db);
            bool known = false;
            {
                auto s = db.cached("SELECT 1 FROM events WHERE command_id = ?");
                s->bind(1, id);
                known = s->step();
            }
            try {
                // A command delivered again (its acknowledgement lost) finds its event queued and queues nothing.
                if (!known) queueHotelEvent(store, command.event, FieldNaming::kApi, "event.", id);
                t.commit();
                if (!known && wake) wake();
            } catch (const EventRefusal &r) {
                reason = r.what();
                field = r.field;
            } catch (const std::invalid_argument &e) {
                reason = e.what();
            }
        }
        if (!reason.empty()) addCommandRefusal(store, id, reason, field);
    } catch (const DatabaseError &e) {
        // Not taken: the stream offers it again later.
        complaint.say("command " + id + " not taken: " + e.what());
        natsMsg_NakWithDelay(msg, 5000, nullptr);
        return;
    }
    jsErrCode code = static_cast<jsErrCode>(0);
    if (natsStatus s = natsMsg_AckSync(msg, nullptr, &code); s != NATS_OK)
        complaint.say("command " + id + " taken, but its acknowledgement failed (a delivery again queues nothing): " + natsText(s, code));
}

void FabricEdge::Impl::runCommands() {
    Complaint complaint("fabric commands");
    pthread_setname_np(pthread_self(), "fabric-commands");
    natsSubscription *sub = nullptr;
    try {
        Store store(dbPath, false);
        std::string subject = fabricSubject(property, "commands"), durable = commandConsumer(property);
        while (!stopping.load()) {
            if (!connected()) {
                pause(milliseconds(200));
                continue;
            }
            if (sub == nullptr) {
                jsSubOptions so;
                jsSubOptions_Init(&so);
                so.Stream = kCommandsStream;
                so.Config.AckPolicy = js_AckExplicit;
                jsErrCode code = static_cast<jsErrCode>(0);
                natsStatus s = js_PullSubscribe(&sub, js, subject.c_str(), durable.c_str(), nullptr, &so, &code);
                if (s != NATS_OK) {
                    sub = nullptr;
                    complaint.say("cannot consume " + subject + " through " + durable + ": " + natsText(s, code) + "; trying again");
                    pause(milliseconds(2000));
                    continue;
                }
                complaint.clear();
            }
            natsMsgList list{};
            jsErrCode code = static_cast<jsErrCode>(0);
            natsStatus s = natsSubscription_Fetch(&list, sub, 16, 500, &code);
            if (s == NATS_OK) {
                for (int i = 0; i < list.Count && !stopping.load(); ++i) handleCommand(store, list.Msgs[i], complaint);
                natsMsgList_Destroy(&list);
            } else if (s != NATS_TIMEOUT) {
                natsMsgList_Destroy(&list);
                pause(milliseconds(500));
            }
        }
    } catch (const std::exception &e) {
        reportError(std::string("fabric commands stopped: ") + e.what());
    }
    // The durable consumer stays: the next run takes up where this one ended.
    if (sub != nullptr) natsSubscription_Destroy(sub);
}

FabricEdge::FabricEdge(const FabricSettings &settings, std::string dbPath, std::function<void()> wake, const Metrics *metrics)
    : impl_(std::make_unique<Impl>()) {
    impl_->property = settings.property;
    impl_->dbPath = std::move(dbPath);
    impl_->servers = settings.servers;
    impl_->tls = settings.tls;
    impl_->caFile = settings.caFile;
    impl_->user = settings.user;
    impl_->password = settings.password;
    impl_->healthSeconds = settings.healthSeconds;
    impl_->wake = std::move(wake);
    impl_->metrics = metrics;
}

FabricEdge::~FabricEdge() { stop(); }

bool FabricEdge::start(std::string &error) {
    if (!impl_->connect(error)) return false;
    impl_->watchLog();
    impl_->relay = std::thread([this] { impl_->runRelay(); });
    impl_->commands = std::thread([this] { impl_->runCommands(); });
    return true;
}

void FabricEdge::stop() {
    if (!impl_) return;
    impl_->stopping.store(true);
    if (impl_->stopFd >= 0) {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = write(impl_->stopFd, &one, sizeof one);
    }
    {
        std::lock_guard<std::mutex> lock(impl_->acks.m);
        impl_->acks.cv.notify_all();
    }
    if (impl_->relay.joinable()) impl_->relay.join();
    if (impl_->commands.joinable()) impl_->commands.join();
    impl_->dropRelayConnection();
    if (impl_->js != nullptr) jsCtx_Destroy(impl_->js);
    impl_->js = nullptr;
    if (impl_->nc != nullptr) {
        natsConnection_Close(impl_->nc);
        natsConnection_Destroy(impl_->nc);
    }
    impl_->nc = nullptr;
}

}  // namespace roomlink::host
